// What a working team tells the UI: the payloads of the `team.*` events, and
// the answer of the team MCP tool `team_send_message`, which tells the
// sending agent how each addressed slot queued the message. Written only.
//
// Event payloads are turned into JSON values (make_event), so their keys come
// out in ascending order, nested records included. The tool answer is
// written straight as text and keeps the declared order. Optional fields are
// omitted when they hold no value, never null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "quroui_api_types/team.h"

namespace quroui::api_types {

// Event names.
inline constexpr std::string_view kTeamRunAcceptedEvent = "team.runAccepted";
inline constexpr std::string_view kTeamRunStartedEvent = "team.runStarted";
inline constexpr std::string_view kTeamRunUpdatedEvent = "team.runUpdated";
inline constexpr std::string_view kTeamRunCompletedEvent = "team.runCompleted";
inline constexpr std::string_view kTeamRunCancelledEvent = "team.runCancelled";
inline constexpr std::string_view kTeamRunFailedEvent = "team.runFailed";
inline constexpr std::string_view kTeamChildTurnStartedEvent = "team.childTurnStarted";
inline constexpr std::string_view kTeamChildTurnCompletedEvent = "team.childTurnCompleted";
inline constexpr std::string_view kTeamChildTurnCancelledEvent = "team.childTurnCancelled";
inline constexpr std::string_view kTeamAgentStatusChangedEvent = "team.agentStatusChanged";
inline constexpr std::string_view kTeamAgentRemovedEvent = "team.agentRemoved";
inline constexpr std::string_view kTeamAgentRenamedEvent = "team.agentRenamed";
inline constexpr std::string_view kTeamAgentSpawnedEvent = "team.agentSpawned";
inline constexpr std::string_view kTeamMcpStatusEvent = "team.mcpStatus";
inline constexpr std::string_view kTeamCreatedEvent = "team.created";
inline constexpr std::string_view kTeamRemovedEvent = "team.removed";
inline constexpr std::string_view kTeamRenamedEvent = "team.renamed";
inline constexpr std::string_view kTeamListChangedEvent = "team.listChanged";
// A teammate's message shown in the recipient's conversation.
inline constexpr std::string_view kTeamTeammateMessageEvent = "team.teammateMessage";

// A slot's agent known to be unwell.
enum class TeamSlotRuntimeHealth { Disconnected, Unhealthy };
constexpr auto json_enum(base::Tag<TeamSlotRuntimeHealth>) {
  using E = TeamSlotRuntimeHealth;
  return base::enumeration<E>("TeamSlotRuntimeHealth",
                              {{E::Disconnected, "disconnected"}, {E::Unhealthy, "unhealthy"}});
}

// The work state of one slot inside a run. The `active_turn_` fields are set
// while the slot has a running turn; times in ms since the epoch, durations
// in ms.
struct TeamSlotWorkPayload {
  std::string slot_id;
  TeamRunTargetRole role = TeamRunTargetRole::Lead;
  std::uint64_t pending_wake_count = 0;
  std::uint64_t starting_child_count = 0;
  bool paused = false;
  std::uint64_t suppressed_wake_count = 0;
  std::optional<std::string> active_turn_id;
  std::optional<std::int64_t> active_turn_started_at_ms;
  std::optional<std::uint64_t> active_turn_elapsed_ms;
  std::optional<bool> active_turn_slow;
  std::optional<std::uint64_t> active_turn_slow_threshold_ms;
  std::optional<TeamSlotRuntimeHealth> runtime_health;
};
constexpr auto json_record(base::Tag<TeamSlotWorkPayload>) {
  using R = TeamSlotWorkPayload;
  return base::record<R>(
      "TeamSlotWorkPayload", base::field("slot_id", &R::slot_id), base::field("role", &R::role),
      base::field("pending_wake_count", &R::pending_wake_count),
      base::field("starting_child_count", &R::starting_child_count),
      base::field("paused", &R::paused),
      base::field("suppressed_wake_count", &R::suppressed_wake_count),
      base::optional("active_turn_id", &R::active_turn_id),
      base::optional("active_turn_started_at_ms", &R::active_turn_started_at_ms),
      base::optional("active_turn_elapsed_ms", &R::active_turn_elapsed_ms),
      base::optional("active_turn_slow", &R::active_turn_slow),
      base::optional("active_turn_slow_threshold_ms", &R::active_turn_slow_threshold_ms),
      base::optional("runtime_health", &R::runtime_health));
}

// The state of one team run (team.run* events).
struct TeamRunPayload {
  std::string team_id;
  std::string team_run_id;
  TeamRunSource source = TeamRunSource::UserMessage;
  bool has_user_intervention = false;
  std::string target_slot_id;
  TeamRunTargetRole target_role = TeamRunTargetRole::Lead;
  TeamRunStatus status = TeamRunStatus::Accepted;
  std::uint64_t active_child_count = 0;
  std::uint64_t pending_wake_count = 0;
  std::uint64_t starting_child_count = 0;
  std::vector<TeamSlotWorkPayload> slot_work;
};
constexpr auto json_record(base::Tag<TeamRunPayload>) {
  using R = TeamRunPayload;
  return base::record<R>(
      "TeamRunPayload", base::field("team_id", &R::team_id),
      base::field("team_run_id", &R::team_run_id), base::field("source", &R::source),
      base::field("has_user_intervention", &R::has_user_intervention),
      base::field("target_slot_id", &R::target_slot_id),
      base::field("target_role", &R::target_role), base::field("status", &R::status),
      base::field("active_child_count", &R::active_child_count),
      base::field("pending_wake_count", &R::pending_wake_count),
      base::field("starting_child_count", &R::starting_child_count),
      base::field("slot_work", &R::slot_work));
}

// One slot's turn within a run (team.childTurn* events).
struct TeamChildTurnPayload {
  std::string team_id;
  std::string team_run_id;
  std::string slot_id;
  TeamRunTargetRole role = TeamRunTargetRole::Lead;
  std::string conversation_id;
  std::string turn_id;
  TeamRunStatus status = TeamRunStatus::Accepted;
};
constexpr auto json_record(base::Tag<TeamChildTurnPayload>) {
  using R = TeamChildTurnPayload;
  return base::record<R>("TeamChildTurnPayload", base::field("team_id", &R::team_id),
                         base::field("team_run_id", &R::team_run_id),
                         base::field("slot_id", &R::slot_id), base::field("role", &R::role),
                         base::field("conversation_id", &R::conversation_id),
                         base::field("turn_id", &R::turn_id), base::field("status", &R::status));
}

// The phases of a slot's connection to the team MCP server.
enum class TeamMcpPhase {
  TcpReady,
  TcpError,
  SessionInjecting,
  SessionReady,
  SessionError,
  LoadFailed,
  Degraded,
  ConfigWriteFailed,
  McpToolsWaiting,
  McpToolsReady,
};
constexpr auto json_enum(base::Tag<TeamMcpPhase>) {
  using E = TeamMcpPhase;
  return base::enumeration<E>("TeamMcpPhase", {{E::TcpReady, "tcp_ready"},
                                               {E::TcpError, "tcp_error"},
                                               {E::SessionInjecting, "session_injecting"},
                                               {E::SessionReady, "session_ready"},
                                               {E::SessionError, "session_error"},
                                               {E::LoadFailed, "load_failed"},
                                               {E::Degraded, "degraded"},
                                               {E::ConfigWriteFailed, "config_write_failed"},
                                               {E::McpToolsWaiting, "mcp_tools_waiting"},
                                               {E::McpToolsReady, "mcp_tools_ready"}});
}

// Progress of a slot's connection to the team MCP server (team.mcpStatus).
struct TeamMcpStatusPayload {
  std::string team_id;
  std::string slot_id;
  TeamMcpPhase phase = TeamMcpPhase::TcpReady;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> server_count;
  std::optional<std::string> error;
};
constexpr auto json_record(base::Tag<TeamMcpStatusPayload>) {
  using R = TeamMcpStatusPayload;
  return base::record<R>("TeamMcpStatusPayload", base::field("team_id", &R::team_id),
                         base::field("slot_id", &R::slot_id), base::field("phase", &R::phase),
                         base::optional("port", &R::port),
                         base::optional("server_count", &R::server_count),
                         base::optional("error", &R::error));
}

// team.agentStatusChanged; `status` names the slot's new state as the team
// runtime names its slot states.
struct TeamAgentStatusPayload {
  std::string team_id;
  std::string slot_id;
  std::string status;
};
constexpr auto json_record(base::Tag<TeamAgentStatusPayload>) {
  using R = TeamAgentStatusPayload;
  return base::record<R>("TeamAgentStatusPayload", base::field("team_id", &R::team_id),
                         base::field("slot_id", &R::slot_id), base::field("status", &R::status));
}

// team.agentRemoved.
struct TeamAgentRemovedPayload {
  std::string team_id;
  std::string slot_id;
};
constexpr auto json_record(base::Tag<TeamAgentRemovedPayload>) {
  using R = TeamAgentRemovedPayload;
  return base::record<R>("TeamAgentRemovedPayload", base::field("team_id", &R::team_id),
                         base::field("slot_id", &R::slot_id));
}

// team.agentRenamed; `name` is the new name.
struct TeamAgentRenamedPayload {
  std::string team_id;
  std::string slot_id;
  std::string name;
};
constexpr auto json_record(base::Tag<TeamAgentRenamedPayload>) {
  using R = TeamAgentRenamedPayload;
  return base::record<R>("TeamAgentRenamedPayload", base::field("team_id", &R::team_id),
                         base::field("slot_id", &R::slot_id), base::field("name", &R::name));
}

// team.agentSpawned: a slot added while the team runs.
struct TeamAgentSpawnedPayload {
  std::string team_id;
  TeamAgentResponse agent;
};
constexpr auto json_record(base::Tag<TeamAgentSpawnedPayload>) {
  using R = TeamAgentSpawnedPayload;
  return base::record<R>("TeamAgentSpawnedPayload", base::field("team_id", &R::team_id),
                         base::field("agent", &R::agent));
}

// team.created and team.renamed: the team and its (new) name.
struct TeamNamePayload {
  std::string team_id;
  std::string team_name;
};
constexpr auto json_record(base::Tag<TeamNamePayload>) {
  using R = TeamNamePayload;
  return base::record<R>("TeamNamePayload", base::field("team_id", &R::team_id),
                         base::field("team_name", &R::team_name));
}

// team.removed.
struct TeamRemovedPayload {
  std::string team_id;
};
constexpr auto json_record(base::Tag<TeamRemovedPayload>) {
  using R = TeamRemovedPayload;
  return base::record<R>("TeamRemovedPayload", base::field("team_id", &R::team_id));
}

// team.listChanged; `action` is "created", "removed" or "renamed".
struct TeamListChangedPayload {
  std::string team_id;
  std::string action;
};
constexpr auto json_record(base::Tag<TeamListChangedPayload>) {
  using R = TeamListChangedPayload;
  return base::record<R>("TeamListChangedPayload", base::field("team_id", &R::team_id),
                         base::field("action", &R::action));
}

// ---------------------------------------------------------------------------
// The answer of `team_send_message`.

enum class TeamSendMessageStatus { Queued, Rejected, Error };
constexpr auto json_enum(base::Tag<TeamSendMessageStatus>) {
  using E = TeamSendMessageStatus;
  return base::enumeration<E>(
      "TeamSendMessageStatus",
      {{E::Queued, "queued"}, {E::Rejected, "rejected"}, {E::Error, "error"}});
}

// What happened to the wake of the addressed slots.
enum class TeamSendMessageDelivery { WakeRecorded, WakeSuppressed, NotRecorded };
constexpr auto json_enum(base::Tag<TeamSendMessageDelivery>) {
  using E = TeamSendMessageDelivery;
  return base::enumeration<E>("TeamSendMessageDelivery", {{E::WakeRecorded, "wake_recorded"},
                                                          {E::WakeSuppressed, "wake_suppressed"},
                                                          {E::NotRecorded, "not_recorded"}});
}

// Why a message waits the way it does.
enum class TeamSendMessageReason {
  QueuedForIdle,
  BehindStartingTurn,
  BehindActiveTurn,
  SuppressedByPause,
  NoActiveTeamRun,
  TargetNotFound,
  TargetDisconnected,
  TargetUnhealthy,
  InternalError,
};
constexpr auto json_enum(base::Tag<TeamSendMessageReason>) {
  using E = TeamSendMessageReason;
  return base::enumeration<E>("TeamSendMessageReason",
                              {{E::QueuedForIdle, "queued_for_idle"},
                               {E::BehindStartingTurn, "behind_starting_turn"},
                               {E::BehindActiveTurn, "behind_active_turn"},
                               {E::SuppressedByPause, "suppressed_by_pause"},
                               {E::NoActiveTeamRun, "no_active_team_run"},
                               {E::TargetNotFound, "target_not_found"},
                               {E::TargetDisconnected, "target_disconnected"},
                               {E::TargetUnhealthy, "target_unhealthy"},
                               {E::InternalError, "internal_error"}});
}

// How one addressed slot holds the message.
struct TeamSendMessageTargetQueueState {
  std::string slot_id;
  TeamRunTargetRole role = TeamRunTargetRole::Lead;
  TeamSendMessageReason queue_state = TeamSendMessageReason::QueuedForIdle;
  std::uint64_t pending_wake_count = 0;
  std::uint64_t starting_child_count = 0;
  std::optional<std::string> active_turn_id;
  std::uint64_t suppressed_wake_count = 0;
};
constexpr auto json_record(base::Tag<TeamSendMessageTargetQueueState>) {
  using R = TeamSendMessageTargetQueueState;
  return base::record<R>("TeamSendMessageTargetQueueState", base::field("slot_id", &R::slot_id),
                         base::field("role", &R::role), base::field("queue_state", &R::queue_state),
                         base::field("pending_wake_count", &R::pending_wake_count),
                         base::field("starting_child_count", &R::starting_child_count),
                         base::optional("active_turn_id", &R::active_turn_id),
                         base::field("suppressed_wake_count", &R::suppressed_wake_count));
}

// The tool's answer, one target entry per addressed slot.
struct TeamSendMessageQueuedResponse {
  TeamSendMessageStatus status = TeamSendMessageStatus::Queued;
  TeamSendMessageDelivery delivery = TeamSendMessageDelivery::WakeRecorded;
  TeamSendMessageReason reason = TeamSendMessageReason::QueuedForIdle;
  std::string team_run_id;
  std::vector<TeamSendMessageTargetQueueState> targets;
};
constexpr auto json_record(base::Tag<TeamSendMessageQueuedResponse>) {
  using R = TeamSendMessageQueuedResponse;
  return base::record<R>("TeamSendMessageQueuedResponse", base::field("status", &R::status),
                         base::field("delivery", &R::delivery), base::field("reason", &R::reason),
                         base::field("team_run_id", &R::team_run_id),
                         base::field("targets", &R::targets));
}

}  // namespace quroui::api_types
