// The records of a team as the team service and runtime share them: the
// team with its agent slots, the task board's entries, the mailbox's
// messages, and the enumerations they use. Plain values; every reader
// returns a new record.
//
// Enumerations are stored, sent, logged and displayed as their wire text
// (to_string). The readers of stored slots also take the texts an older
// writer used ("leader", "pending", "active", "failed"), and the slot's
// camelCase key names; they write the current texts and snake_case keys
// only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "quroui_api_types/team.h"
#include "quroui_db/models/team.h"

namespace quroui::team {

// The role of a slot. "leader" reads as the lead.
enum class TeammateRole { Lead, Teammate };
constexpr auto json_enum(base::Tag<TeammateRole>) {
  using E = TeammateRole;
  return base::enumeration<E>(
      "TeammateRole",
      {{E::Lead, "lead"}, base::read_only_name(E::Lead, "leader"), {E::Teammate, "teammate"}});
}

// What a slot is doing. The older texts read as the state they named:
// "pending" idle, "active" working, "failed" error. The accepted texts are
// declared in the order a refusal lists them.
enum class TeammateStatus { Idle, Working, Thinking, ToolUse, Completed, Error };
constexpr auto json_enum(base::Tag<TeammateStatus>) {
  using E = TeammateStatus;
  return base::enumeration<E>("TeammateStatus", {{E::Idle, "idle"},
                                                 base::read_only_name(E::Idle, "pending"),
                                                 base::read_only_name(E::Working, "active"),
                                                 {E::Working, "working"},
                                                 {E::Thinking, "thinking"},
                                                 {E::ToolUse, "tool_use"},
                                                 {E::Completed, "completed"},
                                                 {E::Error, "error"},
                                                 base::read_only_name(E::Error, "failed")});
}

// The progress of a task-board entry.
enum class TaskStatus { Pending, InProgress, Completed, Deleted };
constexpr auto json_enum(base::Tag<TaskStatus>) {
  using E = TaskStatus;
  return base::enumeration<E>("TaskStatus", {{E::Pending, "pending"},
                                             {E::InProgress, "in_progress"},
                                             {E::Completed, "completed"},
                                             {E::Deleted, "deleted"}});
}

// The kind of a mailbox message: an ordinary one, a teammate's report that
// it went idle, the lead's request that a teammate shut down.
enum class MailboxMessageType { Message, IdleNotification, ShutdownRequest };
constexpr auto json_enum(base::Tag<MailboxMessageType>) {
  using E = MailboxMessageType;
  return base::enumeration<E>("MailboxMessageType", {{E::Message, "message"},
                                                     {E::IdleNotification, "idle_notification"},
                                                     {E::ShutdownRequest, "shutdown_request"}});
}

// The display text of each enumeration: its wire text.
inline std::string_view to_string(TeammateRole v) { return base::wire_name(v); }
inline std::string_view to_string(TeammateStatus v) { return base::wire_name(v); }
inline std::string_view to_string(TaskStatus v) { return base::wire_name(v); }
inline std::string_view to_string(MailboxMessageType v) { return base::wire_name(v); }

// One agent slot. A team row's `agents` column is a JSON array of these,
// written whole, compact, in slot order (write_agents_json). Keys are
// written in the declared order; the four optional fields only when set.
// On read: `slot_id` and `model` default to empty text; `name`, `role`,
// `conversation_id` and `backend` are required; null optional fields are
// absent; unknown keys are ignored; a field under both its key and its
// camelCase alias is a duplicate under the key.
struct TeamAgent {
  std::string slot_id;
  std::string name;
  TeammateRole role = TeammateRole::Teammate;
  std::string conversation_id;
  // The agent backend ("claude", "codex", ...).
  std::string backend;
  std::string model;
  std::optional<std::string> custom_agent_id;
  std::optional<TeammateStatus> status;
  // Carried and stored unchanged; nothing here interprets them.
  std::optional<std::string> conversation_type;
  std::optional<std::string> cli_path;

  // The client record of the slot: role and status as their texts, the
  // given icon, no pending confirmations (the caller counts them).
  api_types::TeamAgentResponse to_response_with_icon(std::optional<std::string> icon) const;

  friend bool operator==(const TeamAgent&, const TeamAgent&) = default;
};
constexpr auto json_record(base::Tag<TeamAgent>) {
  using R = TeamAgent;
  return base::record<R>(
      "TeamAgent", base::with_default("slot_id", &R::slot_id).alias("slotId"),
      base::field("name", &R::name).alias("agentName"), base::field("role", &R::role),
      base::field("conversation_id", &R::conversation_id).alias("conversationId"),
      base::field("backend", &R::backend).alias("agentType"),
      base::with_default("model", &R::model),
      base::optional("custom_agent_id", &R::custom_agent_id).alias("customAgentId"),
      base::optional("status", &R::status),
      base::optional("conversation_type", &R::conversation_type).alias("conversationType"),
      base::optional("cli_path", &R::cli_path).alias("cliPath"));
}

// The `agents` column text of a slot list: one compact JSON array.
std::string write_agents_json(const std::vector<TeamAgent>& agents);
// Reads an `agents` column text; any slot that does not read fails the
// whole list (the error's path names the slot's position).
std::expected<std::vector<TeamAgent>, base::ReadError> read_agents_json(std::string_view text);

// A team: its row with the slot list read.
struct Team {
  std::string id;
  std::string user_id;
  std::string name;
  // The shared workspace path; may be empty.
  std::string workspace;
  std::string workspace_mode;
  std::vector<TeamAgent> agents;
  std::optional<std::string> lead_agent_id;
  std::optional<std::string> session_mode;
  std::string agents_version;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // The columns copied, `agents` read as a slot list; its read error when
  // the text is not one.
  static std::expected<Team, base::ReadError> from_row(const db::models::TeamRow& row);

  // The slot with that exact id, or null.
  const TeamAgent* find_agent(std::string_view slot_id) const;

  friend bool operator==(const Team&, const Team&) = default;
};

// An entry of the team's task board.
struct TeamTask {
  std::string id;
  std::string team_id;
  std::string subject;
  std::optional<std::string> description;
  TaskStatus status = TaskStatus::Pending;
  // The slot id of the owning agent, as the task board wrote it.
  std::optional<std::string> owner;
  // Ids of the tasks this one waits for, and of those waiting for it.
  std::vector<std::string> blocked_by;
  std::vector<std::string> blocks;
  std::optional<base::Json> metadata;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // The status text compared exactly: anything but "in_progress",
  // "completed" and "deleted" is pending, so the status never fails.
  // `blocked_by` and `blocks` must be JSON arrays of strings and a present
  // `metadata` any JSON text (null included); the first of them, in that
  // order, that does not read is the error.
  static std::expected<TeamTask, base::ReadError> from_row(const db::models::TeamTaskRow& row);
  // The row: the lists as compact JSON arrays, metadata as compact JSON.
  db::models::TeamTaskRow to_row() const;

  friend bool operator==(const TeamTask&, const TeamTask&) = default;
};

// The sender of a message the user wrote.
inline constexpr std::string_view kUserSender = "user";

// A message in a slot's mailbox.
struct MailboxMessage {
  std::string id;
  std::string team_id;
  std::string to_agent_id;
  // The sender's slot id, or kUserSender.
  std::string from_agent_id;
  MailboxMessageType type = MailboxMessageType::Message;
  std::string content;
  std::optional<std::string> summary;
  // Attached file paths; never an empty list (none is absent).
  std::optional<std::vector<std::string>> files;
  // Set once the recipient's turn has consumed the message.
  bool read = false;
  std::int64_t created_at = 0;

  // Nothing when the row's type is not one of the three texts exactly (such
  // a row is left out of every list). A `files` text that is not a JSON
  // array of strings, or an empty one, reads as no files.
  static std::optional<MailboxMessage> from_row(const db::models::MailboxMessageRow& row);
  // The row; `files` a compact JSON array, or NULL for none.
  db::models::MailboxMessageRow to_row() const;

  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};

// The messages of the rows that read, in row order.
std::vector<MailboxMessage> messages_from_rows(
    const std::vector<db::models::MailboxMessageRow>& rows);

// The `files` column of a file list: a compact JSON array, or nothing for
// none or an empty list.
std::optional<std::string> files_column(const std::optional<std::vector<std::string>>& files);

}  // namespace quroui::team
