#include "quroui_team/agent_store.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/id.h"
#include "quroui_team/provisioner.h"
#include "quroui_team/roster.h"
#include "quroui_team/workspace.h"

namespace quroui::team {

namespace {

constexpr std::string_view kAgentStoreWorkspaceTarget = "quroui_team::workspace";
constexpr std::string_view kAgentStoreServiceTarget = "quroui_team::service";

// The row's lead_agent_id slot, else the first lead.
const TeamAgent* agent_store_find_lead(const Team& team) {
  if (team.lead_agent_id) {
    for (const auto& a : team.agents) {
      if (a.slot_id == *team.lead_agent_id) return &a;
    }
  }
  for (const auto& a : team.agents) {
    if (a.role == TeammateRole::Lead) return &a;
  }
  return nullptr;
}

base::Task<TeamResult<void>> agent_store_write_list(std::shared_ptr<db::ITeamRepository> teams,
                                                    std::string team_id,
                                                    std::vector<TeamAgent> agents) {
  db::UpdateTeamParams params;
  params.agents = write_agents_json(agents);
  auto stored = co_await teams->update_team(team_id, std::move(params));
  if (!stored) co_return std::unexpected(TeamError::Database(std::move(stored.error())));
  co_return TeamResult<void>{};
}

}  // namespace

std::shared_ptr<base::AsyncMutex> TeamAgentWriteLocks::for_team(const std::string& team_id) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[team_id];
  if (!slot) slot = std::make_shared<base::AsyncMutex>();
  return slot;
}

void TeamAgentWriteLocks::forget(const std::string& team_id) {
  std::lock_guard lock(mu_);
  locks_.erase(team_id);
}

base::Task<TeamResult<Team>> load_owned_team(std::shared_ptr<db::ITeamRepository> teams,
                                             std::string user_id, std::string team_id) {
  auto row = co_await teams->get_team(team_id);
  if (!row) co_return std::unexpected(TeamError::Database(std::move(row.error())));
  if (!*row) co_return std::unexpected(TeamError::TeamNotFound(team_id));
  if ((*row)->user_id != user_id) {
    co_return std::unexpected(
        TeamError::Forbidden("team " + team_id + " is not owned by current user"));
  }
  auto team = Team::from_row(**row);
  if (!team) co_return std::unexpected(TeamError::Json(team.error()));
  co_return std::move(*team);
}

base::Task<TeamResult<std::string>> resolve_for_new_agent(
    std::shared_ptr<db::ITeamRepository> teams,
    std::shared_ptr<TeamConversationProvisioningPort> port, Team team) {
  if (auto stored = usable_runtime_workspace(base::trim_unicode(team.workspace))) {
    co_return std::move(*stored);
  }
  const TeamAgent* lead = agent_store_find_lead(team);
  const std::optional<std::string> lead_conversation =
      lead ? std::optional<std::string>(lead->conversation_id) : std::nullopt;
  if (lead_conversation) {
    auto lead_workspace = co_await port->conversation_workspace(*lead_conversation);
    if (!lead_workspace) co_return std::unexpected(lead_workspace.error());
    if (*lead_workspace) {
      if (auto usable = usable_runtime_workspace(base::trim_unicode(**lead_workspace))) {
        auto written = co_await write_team_workspace(teams, team.id, *usable);
        if (!written) co_return std::unexpected(written.error());
        base::log::warn(kAgentStoreWorkspaceTarget, "team workspace lazy backfilled",
                        {{"team_id", team.id}, {"workspace_source", "leader_conversation"}});
        co_return std::move(*usable);
      }
    }
  }
  auto temp = co_await port->create_team_temp_workspace(team.id);
  if (!temp) co_return std::unexpected(temp.error());
  auto checked = validate_runtime_workspace_path(*temp);
  if (!checked) co_return std::unexpected(checked.error());
  auto written = co_await write_team_workspace(teams, team.id, *checked);
  if (!written) co_return std::unexpected(written.error());
  if (lead_conversation) {
    base::Json patch = base::Json::object();
    patch["workspace"] = *checked;
    auto patched = co_await port->patch_runtime_config(*lead_conversation, std::move(patch));
    if (!patched) {
      base::log::warn(kAgentStoreWorkspaceTarget,
                      "failed to patch leader workspace after team temp fallback",
                      {{"team_id", team.id},
                       {"conversation_id", *lead_conversation},
                       {"error", patched.error().to_string()}});
    }
  }
  base::log::warn(kAgentStoreWorkspaceTarget, "team workspace lazy backfilled",
                  {{"team_id", team.id}, {"workspace_source", "team_temp_fallback"}});
  co_return std::move(*checked);
}

base::Task<TeamResult<TeamAgent>> TeamAgentStore::add_agent(std::string user_id,
                                                            std::string team_id,
                                                            api_types::AddAgentRequest request) {
  auto mutex = locks_->for_team(team_id);
  auto guard = co_await mutex->lock();
  auto adding = add_agent_held(std::move(user_id), std::move(team_id), std::move(request));
  co_return co_await std::move(adding);
}

base::Task<TeamResult<TeamAgent>> TeamAgentStore::remove_agent(std::string user_id,
                                                               std::string team_id,
                                                               std::string slot_id) {
  auto mutex = locks_->for_team(team_id);
  auto guard = co_await mutex->lock();
  auto removing = remove_agent_held(std::move(user_id), std::move(team_id), std::move(slot_id));
  co_return co_await std::move(removing);
}

base::Task<TeamResult<void>> TeamAgentStore::rename_agent(std::string user_id, std::string team_id,
                                                          std::string slot_id, std::string name) {
  auto mutex = locks_->for_team(team_id);
  auto guard = co_await mutex->lock();
  auto renaming = rename_agent_held(std::move(user_id), std::move(team_id), std::move(slot_id),
                                    std::move(name));
  co_return co_await std::move(renaming);
}

base::Task<TeamResult<TeamAgent>> TeamAgentStore::add_agent_held(
    std::string user_id, std::string team_id, api_types::AddAgentRequest request) {
  TeamAgent agent = new_team_slot(request.name, request.role, false, request.backend, request.model,
                                  request.custom_agent_id);
  co_return co_await append_slot_held(std::move(user_id), std::move(team_id), std::move(agent),
                                      false);
}

base::Task<TeamResult<TeamAgent>> TeamAgentStore::persist_spawned_agent_held(
    PersistSpawnedAgentRequest request) {
  TeamAgent agent = new_team_slot(request.name, "teammate", false, request.backend, request.model,
                                  request.custom_agent_id);
  agent.slot_id = request.slot_id;
  co_return co_await append_slot_held(std::move(request.user_id), std::move(request.team_id),
                                      std::move(agent), true);
}

base::Task<TeamResult<TeamAgent>> TeamAgentStore::append_slot_held(std::string user_id,
                                                                   std::string team_id,
                                                                   TeamAgent agent,
                                                                   bool undo_on_failed_write) {
  auto team = co_await load_owned_team(teams_, user_id, team_id);
  if (!team) co_return std::unexpected(team.error());
  auto workspace = co_await resolve_for_new_agent(teams_, port_, *team);
  if (!workspace) co_return std::unexpected(workspace.error());
  TeamAgentProvisioner provisioner(port_);
  // Named, not a temporary inside the co_await (GCC 12 destroys those twice).
  SlotProvisioning slot{.user_id = user_id,
                        .team_id = team_id,
                        .slot_id = agent.slot_id,
                        .name = agent.name,
                        .backend = agent.backend,
                        .model = agent.model,
                        .custom_agent_id = agent.custom_agent_id,
                        .conversation_id = std::nullopt,
                        .workspace = *workspace,
                        .role = agent.role};
  auto conversation = co_await provisioner.create_or_adopt_conversation(std::move(slot));
  if (!conversation) co_return std::unexpected(conversation.error());
  agent.conversation_id = conversation->conversation_id;
  std::vector<TeamAgent> agents = team->agents;
  agents.push_back(agent);
  auto stored = co_await agent_store_write_list(teams_, team_id, std::move(agents));
  if (!stored) {
    if (undo_on_failed_write) {
      auto deleted = co_await port_->delete_team_conversation(user_id, agent.conversation_id);
      if (!deleted) {
        base::log::warn(kAgentStoreServiceTarget,
                        "failed to delete the conversation of a slot that was not stored",
                        {{"team_id", team_id},
                         {"slot_id", agent.slot_id},
                         {"conversation_id", agent.conversation_id},
                         {"error", deleted.error().to_string()}});
      }
    }
    co_return std::unexpected(stored.error());
  }
  co_return agent;
}

base::Task<TeamResult<TeamAgent>> TeamAgentStore::remove_agent_held(std::string user_id,
                                                                    std::string team_id,
                                                                    std::string slot_id) {
  auto team = co_await load_owned_team(teams_, user_id, team_id);
  if (!team) co_return std::unexpected(team.error());
  auto it = std::find_if(team->agents.begin(), team->agents.end(),
                         [&](const TeamAgent& a) { return a.slot_id == slot_id; });
  if (it == team->agents.end()) co_return std::unexpected(TeamError::AgentNotFound(slot_id));
  TeamAgent removed = *it;
  team->agents.erase(it);
  auto stored = co_await agent_store_write_list(teams_, team_id, std::move(team->agents));
  if (!stored) co_return std::unexpected(stored.error());
  // Only a slot already gone from the list loses its conversation.
  auto deleted = co_await port_->delete_team_conversation(user_id, removed.conversation_id);
  (void)deleted;
  co_return removed;
}

base::Task<TeamResult<void>> TeamAgentStore::rename_agent_held(std::string user_id,
                                                               std::string team_id,
                                                               std::string slot_id,
                                                               std::string name) {
  auto team = co_await load_owned_team(teams_, user_id, team_id);
  if (!team) co_return std::unexpected(team.error());
  const std::string normal = normalize_name(name);
  if (normal.empty()) {
    co_return std::unexpected(
        TeamError::InvalidRequest("rename_agent.name is empty after normalization"));
  }
  for (const auto& a : team->agents) {
    if (a.slot_id != slot_id && normalize_name(a.name) == normal) {
      co_return std::unexpected(TeamError::AgentNameTaken(name));
    }
  }
  auto it = std::find_if(team->agents.begin(), team->agents.end(),
                         [&](const TeamAgent& a) { return a.slot_id == slot_id; });
  if (it == team->agents.end()) co_return std::unexpected(TeamError::AgentNotFound(slot_id));
  it->name = name;
  auto stored = co_await agent_store_write_list(teams_, team_id, std::move(team->agents));
  if (!stored) co_return std::unexpected(stored.error());
  co_return TeamResult<void>{};
}

}  // namespace quroui::team
