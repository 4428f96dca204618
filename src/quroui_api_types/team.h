// Bodies and answers of the team API under /api/teams, the enumerations that
// describe a team run, and the team membership of a conversation read from
// its `extra`. The `team.*` event payloads are in team_event.h.
//
// Request bodies: an optional field may be left out of the object (or be
// null) and may be missing at the end of the array form; a required one may
// not. Answers omit an optional field that holds no value (never null).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "quroui_api_types/team_mcp.h"

namespace quroui::api_types {

// What opened a team run: a message of the user, or the recovery scan at
// session start that found unread mailbox rows.
enum class TeamRunSource { UserMessage, RecoveryDrain };
constexpr auto json_enum(base::Tag<TeamRunSource>) {
  using E = TeamRunSource;
  return base::enumeration<E>(
      "TeamRunSource", {{E::UserMessage, "user_message"}, {E::RecoveryDrain, "recovery_drain"}});
}

// The role of the slot that a run or turn addresses.
enum class TeamRunTargetRole { Lead, Teammate };
constexpr auto json_enum(base::Tag<TeamRunTargetRole>) {
  using E = TeamRunTargetRole;
  return base::enumeration<E>("TeamRunTargetRole", {{E::Lead, "lead"}, {E::Teammate, "teammate"}});
}

// The state of a team run, and of one child turn.
enum class TeamRunStatus { Accepted, Running, Cancelling, Completed, Cancelled, Failed };
constexpr auto json_enum(base::Tag<TeamRunStatus>) {
  using E = TeamRunStatus;
  return base::enumeration<E>("TeamRunStatus", {{E::Accepted, "accepted"},
                                                {E::Running, "running"},
                                                {E::Cancelling, "cancelling"},
                                                {E::Completed, "completed"},
                                                {E::Cancelled, "cancelled"},
                                                {E::Failed, "failed"}});
}

// ---------------------------------------------------------------------------
// Request bodies. Content checks (a team needs at least one slot, names must
// not be empty) belong to the team service.

// One slot of a new team; `conversation_id` names an existing conversation to
// adopt for the slot.
struct TeamAgentInput {
  std::string name;
  std::string role;
  std::string backend;
  std::string model;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> conversation_id;
};
constexpr auto json_record(base::Tag<TeamAgentInput>) {
  using R = TeamAgentInput;
  return base::record<R>("TeamAgentInput", base::field("name", &R::name),
                         base::field("role", &R::role), base::field("backend", &R::backend),
                         base::field("model", &R::model),
                         base::with_default("custom_agent_id", &R::custom_agent_id),
                         base::with_default("conversation_id", &R::conversation_id));
}

// POST /api/teams (also built by the guide server's team-creation tool).
struct CreateTeamRequest {
  std::string name;
  std::vector<TeamAgentInput> agents;
  std::optional<std::string> workspace;
};
constexpr auto json_record(base::Tag<CreateTeamRequest>) {
  using R = CreateTeamRequest;
  return base::record<R>("CreateTeamRequest", base::field("name", &R::name),
                         base::field("agents", &R::agents),
                         base::with_default("workspace", &R::workspace));
}

// POST /api/teams/{id}/agents.
struct AddAgentRequest {
  std::string name;
  std::string role;
  std::string backend;
  std::string model;
  std::optional<std::string> custom_agent_id;
};
constexpr auto json_record(base::Tag<AddAgentRequest>) {
  using R = AddAgentRequest;
  return base::record<R>("AddAgentRequest", base::field("name", &R::name),
                         base::field("role", &R::role), base::field("backend", &R::backend),
                         base::field("model", &R::model),
                         base::with_default("custom_agent_id", &R::custom_agent_id));
}

// PATCH /api/teams/{id}/name.
struct RenameTeamRequest {
  std::string name;
};
constexpr auto json_record(base::Tag<RenameTeamRequest>) {
  using R = RenameTeamRequest;
  return base::record<R>("RenameTeamRequest", base::field("name", &R::name));
}

// PATCH /api/teams/{id}/agents/{slot_id}/name.
struct RenameAgentRequest {
  std::string name;
};
constexpr auto json_record(base::Tag<RenameAgentRequest>) {
  using R = RenameAgentRequest;
  return base::record<R>("RenameAgentRequest", base::field("name", &R::name));
}

// POST /api/teams/{id}/messages: a message of the user to the team's lead.
// `files` absent and null both mean none.
struct SendTeamMessageRequest {
  std::string content;
  std::optional<std::vector<std::string>> files;
};
constexpr auto json_record(base::Tag<SendTeamMessageRequest>) {
  using R = SendTeamMessageRequest;
  return base::record<R>("SendTeamMessageRequest", base::field("content", &R::content),
                         base::with_default("files", &R::files));
}

// POST /api/teams/{id}/agents/{slot_id}/messages: a message of the user to
// one slot.
struct SendAgentMessageRequest {
  std::string content;
  std::optional<std::vector<std::string>> files;
};
constexpr auto json_record(base::Tag<SendAgentMessageRequest>) {
  using R = SendAgentMessageRequest;
  return base::record<R>("SendAgentMessageRequest", base::field("content", &R::content),
                         base::with_default("files", &R::files));
}

// POST /api/teams/{id}/runs/{team_run_id}/cancel; {} is a valid body.
struct CancelTeamRunRequest {
  std::optional<std::string> target_slot_id;
  std::optional<std::string> reason;
};
constexpr auto json_record(base::Tag<CancelTeamRunRequest>) {
  using R = CancelTeamRunRequest;
  return base::record<R>("CancelTeamRunRequest",
                         base::with_default("target_slot_id", &R::target_slot_id),
                         base::with_default("reason", &R::reason));
}

// POST /api/teams/{id}/runs/{team_run_id}/agents/{slot_id}/cancel.
struct CancelTeamChildTurnRequest {
  std::optional<std::string> reason;
};
constexpr auto json_record(base::Tag<CancelTeamChildTurnRequest>) {
  using R = CancelTeamChildTurnRequest;
  return base::record<R>("CancelTeamChildTurnRequest", base::with_default("reason", &R::reason));
}

// POST /api/teams/{id}/runs/{team_run_id}/agents/{slot_id}/pause.
struct PauseTeamSlotRequest {
  std::optional<std::string> reason;
};
constexpr auto json_record(base::Tag<PauseTeamSlotRequest>) {
  using R = PauseTeamSlotRequest;
  return base::record<R>("PauseTeamSlotRequest", base::with_default("reason", &R::reason));
}

// ---------------------------------------------------------------------------
// Answers.

// One slot of a team (also the `agent` of the `team.agentSpawned` event).
// `role` is "lead" or "teammate"; `status` is the slot's status text.
struct TeamAgentResponse {
  std::string slot_id;
  std::string name;
  std::string role;
  std::string conversation_id;
  std::string backend;
  std::optional<std::string> icon;
  std::string model;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> status;
  std::uint64_t pending_confirmations = 0;

  friend bool operator==(const TeamAgentResponse&, const TeamAgentResponse&) = default;
};
constexpr auto json_record(base::Tag<TeamAgentResponse>) {
  using R = TeamAgentResponse;
  return base::record<R>(
      "TeamAgentResponse", base::field("slot_id", &R::slot_id), base::field("name", &R::name),
      base::field("role", &R::role), base::field("conversation_id", &R::conversation_id),
      base::field("backend", &R::backend), base::optional("icon", &R::icon),
      base::field("model", &R::model), base::optional("custom_agent_id", &R::custom_agent_id),
      base::optional("status", &R::status),
      base::field("pending_confirmations", &R::pending_confirmations));
}

// One team; `workspace` may be empty, the slots are in the team's order.
struct TeamResponse {
  std::string id;
  std::string name;
  std::string workspace;
  std::vector<TeamAgentResponse> agents;
  std::optional<std::string> lead_agent_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
constexpr auto json_record(base::Tag<TeamResponse>) {
  using R = TeamResponse;
  return base::record<R>("TeamResponse", base::field("id", &R::id), base::field("name", &R::name),
                         base::field("workspace", &R::workspace), base::field("agents", &R::agents),
                         base::optional("lead_agent_id", &R::lead_agent_id),
                         base::field("created_at", &R::created_at),
                         base::field("updated_at", &R::updated_at));
}

// The acknowledgement of a message the team accepted into a run.
struct TeamRunAckResponse {
  std::string team_run_id;
  std::string team_id;
  TeamRunSource source = TeamRunSource::UserMessage;
  bool has_user_intervention = false;
  std::string target_slot_id;
  TeamRunTargetRole target_role = TeamRunTargetRole::Lead;
  std::string accepted_slot_id;
  TeamRunTargetRole accepted_role = TeamRunTargetRole::Lead;
  TeamRunStatus status = TeamRunStatus::Accepted;
  std::optional<std::string> message_id;
};
constexpr auto json_record(base::Tag<TeamRunAckResponse>) {
  using R = TeamRunAckResponse;
  return base::record<R>("TeamRunAckResponse", base::field("team_run_id", &R::team_run_id),
                         base::field("team_id", &R::team_id), base::field("source", &R::source),
                         base::field("has_user_intervention", &R::has_user_intervention),
                         base::field("target_slot_id", &R::target_slot_id),
                         base::field("target_role", &R::target_role),
                         base::field("accepted_slot_id", &R::accepted_slot_id),
                         base::field("accepted_role", &R::accepted_role),
                         base::field("status", &R::status),
                         base::optional("message_id", &R::message_id));
}

// ---------------------------------------------------------------------------
// Team membership.

// Which team and slot a conversation belongs to, read from its `extra` by the
// session-context builder. In memory only; never written as JSON.
struct TeamSessionBinding {
  std::string team_id;
  std::optional<TeamMcpStdioConfig> team_mcp_stdio_config;
  std::optional<std::string> slot_id;
  std::optional<std::string> role;
  std::optional<std::string> backend;
  std::optional<std::string> session_mode;
  std::optional<std::string> current_model_id;

  // The binding of a conversation whose `extra` is `extra`. No binding unless
  // `teamId` (camelCase) is a string that is not blank; it is kept exactly as
  // stored. `team_mcp_stdio_config` absent or null gives no config, any other
  // value must read as a TeamMcpStdioConfig or the whole call fails with that
  // read error. The five texts are taken when they are non-blank strings;
  // anything else there is treated as absent, never as an error.
  static std::expected<std::optional<TeamSessionBinding>, base::ReadError> from_extra_value(
      const base::Json& extra);

  // The team id of a conversation whose `extra` column holds `extra_text`, or
  // nothing when the text is not one JSON document or has no non-blank
  // `teamId` string. No other key is looked at.
  static std::optional<std::string> team_id_marker_from_extra_str(std::string_view extra_text);

  friend bool operator==(const TeamSessionBinding&, const TeamSessionBinding&) = default;
};

}  // namespace quroui::api_types
