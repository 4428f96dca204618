// The senders of the team.* events. TeamEventEmitter is bound to one team:
// the run manager and the roster of a live session each hold one, and every
// agent event it sends names its own team, never one the caller supplies.
// The team-level broadcasts (created, removed, renamed, list changed, MCP
// phase) are free functions over the broadcaster: they are not tied to a
// live session.
//
// Every operation hands exactly one event per name to the broadcaster,
// payload turned into a JSON value, and never waits or fails; events leave
// in the order of the calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quroui_api_types/team_event.h"
#include "quroui_team/types.h"

namespace quroui::realtime {
// The event bus (quroui_realtime/broadcaster.h); only held and called here.
class EventBroadcaster;
}  // namespace quroui::realtime

namespace quroui::team {

class TeamEventEmitter {
 public:
  TeamEventEmitter(std::string team_id, std::shared_ptr<realtime::EventBroadcaster> broadcaster)
      : team_id_(std::move(team_id)), broadcaster_(std::move(broadcaster)) {}

  const std::string& team_id() const { return team_id_; }

  // A run event under the caller's name (team.run*); logged at debug level
  // with the run's counts.
  void broadcast_team_run(std::string_view event_name,
                          const api_types::TeamRunPayload& payload) const;
  // A child-turn event under the caller's name (team.childTurn*); logged at
  // debug level.
  void broadcast_child_turn(std::string_view event_name,
                            const api_types::TeamChildTurnPayload& payload) const;
  // team.agentStatusChanged with the status's wire text.
  void broadcast_agent_status(std::string_view slot_id, TeammateStatus status) const;
  // team.agentRemoved.
  void broadcast_agent_removed(std::string_view slot_id) const;
  // team.agentRenamed with the new name.
  void broadcast_agent_renamed(std::string_view slot_id, std::string_view name) const;
  // team.agentSpawned with the slot's client record, without an icon.
  void broadcast_agent_spawned(const TeamAgent& agent) const;

 private:
  std::string team_id_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
};

// team.created {team_id, team_name}, then team.listChanged "created".
void broadcast_team_created(realtime::EventBroadcaster& broadcaster, std::string_view team_id,
                            std::string_view team_name);
// team.removed {team_id}, then team.listChanged "removed".
void broadcast_team_removed(realtime::EventBroadcaster& broadcaster, std::string_view team_id);
// team.renamed {team_id, team_name}, then team.listChanged "renamed".
void broadcast_team_renamed(realtime::EventBroadcaster& broadcaster, std::string_view team_id,
                            std::string_view team_name);
// team.listChanged {team_id, action}.
void broadcast_team_list_changed(realtime::EventBroadcaster& broadcaster, std::string_view team_id,
                                 std::string_view action);
// team.mcpStatus; the session-level phases pass an empty slot id. `error`
// is the display text of whatever failed. Not logged.
void broadcast_mcp_phase(realtime::EventBroadcaster& broadcaster, std::string_view team_id,
                         std::string_view slot_id, api_types::TeamMcpPhase phase,
                         std::optional<std::uint16_t> port = std::nullopt,
                         std::optional<std::uint64_t> server_count = std::nullopt,
                         std::optional<std::string> error = std::nullopt);

}  // namespace quroui::team
