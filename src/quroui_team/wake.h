// Why a slot's event loop is woken. Every reserved wake carries one; it is
// shown in logs by its wire text and decides what a paused slot lets
// through.
#pragma once

#include <string_view>

#include "base/record.h"

namespace quroui::team {

enum class TeamWakeSource {
  // The user writes to a slot.
  UserMessage,
  // The user writes to a slot while a team run is already active.
  UserIntervention,
  // An agent writes with the team message tool.
  McpSendMessage,
  // The lead asks a teammate to shut down.
  McpShutdownRequest,
  // A teammate added while the team runs gets its welcome message.
  SpawnWelcome,
  // The agent process of such a teammate did not attach; the lead is told.
  SpawnAttachFailure,
  // A teammate went idle; the lead is told.
  IdleNotification,
  // The user interrupted a teammate's turn; the lead is told.
  InterruptedNotification,
  // Part of the vocabulary (logs, the wake gate); nothing produces these
  // two yet.
  CrashNotification,
  InactivityTimeout,
  // A teammate declined to shut down; the lead is told.
  ShutdownRejected,
  // Unread mailbox messages found when a session starts are worked off.
  RecoveryDrain,
};
constexpr auto json_enum(base::Tag<TeamWakeSource>) {
  using E = TeamWakeSource;
  return base::enumeration<E>("TeamWakeSource",
                              {{E::UserMessage, "user_message"},
                               {E::UserIntervention, "user_intervention"},
                               {E::McpSendMessage, "mcp_send_message"},
                               {E::McpShutdownRequest, "mcp_shutdown_request"},
                               {E::SpawnWelcome, "spawn_welcome"},
                               {E::SpawnAttachFailure, "spawn_attach_failure"},
                               {E::IdleNotification, "idle_notification"},
                               {E::InterruptedNotification, "interrupted_notification"},
                               {E::CrashNotification, "crash_notification"},
                               {E::InactivityTimeout, "inactivity_timeout"},
                               {E::ShutdownRejected, "shutdown_rejected"},
                               {E::RecoveryDrain, "recovery_drain"}});
}

inline std::string_view to_string(TeamWakeSource v) { return base::wire_name(v); }

}  // namespace quroui::team
