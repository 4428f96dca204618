// Row of `conversations`, the snapshot row of
// `conversation_assistant_snapshots`, and the AssistantSnapshot record kept
// under "assistant_snapshot" in a conversation's extra.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// `extra` is a JSON object owned by the conversation subsystems. `status`
// is optional here although the column is NOT NULL.
struct ConversationRow {
  std::string id;
  std::string user_id;
  std::string name;
  std::string type;
  std::string extra;
  std::optional<std::string> model;
  std::optional<std::string> status;
  std::optional<std::string> source;
  std::optional<std::string> channel_chat_id;
  bool pinned = false;
  std::optional<std::int64_t> pinned_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const ConversationRow&, const ConversationRow&) = default;
};
constexpr auto sql_row(base::Tag<ConversationRow>) {
  using R = ConversationRow;
  return row<R>(column("id", &R::id), column("user_id", &R::user_id), column("name", &R::name),
                column("type", &R::type), column("extra", &R::extra), column("model", &R::model),
                column("status", &R::status), column("source", &R::source),
                column("channel_chat_id", &R::channel_chat_id), column("pinned", &R::pinned),
                column("pinned_at", &R::pinned_at), column("created_at", &R::created_at),
                column("updated_at", &R::updated_at));
}

// A definition's settings frozen for one conversation: every column but the
// two times, which the repository stamps. The three id lists are JSON array
// texts.
struct ConversationAssistantSnapshotFields {
  std::string conversation_id;
  std::string assistant_definition_id;
  std::string assistant_key;
  std::string assistant_source;
  std::string assistant_name;
  std::string assistant_avatar_type;
  std::optional<std::string> assistant_avatar_value;
  std::string agent_backend;
  std::string rules_content;
  std::string default_model_mode;
  std::optional<std::string> resolved_model_id;
  std::string default_permission_mode;
  std::optional<std::string> resolved_permission_value;
  std::string default_skills_mode;
  std::string resolved_skill_ids;
  std::string resolved_disabled_builtin_skill_ids;
  std::string default_mcps_mode;
  std::string resolved_mcp_ids;

  friend bool operator==(const ConversationAssistantSnapshotFields&,
                         const ConversationAssistantSnapshotFields&) = default;
};
constexpr auto sql_row(base::Tag<ConversationAssistantSnapshotFields>) {
  using R = ConversationAssistantSnapshotFields;
  return row<R>(
      column("conversation_id", &R::conversation_id),
      column("assistant_definition_id", &R::assistant_definition_id),
      column("assistant_key", &R::assistant_key), column("assistant_source", &R::assistant_source),
      column("assistant_name", &R::assistant_name),
      column("assistant_avatar_type", &R::assistant_avatar_type),
      column("assistant_avatar_value", &R::assistant_avatar_value),
      column("agent_backend", &R::agent_backend), column("rules_content", &R::rules_content),
      column("default_model_mode", &R::default_model_mode),
      column("resolved_model_id", &R::resolved_model_id),
      column("default_permission_mode", &R::default_permission_mode),
      column("resolved_permission_value", &R::resolved_permission_value),
      column("default_skills_mode", &R::default_skills_mode),
      column("resolved_skill_ids", &R::resolved_skill_ids),
      column("resolved_disabled_builtin_skill_ids", &R::resolved_disabled_builtin_skill_ids),
      column("default_mcps_mode", &R::default_mcps_mode),
      column("resolved_mcp_ids", &R::resolved_mcp_ids));
}

using ConversationAssistantSnapshotRow = TimestampedRow<ConversationAssistantSnapshotFields>;

struct AssistantSnapshotRules {
  std::string content;
  friend bool operator==(const AssistantSnapshotRules&, const AssistantSnapshotRules&) = default;
};
constexpr auto json_record(base::Tag<AssistantSnapshotRules>) {
  using R = AssistantSnapshotRules;
  return base::record<R>("AssistantSnapshotRules", base::field("content", &R::content));
}

// The mode ("auto" or "fixed") of each default.
struct AssistantSnapshotDefaultModes {
  std::string model;
  std::string permission;
  std::string skills;
  std::string mcps;
  friend bool operator==(const AssistantSnapshotDefaultModes&,
                         const AssistantSnapshotDefaultModes&) = default;
};
constexpr auto json_record(base::Tag<AssistantSnapshotDefaultModes>) {
  using R = AssistantSnapshotDefaultModes;
  return base::record<R>("AssistantSnapshotDefaultModes", base::with_default("model", &R::model),
                         base::with_default("permission", &R::permission),
                         base::with_default("skills", &R::skills),
                         base::with_default("mcps", &R::mcps));
}

struct AssistantSnapshotResolvedDefaults {
  std::optional<std::string> model;
  std::optional<std::string> permission;
  std::vector<std::string> skill_ids;
  std::vector<std::string> disabled_builtin_skill_ids;
  std::vector<std::string> mcp_ids;
  friend bool operator==(const AssistantSnapshotResolvedDefaults&,
                         const AssistantSnapshotResolvedDefaults&) = default;
};
constexpr auto json_record(base::Tag<AssistantSnapshotResolvedDefaults>) {
  using R = AssistantSnapshotResolvedDefaults;
  return base::record<R>(
      "AssistantSnapshotResolvedDefaults", base::optional("model", &R::model, base::kNullIfAbsent),
      base::optional("permission", &R::permission, base::kNullIfAbsent),
      base::with_default("skill_ids", &R::skill_ids),
      base::with_default("disabled_builtin_skill_ids", &R::disabled_builtin_skill_ids),
      base::with_default("mcp_ids", &R::mcp_ids));
}

// The preset assistant's settings as the conversation started with them.
// Required keys: assistant_definition_id, assistant_id, assistant_source,
// agent_backend, rules, resolved_defaults, created_at; "name" and
// "avatar_type" default to the empty text, "default_modes" to four empty
// modes, "avatar" (string or null) to absent.
struct AssistantSnapshot {
  std::string assistant_definition_id;
  std::string assistant_id;
  std::string assistant_source;
  std::string name;
  std::string avatar_type;
  std::optional<std::string> avatar;
  std::string agent_backend;
  AssistantSnapshotRules rules;
  AssistantSnapshotDefaultModes default_modes;
  AssistantSnapshotResolvedDefaults resolved_defaults;
  std::int64_t created_at = 0;
  friend bool operator==(const AssistantSnapshot&, const AssistantSnapshot&) = default;
};
constexpr auto json_record(base::Tag<AssistantSnapshot>) {
  using R = AssistantSnapshot;
  return base::record<R>(
      "AssistantSnapshot", base::field("assistant_definition_id", &R::assistant_definition_id),
      base::field("assistant_id", &R::assistant_id),
      base::field("assistant_source", &R::assistant_source), base::with_default("name", &R::name),
      base::with_default("avatar_type", &R::avatar_type), base::optional("avatar", &R::avatar),
      base::field("agent_backend", &R::agent_backend), base::field("rules", &R::rules),
      base::with_default("default_modes", &R::default_modes),
      base::field("resolved_defaults", &R::resolved_defaults),
      base::field("created_at", &R::created_at));
}

}  // namespace quroui::db::models
