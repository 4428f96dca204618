#include "quroui_team/events.h"

#include "base/logging.h"
#include "quroui_api_types/websocket.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::team {
namespace {

constexpr std::string_view kEventsTarget = "quroui_team::events";
constexpr std::string_view kServiceTarget = "quroui_team::service";
constexpr std::string_view kEmittedLine = "team websocket event emitted";
constexpr std::string_view kBroadcastLine = "team event broadcast";

template <class Payload>
void send(realtime::EventBroadcaster& broadcaster, std::string_view name, const Payload& payload) {
  broadcaster.broadcast(api_types::make_event(name, payload));
}

void log_team_event(std::string_view team_id, std::string_view event_name) {
  base::log::info(kServiceTarget, kBroadcastLine,
                  {{"team_id", team_id}, {"event_name", event_name}});
}

}  // namespace

void TeamEventEmitter::broadcast_team_run(std::string_view event_name,
                                          const api_types::TeamRunPayload& payload) const {
  base::log::debug(kEventsTarget, kEmittedLine,
                   {{"event_name", event_name},
                    {"team_id", payload.team_id},
                    {"team_run_id", payload.team_run_id},
                    {"target_slot_id", payload.target_slot_id},
                    {"target_role", base::wire_name(payload.target_role)},
                    {"status", base::wire_name(payload.status)},
                    {"active_child_count", payload.active_child_count},
                    {"pending_wake_count", payload.pending_wake_count},
                    {"starting_child_count", payload.starting_child_count},
                    {"slot_work_count", payload.slot_work.size()}});
  send(*broadcaster_, event_name, payload);
}

void TeamEventEmitter::broadcast_child_turn(std::string_view event_name,
                                            const api_types::TeamChildTurnPayload& payload) const {
  base::log::debug(kEventsTarget, kEmittedLine,
                   {{"event_name", event_name},
                    {"team_id", payload.team_id},
                    {"team_run_id", payload.team_run_id},
                    {"slot_id", payload.slot_id},
                    {"role", base::wire_name(payload.role)},
                    {"conversation_id", payload.conversation_id},
                    {"turn_id", payload.turn_id},
                    {"status", base::wire_name(payload.status)}});
  send(*broadcaster_, event_name, payload);
}

void TeamEventEmitter::broadcast_agent_status(std::string_view slot_id,
                                              TeammateStatus status) const {
  send(*broadcaster_, api_types::kTeamAgentStatusChangedEvent,
       api_types::TeamAgentStatusPayload{team_id_, std::string(slot_id),
                                         std::string(to_string(status))});
}

void TeamEventEmitter::broadcast_agent_removed(std::string_view slot_id) const {
  send(*broadcaster_, api_types::kTeamAgentRemovedEvent,
       api_types::TeamAgentRemovedPayload{team_id_, std::string(slot_id)});
}

void TeamEventEmitter::broadcast_agent_renamed(std::string_view slot_id,
                                               std::string_view name) const {
  send(*broadcaster_, api_types::kTeamAgentRenamedEvent,
       api_types::TeamAgentRenamedPayload{team_id_, std::string(slot_id), std::string(name)});
}

void TeamEventEmitter::broadcast_agent_spawned(const TeamAgent& agent) const {
  send(*broadcaster_, api_types::kTeamAgentSpawnedEvent,
       api_types::TeamAgentSpawnedPayload{team_id_, agent.to_response_with_icon(std::nullopt)});
}

void broadcast_team_created(realtime::EventBroadcaster& broadcaster, std::string_view team_id,
                            std::string_view team_name) {
  log_team_event(team_id, api_types::kTeamCreatedEvent);
  send(broadcaster, api_types::kTeamCreatedEvent,
       api_types::TeamNamePayload{std::string(team_id), std::string(team_name)});
  broadcast_team_list_changed(broadcaster, team_id, "created");
}

void broadcast_team_removed(realtime::EventBroadcaster& broadcaster, std::string_view team_id) {
  log_team_event(team_id, api_types::kTeamRemovedEvent);
  send(broadcaster, api_types::kTeamRemovedEvent,
       api_types::TeamRemovedPayload{std::string(team_id)});
  broadcast_team_list_changed(broadcaster, team_id, "removed");
}

void broadcast_team_renamed(realtime::EventBroadcaster& broadcaster, std::string_view team_id,
                            std::string_view team_name) {
  log_team_event(team_id, api_types::kTeamRenamedEvent);
  send(broadcaster, api_types::kTeamRenamedEvent,
       api_types::TeamNamePayload{std::string(team_id), std::string(team_name)});
  broadcast_team_list_changed(broadcaster, team_id, "renamed");
}

void broadcast_team_list_changed(realtime::EventBroadcaster& broadcaster, std::string_view team_id,
                                 std::string_view action) {
  base::log::info(
      kServiceTarget, kBroadcastLine,
      {{"team_id", team_id}, {"event_name", api_types::kTeamListChangedEvent}, {"action", action}});
  send(broadcaster, api_types::kTeamListChangedEvent,
       api_types::TeamListChangedPayload{std::string(team_id), std::string(action)});
}

void broadcast_mcp_phase(realtime::EventBroadcaster& broadcaster, std::string_view team_id,
                         std::string_view slot_id, api_types::TeamMcpPhase phase,
                         std::optional<std::uint16_t> port,
                         std::optional<std::uint64_t> server_count,
                         std::optional<std::string> error) {
  send(broadcaster, api_types::kTeamMcpStatusEvent,
       api_types::TeamMcpStatusPayload{std::string(team_id), std::string(slot_id), phase, port,
                                       server_count, std::move(error)});
}

}  // namespace quroui::team
