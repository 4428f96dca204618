// The stored half of changing a team's members: the owner check, the
// workspace a new slot works in, and adding or removing a slot in the
// team's stored agent list. The live session's half (scheduler, event
// loop, agent process) is the team service's, after these answer.
//
// Every write of a team's agent list holds the team's agent-write lock
// (TeamAgentWriteLocks) from the read of the row to the write of the list,
// so an add and a removal of one team never lose each other's change.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/async_mutex.h"
#include "base/task.h"
#include "quroui_api_types/team.h"
#include "quroui_db/repository/team_repository.h"
#include "quroui_team/error.h"
#include "quroui_team/ports.h"
#include "quroui_team/types.h"

namespace quroui::team {

// One fair asynchronous mutex per team, made on first use.
class TeamAgentWriteLocks {
 public:
  std::shared_ptr<base::AsyncMutex> for_team(const std::string& team_id);
  // Called when the team is removed; a holder keeps its mutex alive.
  void forget(const std::string& team_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<base::AsyncMutex>> locks_;
};

// The team read and checked: Database, TeamNotFound (the team id),
// Forbidden "team {} is not owned by current user", Json when the stored
// agent list does not read.
base::Task<TeamResult<Team>> load_owned_team(std::shared_ptr<db::ITeamRepository> teams,
                                             std::string user_id, std::string team_id);

// The workspace a slot added to `team` works in: the stored one when still
// usable; else the lead's conversation workspace, stored as the team's
// ("team workspace lazy backfilled", leader_conversation); else a new
// temporary workspace, stored and patched into the lead (same line,
// team_temp_fallback; a failed patch only warns).
base::Task<TeamResult<std::string>> resolve_for_new_agent(
    std::shared_ptr<db::ITeamRepository> teams,
    std::shared_ptr<TeamConversationProvisioningPort> port, Team team);

// A slot the lead spawns at run time, its id already chosen.
struct PersistSpawnedAgentRequest {
  std::string user_id;  // the live session's owner
  std::string team_id;
  std::string slot_id;
  std::string name;  // trimmed
  std::string backend;
  std::string model;
  std::optional<std::string> custom_agent_id;
};

// Calls run on the store itself: it must outlive them.
class TeamAgentStore {
 public:
  TeamAgentStore(std::shared_ptr<db::ITeamRepository> teams,
                 std::shared_ptr<TeamConversationProvisioningPort> port,
                 std::shared_ptr<TeamAgentWriteLocks> locks)
      : teams_(std::move(teams)), port_(std::move(port)), locks_(std::move(locks)) {}

  // A new slot ("lead" / "leader" exactly make a lead) with a conversation
  // of its own, appended to the stored list; `lead_agent_id` unchanged. A
  // list that cannot be stored leaves the created conversation behind.
  base::Task<TeamResult<TeamAgent>> add_agent(std::string user_id, std::string team_id,
                                              api_types::AddAgentRequest request);

  // The slot taken out of the stored list ("Agent not found: {}" when it is
  // not there), and only then its conversation deleted (a failed deletion
  // is ignored): a list that cannot be stored keeps the slot and its
  // conversation both, so no stored slot points at a deleted conversation.
  // Answers the removed slot.
  base::Task<TeamResult<TeamAgent>> remove_agent(std::string user_id, std::string team_id,
                                                 std::string slot_id);

  // The slot's stored name set to `name` exactly as given. Refused, in
  // this order: InvalidRequest "rename_agent.name is empty after
  // normalization"; AgentNameTaken (the name as given) when another slot's
  // name normalises the same; AgentNotFound (the slot id).
  base::Task<TeamResult<void>> rename_agent(std::string user_id, std::string team_id,
                                            std::string slot_id, std::string name);

  // The same three, for a caller that holds the team's lock already (the
  // team service, which keeps it over its live half too).
  base::Task<TeamResult<TeamAgent>> add_agent_held(std::string user_id, std::string team_id,
                                                   api_types::AddAgentRequest request);
  base::Task<TeamResult<TeamAgent>> remove_agent_held(std::string user_id, std::string team_id,
                                                      std::string slot_id);
  base::Task<TeamResult<void>> rename_agent_held(std::string user_id, std::string team_id,
                                                 std::string slot_id, std::string name);

  // A spawned slot (role teammate, the request's id) with a conversation
  // of its own in the team workspace, appended to the stored list. Unlike
  // an added slot, a list that cannot be stored deletes the conversation
  // made for it again (a failed deletion only warns): nothing refers to it.
  // For a caller holding the team's lock.
  base::Task<TeamResult<TeamAgent>> persist_spawned_agent_held(PersistSpawnedAgentRequest request);

  const std::shared_ptr<TeamAgentWriteLocks>& locks() const { return locks_; }

 private:
  // The new slot's conversation and the list with the slot appended.
  base::Task<TeamResult<TeamAgent>> append_slot_held(std::string user_id, std::string team_id,
                                                     TeamAgent agent, bool undo_on_failed_write);

  std::shared_ptr<db::ITeamRepository> teams_;
  std::shared_ptr<TeamConversationProvisioningPort> port_;
  std::shared_ptr<TeamAgentWriteLocks> locks_;
};

}  // namespace quroui::team
