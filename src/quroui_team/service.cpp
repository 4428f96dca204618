#include "quroui_team/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>
#include <variant>

#include "base/logging.h"
#include "base/oneshot.h"
#include "base/within.h"
#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"
#include "quroui_team/agent_icons.h"
#include "quroui_team/events.h"
#include "quroui_team/mailbox.h"
#include "quroui_team/mcp/http_endpoint.h"
#include "quroui_team/mcp/team_tools.h"
#include "quroui_team/roster.h"
#include "quroui_team/task_board.h"
#include "quroui_team/team_run.h"
#include "quroui_team/workspace.h"

namespace quroui::team {

namespace {

constexpr std::string_view kTeamServiceTarget = "quroui_team::service";
constexpr std::string_view kTeamAgentsVersion = "1.0.1";

using api_types::TeamMcpPhase;

// What the removal's concurrent agent stops share: the last one to end
// sends the signal the removal waits for.
struct TeamStopGroup {
  std::mutex mu;
  std::size_t remaining = 0;
  std::optional<base::OneshotSender<std::monostate>> done;

  void one_ended() {
    std::optional<base::OneshotSender<std::monostate>> sender;
    {
      std::lock_guard lock(mu);
      if (--remaining == 0) sender = std::move(done);
    }
    if (sender) (void)sender->send(std::monostate{});
  }
};

base::Task<void> team_stop_one(std::shared_ptr<TeamAgentProcessPort> processes,
                               std::string conversation_id, std::shared_ptr<TeamStopGroup> group) {
  auto stopping =
      processes->stop_agent(std::move(conversation_id), common::AgentKillReason::TeamDeleted);
  co_await std::move(stopping);
  group->one_ended();
}

base::Task<bool> team_stops_awaited(base::OneshotReceiver<std::monostate> receiver) {
  auto receiving = receiver.recv();
  auto received = co_await std::move(receiving);
  co_return received.has_value();
}

}  // namespace

std::shared_ptr<TeamSessionService> TeamSessionService::create(TeamServiceDeps deps) {
  return std::make_shared<TeamSessionService>(std::move(deps));
}

TeamSessionService::TeamSessionService(TeamServiceDeps deps)
    : deps_(std::move(deps)), store_(deps_.teams, deps_.provisioning, write_locks_) {}

base::Task<TeamResult<Team>> TeamSessionService::load_owned_team(std::string user_id,
                                                                 std::string team_id) {
  auto loading = team::load_owned_team(deps_.teams, std::move(user_id), std::move(team_id));
  co_return co_await std::move(loading);
}

std::shared_ptr<TeamSession> TeamSessionService::live_session(const std::string& team_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(team_id);
  return it == sessions_.end() ? nullptr : it->second.session;
}

std::shared_ptr<TeammateManager> TeamSessionService::get_session_scheduler(
    const std::string& team_id) const {
  auto session = live_session(team_id);
  return session ? session->parts().roster : nullptr;
}

void TeamSessionService::register_event_loop(const std::string& team_id,
                                             const std::string& slot_id) {
  auto session = live_session(team_id);
  if (!session) return;
  if (session->spawn_event_loop(slot_id)) {
    base::log::info(kTeamServiceTarget, "agent event loop registered",
                    {{"team_id", team_id}, {"slot_id", slot_id}});
  }
}

void TeamSessionService::notify_reserved_wake_for_team_work(const std::string& team_id,
                                                            const std::string& slot_id,
                                                            TeamRunTargetRole role,
                                                            TeamWakeSource source) {
  auto session = live_session(team_id);
  if (!session) {
    base::log::warn(kTeamServiceTarget, "reserved wake notify skipped because session is missing",
                    {{"team_id", team_id},
                     {"slot_id", slot_id},
                     {"target_role", base::wire_name(role)},
                     {"wake_source", base::wire_name(source)}});
    return;
  }
  session->notify_reserved_wake_for_team_work(slot_id, role, source);
}

std::optional<std::string> TeamSessionService::get_session_user_id(
    const std::string& team_id) const {
  auto session = live_session(team_id);
  if (!session) return std::nullopt;
  return session->parts().user_id;
}

std::shared_ptr<base::AsyncMutex> TeamSessionService::start_lock(const std::string& team_id) {
  std::lock_guard lock(mu_);
  auto& slot = start_locks_[team_id];
  if (!slot) slot = std::make_shared<base::AsyncMutex>();
  return slot;
}

// --- client records ------------------------------------------------------------

base::Task<TeamResult<AgentIcons>> TeamSessionService::load_agent_icons() {
  if (!deps_.catalogue) co_return AgentIcons();
  auto listing = deps_.catalogue->list_all();
  auto rows = co_await std::move(listing);
  if (!rows) co_return std::unexpected(TeamError::Database(std::move(rows.error())));
  co_return AgentIcons(*rows);
}

api_types::TeamAgentResponse TeamSessionService::agent_response(TeamAgent agent,
                                                                const AgentIcons& icons) const {
  api_types::TeamAgentResponse response = agent.to_response_with_icon(icons.icon_for(agent));
  if (deps_.processes) {
    response.pending_confirmations =
        deps_.processes->pending_confirmation_count(agent.conversation_id);
  }
  return response;
}

api_types::TeamResponse TeamSessionService::team_response(Team team,
                                                          const AgentIcons& icons) const {
  api_types::TeamResponse response{.id = team.id,
                                   .name = team.name,
                                   .workspace = team.workspace,
                                   .agents = {},
                                   .lead_agent_id = team.lead_agent_id,
                                   .created_at = team.created_at,
                                   .updated_at = team.updated_at};
  response.agents.reserve(team.agents.size());
  for (auto& agent : team.agents) response.agents.push_back(agent_response(std::move(agent), icons));
  return response;
}

base::Task<TeamResult<api_types::TeamAgentResponse>> TeamSessionService::build_agent_response(
    TeamAgent agent) {
  auto loading = load_agent_icons();
  auto icons = co_await std::move(loading);
  if (!icons) co_return std::unexpected(icons.error());
  co_return agent_response(std::move(agent), *icons);
}

base::Task<TeamResult<api_types::TeamResponse>> TeamSessionService::build_team_response(Team team) {
  auto loading = load_agent_icons();
  auto icons = co_await std::move(loading);
  if (!icons) co_return std::unexpected(icons.error());
  co_return team_response(std::move(team), *icons);
}

// --- teams ---------------------------------------------------------------------

base::Task<TeamResult<std::vector<api_types::TeamResponse>>> TeamSessionService::list_teams(
    std::string user_id) {
  auto listing = deps_.teams->list_teams_by_user(std::move(user_id));
  auto rows = co_await std::move(listing);
  if (!rows) co_return std::unexpected(TeamError::Database(std::move(rows.error())));
  std::vector<api_types::TeamResponse> out;
  if (rows->empty()) co_return out;
  // One catalogue read serves every slot of every team.
  auto loading = load_agent_icons();
  auto icons = co_await std::move(loading);
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto team = Team::from_row(row);
    if (!team) {
      base::log::warn(kTeamServiceTarget, "skipping team with invalid agents JSON",
                      {{"team_id", row.id}, {"error", team.error().message}});
      continue;
    }
    if (!icons) {
      base::log::warn(kTeamServiceTarget, "skipping team with build error",
                      {{"team_id", row.id}, {"error", icons.error().to_string()}});
      continue;
    }
    out.push_back(team_response(std::move(*team), *icons));
  }
  co_return out;
}

base::Task<TeamResult<api_types::TeamResponse>> TeamSessionService::get_team(std::string user_id,
                                                                             std::string team_id) {
  auto loading = load_owned_team(std::move(user_id), std::move(team_id));
  auto team = co_await std::move(loading);
  if (!team) co_return std::unexpected(team.error());
  auto building = build_team_response(std::move(*team));
  co_return co_await std::move(building);
}

base::Task<TeamResult<api_types::TeamResponse>> TeamSessionService::create_team(
    std::string user_id, api_types::CreateTeamRequest request) {
  if (request.agents.empty()) {
    co_return std::unexpected(TeamError::InvalidRequest("at least one agent is required"));
  }
  std::optional<std::string> explicit_workspace;
  if (request.workspace && !request.workspace->empty()) {
    auto checked = validate_create_workspace_path(*request.workspace);
    if (!checked) co_return std::unexpected(checked.error());
    explicit_workspace = std::move(*checked);
  }
  const bool adopts = std::any_of(request.agents.begin(), request.agents.end(), [](const auto& a) {
    return a.conversation_id && !a.conversation_id->empty();
  });
  base::AsyncMutex::Guard adoption;
  if (adopts) {
    auto locking = adoption_lock_.lock();
    adoption = co_await std::move(locking);
  }
  for (const auto& agent : request.agents) {
    if (!agent.conversation_id || agent.conversation_id->empty()) continue;
    auto checking = refuse_slot_of_live_team(*agent.conversation_id);
    if (auto free = co_await std::move(checking); !free) co_return std::unexpected(free.error());
  }
  const std::string team_id = common::generate_id();
  const std::int64_t now = common::now_ms();
  TeamAgentProvisioner provisioner = this->provisioner();
  auto provisioning =
      provisioner.provision_initial_agents(user_id, team_id, request.agents, explicit_workspace);
  auto initial = co_await std::move(provisioning);
  if (!initial) co_return std::unexpected(initial.error());

  Team team{};
  team.id = team_id;
  team.user_id = user_id;
  team.name = request.name;
  team.workspace = initial->workspace;
  team.workspace_mode = "shared";
  team.agents = initial->agents;
  team.lead_agent_id = initial->lead_slot_id;
  team.session_mode = std::nullopt;
  team.agents_version = std::string(kTeamAgentsVersion);
  team.created_at = now;
  team.updated_at = now;
  db::models::TeamRow row{.id = team.id,
                          .user_id = team.user_id,
                          .name = team.name,
                          .workspace = team.workspace,
                          .workspace_mode = team.workspace_mode,
                          .agents = write_agents_json(team.agents),
                          .lead_agent_id = team.lead_agent_id,
                          .session_mode = std::nullopt,
                          .agents_version = team.agents_version,
                          .created_at = now,
                          .updated_at = now};
  auto inserting = deps_.teams->create_team(std::move(row));
  auto inserted = co_await std::move(inserting);
  if (!inserted) {
    // Nothing refers to what was provisioned: it goes again.
    auto undoing = provisioner.undo(user_id, std::move(initial->trail));
    co_await std::move(undoing);
    co_return std::unexpected(TeamError::Database(std::move(inserted.error())));
  }
  // The team row now holds the adopted conversations.
  adoption.unlock();
  base::log::info(kTeamServiceTarget, "Team created",
                  {{"team_id", team_id},
                   {"workspace_source", explicit_workspace ? "user_supplied" : "auto_from_leader"},
                   {"agent_count", team.agents.size()}});
  if (deps_.broadcaster) broadcast_team_created(*deps_.broadcaster, team_id, team.name);
  auto ensuring = ensure_session_inner(team_id, true);
  auto ensured = co_await std::move(ensuring);
  if (!ensured) {
    base::log::warn(kTeamServiceTarget, "auto ensure_session after create_team failed",
                    {{"team_id", team_id}, {"error", ensured.error().to_string()}});
  }
  auto building = build_team_response(std::move(team));
  co_return co_await std::move(building);
}

base::Task<TeamResult<void>> TeamSessionService::rename_team(std::string user_id,
                                                             std::string team_id,
                                                             std::string name) {
  auto loading = load_owned_team(std::move(user_id), team_id);
  auto team = co_await std::move(loading);
  if (!team) co_return std::unexpected(team.error());
  db::UpdateTeamParams params;
  params.name = name;
  auto updating = deps_.teams->update_team(team_id, std::move(params));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(TeamError::Database(std::move(updated.error())));
  if (deps_.broadcaster) broadcast_team_renamed(*deps_.broadcaster, team_id, name);
  co_return TeamResult<void>{};
}

base::Task<TeamResult<void>> TeamSessionService::remove_team(std::string user_id,
                                                             std::string team_id) {
  // The team's agent-write lock keeps an add from storing a slot (and
  // making its conversation) between the read below and the row's removal.
  auto mutex = write_locks_->for_team(team_id);
  auto guard = co_await mutex->lock();
  auto loading = load_owned_team(user_id, team_id);
  auto team = co_await std::move(loading);
  if (!team) co_return std::unexpected(team.error());

  stop_session_unchecked(team_id);

  // Every agent is told to stop at once; the removal waits for them
  // together, at most the limit. A stop still running then ends by itself.
  if (deps_.processes && !team->agents.empty()) {
    auto [sender, receiver] = base::oneshot<std::monostate>();
    auto group = std::make_shared<TeamStopGroup>();
    group->remaining = team->agents.size();
    group->done = std::move(sender);
    auto executor = co_await boost::asio::this_coro::executor;
    for (const auto& agent : team->agents) {
      boost::asio::co_spawn(executor, team_stop_one(deps_.processes, agent.conversation_id, group),
                            boost::asio::detached);
    }
    auto waiting = base::within(team_stops_awaited(std::move(receiver)), deps_.agent_stop_limit);
    (void)co_await std::move(waiting);
  }

  for (const auto& agent : team->agents) {
    auto deleting = deps_.provisioning->delete_team_conversation(user_id, agent.conversation_id);
    (void)co_await std::move(deleting);
  }

  auto removing = deps_.teams->delete_team(team_id);
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(TeamError::Database(std::move(removed.error())));
  write_locks_->forget(team_id);
  base::log::info(kTeamServiceTarget, "Team removed", {{"team_id", team_id}});
  if (deps_.broadcaster) broadcast_team_removed(*deps_.broadcaster, team_id);
  co_return TeamResult<void>{};
}

// --- agents --------------------------------------------------------------------

base::Task<TeamResult<api_types::TeamAgentResponse>> TeamSessionService::add_agent(
    std::string user_id, std::string team_id, api_types::AddAgentRequest request) {
  auto mutex = write_locks_->for_team(team_id);
  auto guard = co_await mutex->lock();
  auto adding = store_.add_agent_held(user_id, team_id, std::move(request));
  auto agent = co_await std::move(adding);
  if (!agent) co_return std::unexpected(agent.error());

  if (auto session = live_session(team_id)) {
    auto joining = session->parts().roster->add_agent(*agent);
    co_await std::move(joining);
    api_types::TeamMcpStdioConfig config = session->mcp_stdio_config(agent->slot_id);
    TeamAgentProvisioner provisioner = this->provisioner();
    auto attaching = provisioner.attach_agent_process(session->parts().user_id, *agent,
                                                      std::move(config), deps_.processes);
    auto attached = co_await std::move(attaching);
    if (!attached) {
      // The slot is stored and scheduled; its agent starts with its next
      // turn, which reads the configuration written (or the next session's).
      base::log::warn(kTeamServiceTarget,
                      "failed to attach added agent process; agent is persisted but not yet "
                      "running",
                      {{"team_id", team_id},
                       {"slot_id", agent->slot_id},
                       {"error", attached.error().to_string()}});
    } else {
      auto reporting = report_slot_blocker(team_id, agent->slot_id, agent->conversation_id);
      co_await std::move(reporting);
    }
    register_event_loop(team_id, agent->slot_id);
  }
  auto building = build_agent_response(std::move(*agent));
  co_return co_await std::move(building);
}

base::Task<TeamResult<void>> TeamSessionService::remove_agent(std::string user_id,
                                                              std::string team_id,
                                                              std::string slot_id) {
  auto mutex = write_locks_->for_team(team_id);
  auto guard = co_await mutex->lock();
  // Removing the slot's conversation stops its agent, which cuts a running
  // turn short: the run learns first that this slot is leaving, so that
  // the failure its loop may report never fails the run.
  std::shared_ptr<TeamSession> live = live_session(team_id);
  if (live) {
    auto marking = live->parts().runs->mark_slot_leaving(slot_id);
    co_await std::move(marking);
  }
  auto removing = store_.remove_agent_held(user_id, team_id, slot_id);
  auto removed = co_await std::move(removing);
  if (!removed) {
    if (live) {
      auto keeping = live->parts().runs->keep_slot(slot_id);
      co_await std::move(keeping);
    }
    co_return std::unexpected(removed.error());
  }
  if (auto session = live_session(team_id)) {
    // Its turn ends in the run's books now: the loop, aborted next, may
    // report nothing, and the run must not wait for it.
    auto settling = session->parts().runs->remove_slot(slot_id);
    co_await std::move(settling);
    session->parts().loops->remove(slot_id);
    auto leaving = session->parts().roster->remove_agent(slot_id);
    (void)co_await std::move(leaving);
    if (session->parts().mcp_server) session->parts().mcp_server->revoke_slot_token(slot_id);
    if (deps_.processes) {
      auto stopping = deps_.processes->stop_agent(removed->conversation_id,
                                                  common::AgentKillReason::TeamDeleted);
      co_await std::move(stopping);
    }
  }
  co_return TeamResult<void>{};
}

base::Task<TeamResult<void>> TeamSessionService::rename_agent(std::string user_id,
                                                              std::string team_id,
                                                              std::string slot_id,
                                                              std::string name) {
  auto mutex = write_locks_->for_team(team_id);
  auto guard = co_await mutex->lock();
  auto renaming = store_.rename_agent_held(user_id, team_id, slot_id, name);
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return std::unexpected(renamed.error());
  if (auto session = live_session(team_id)) {
    auto telling = session->parts().roster->rename_agent(slot_id, name);
    (void)co_await std::move(telling);
  }
  co_return TeamResult<void>{};
}

// --- agent operations of the team tools ------------------------------------------

base::Task<TeamResult<void>> TeamSessionService::require_active_team_run_for_team_work(
    std::string team_id) {
  auto session = live_session(team_id);
  if (!session) co_return std::unexpected(TeamError::SessionNotFound(team_id));
  auto reading = session->parts().runs->current_run_id();
  auto current = co_await std::move(reading);
  if (!current) {
    co_return std::unexpected(TeamError::InvalidRequest("no active team run for run-scoped wake"));
  }
  co_return TeamResult<void>{};
}

base::Task<TeamResult<AgentMessageQueueResult>> TeamSessionService::send_agent_message_from_agent(
    std::string team_id, std::string from_slot_id, std::string to_slot_id, std::string content) {
  auto session = live_session(team_id);
  if (!session) co_return std::unexpected(TeamError::SessionNotFound(team_id));
  auto sending = session->send_agent_message_from_agent(std::move(from_slot_id),
                                                        std::move(to_slot_id), std::move(content));
  co_return co_await std::move(sending);
}

base::Task<TeamResult<void>> TeamSessionService::shutdown_agent_in_session(
    std::string team_id, std::string caller_slot_id, std::string target_slot_id,
    std::optional<std::string> reason) {
  auto session = live_session(team_id);
  if (!session) co_return std::unexpected(TeamError::SessionNotFound(team_id));
  auto shutting = session->shutdown_agent(std::move(caller_slot_id), std::move(target_slot_id),
                                          std::move(reason));
  co_return co_await std::move(shutting);
}

base::Task<TeamResult<TeamAgent>> TeamSessionService::spawn_agent_in_session(
    std::string team_id, std::string caller_slot_id, SpawnAgentRequest request) {
  auto session = live_session(team_id);
  if (!session) co_return std::unexpected(TeamError::SessionNotFound(team_id));
  auto spawning = session->spawn_agent(std::move(caller_slot_id), std::move(request));
  co_return co_await std::move(spawning);
}

base::Task<TeamResult<TeamAgent>> TeamSessionService::persist_spawned_agent(
    PersistSpawnedAgentRequest request) {
  auto mutex = write_locks_->for_team(request.team_id);
  auto guard = co_await mutex->lock();
  auto storing = store_.persist_spawned_agent_held(std::move(request));
  co_return co_await std::move(storing);
}

base::Task<TeamResult<void>> TeamSessionService::attach_spawned_agent_runtime(
    std::string user_id, TeamAgent agent, api_types::TeamMcpStdioConfig config) {
  if (!deps_.processes) {
    co_return std::unexpected(
        TeamError::InvalidRequest("no agent process port to attach " + agent.slot_id));
  }
  TeamAgentProvisioner provisioner = this->provisioner();
  const std::string team_id = config.team_id;
  const std::string slot_id = agent.slot_id;
  const std::string conversation_id = agent.conversation_id;
  auto attaching = provisioner.attach_agent_process(std::move(user_id), std::move(agent),
                                                    std::move(config), deps_.processes);
  auto attached = co_await std::move(attaching);
  if (attached) {
    auto reporting = report_slot_blocker(team_id, slot_id, conversation_id);
    co_await std::move(reporting);
  }
  co_return attached;
}

base::Task<void> TeamSessionService::report_slot_blocker(std::string team_id, std::string slot_id,
                                                         std::string conversation_id) {
  if (!deps_.processes) co_return;
  auto checking = deps_.processes->slot_blocker(conversation_id);
  auto blocked = co_await std::move(checking);
  if (!blocked) co_return;
  base::log::warn(kTeamServiceTarget, "team slot agent cannot work unattended",
                  {{"team_id", team_id},
                   {"slot_id", slot_id},
                   {"conversation_id", conversation_id},
                   {"error", *blocked}});
  if (deps_.broadcaster) {
    broadcast_mcp_phase(*deps_.broadcaster, team_id, slot_id, TeamMcpPhase::Degraded, std::nullopt,
                        std::nullopt, std::move(*blocked));
  }
}

base::Task<TeamResult<void>> TeamSessionService::notify_leader_spawn_attach_failed(
    std::string team_id, std::string slot_id, std::string error) {
  auto session = live_session(team_id);
  if (!session) co_return std::unexpected(TeamError::SessionNotFound(team_id));
  auto telling = session->notify_leader_spawn_attach_failed(std::move(slot_id), std::move(error));
  co_return co_await std::move(telling);
}

base::Task<TeamResult<void>> TeamSessionService::refuse_slot_of_live_team(
    std::string conversation_id) {
  auto looking = lookup_team_binding_by_conversation(conversation_id);
  auto binding = co_await std::move(looking);
  if (!binding) co_return std::unexpected(binding.error());
  if (!*binding || !(*binding)->team_id || (*binding)->team_id->empty())
    co_return TeamResult<void>{};
  // A team that is gone leaves its id in the extra; only a live one holds.
  auto reading = deps_.teams->get_team(*(*binding)->team_id);
  auto team = co_await std::move(reading);
  if (!team) co_return std::unexpected(TeamError::Database(std::move(team.error())));
  if (!*team) co_return TeamResult<void>{};
  base::log::warn(kTeamServiceTarget, "team creation refused: conversation is a slot of a team",
                  {{"conversation_id", conversation_id}, {"team_id", (*team)->id}});
  co_return std::unexpected(TeamError::InvalidRequest(
      "This conversation already belongs to a team. Cannot create another team from here."));
}

base::Task<TeamResult<std::optional<TeamConversationBindingLookup>>>
TeamSessionService::lookup_team_binding_by_conversation(std::string conversation_id) {
  if (!deps_.lookup) co_return std::nullopt;
  auto looking = deps_.lookup->lookup_team_binding_by_conversation(std::move(conversation_id));
  co_return co_await std::move(looking);
}

base::Task<base::Json> TeamSessionService::list_models_from_db(
    std::optional<std::string> agent_type) {
  if (!deps_.catalogue) co_return mcp::builtin_list_models();
  auto listing = deps_.catalogue->list_all();
  auto rows = co_await std::move(listing);
  if (!rows) co_return mcp::builtin_list_models();
  auto collecting = collect_provider_models();
  const std::vector<std::string> provider_models = co_await std::move(collecting);
  co_return mcp::build_list_models_from_rows(*rows, agent_type, provider_models);
}

base::Task<std::vector<std::string>> TeamSessionService::collect_provider_models() {
  if (!deps_.provider_models) co_return std::vector<std::string>{};
  auto reading = deps_.provider_models->provider_model_ids();
  auto ids = co_await std::move(reading);
  if (!ids) {
    base::log::warn(kTeamServiceTarget, "provider model ids unavailable for team model listing",
                    {{"error", ids.error()}});
    co_return std::vector<std::string>{};
  }
  co_return std::move(*ids);
}

// --- sessions ------------------------------------------------------------------

base::Task<TeamResult<void>> TeamSessionService::ensure_session(std::string user_id,
                                                                std::string team_id) {
  auto reading = deps_.teams->get_team(team_id);
  auto row = co_await std::move(reading);
  if (!row) co_return std::unexpected(TeamError::Database(std::move(row.error())));
  if (*row && (*row)->user_id != user_id) {
    co_return std::unexpected(
        TeamError::Forbidden("team " + team_id + " is not owned by current user"));
  }
  auto ensuring = ensure_session_inner(std::move(team_id), false);
  co_return co_await std::move(ensuring);
}

base::Task<TeamResult<void>> TeamSessionService::stop_session(std::string user_id,
                                                              std::string team_id) {
  auto loading = load_owned_team(std::move(user_id), team_id);
  auto team = co_await std::move(loading);
  if (!team) co_return std::unexpected(team.error());
  stop_session_unchecked(team_id);
  co_return TeamResult<void>{};
}

void TeamSessionService::stop_session_unchecked(const std::string& team_id) {
  SessionEntry entry;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(team_id);
    if (it == sessions_.end()) return;
    entry = std::move(it->second);
    sessions_.erase(it);
  }
  if (entry.slow_monitor_abort) (*entry.slow_monitor_abort)();
  entry.session->parts().loops->shutdown();
  entry.session->stop();
}

void TeamSessionService::spawn_event_loops(const std::shared_ptr<TeamSession>& session,
                                           const std::vector<TeamAgent>& agents) {
  for (const auto& agent : agents) (void)session->spawn_event_loop(agent.slot_id);
}

base::Task<TeamResult<std::shared_ptr<TeamSession>>> TeamSessionService::start_session(
    Team team, bool skip_leader) {
  using Result = TeamResult<std::shared_ptr<TeamSession>>;
  const std::string team_id = team.id;
  auto mailbox = std::make_shared<Mailbox>(deps_.teams);
  auto roster = std::make_shared<TeammateManager>(
      team_id, team.agents, mailbox, std::make_shared<TaskBoard>(deps_.teams), deps_.broadcaster);
  std::vector<std::string> slot_ids;
  for (const auto& agent : team.agents) slot_ids.push_back(agent.slot_id);
  mcp::TeamMcpServerConfig server_config{
      .team_id = team_id,
      .slot_ids = std::move(slot_ids),
      .roster = roster,
      .broadcaster = deps_.broadcaster,
      .tools = deps_.tools,
      .http = std::make_shared<mcp::TeamMcpHttpEndpoint>(team_id, roster, deps_.tools)};
  auto starting = mcp::TeamMcpServer::start(std::move(server_config));
  auto server = co_await std::move(starting);
  if (!server) {
    const TeamError error = TeamError::InvalidRequest(server.error());
    if (deps_.broadcaster) {
      broadcast_mcp_phase(*deps_.broadcaster, team_id, "", TeamMcpPhase::SessionError, std::nullopt,
                          std::nullopt, error.to_string());
    }
    co_return Result(std::unexpected(error));
  }
  auto session = std::make_shared<TeamSession>(TeamSessionParts{
      .team_id = team_id,
      .team_name = team.name,
      .user_id = team.user_id,
      .roster = roster,
      .runs =
          std::make_shared<TeamRunManager>(team_id, TeamEventEmitter(team_id, deps_.broadcaster)),
      .projection =
          std::make_shared<TeamMessageProjection>(deps_.projection_store, deps_.broadcaster),
      .turns = deps_.turns,
      .cancels = deps_.cancels,
      .loops = std::make_shared<EventLoopRegistry>(deps_.executor),
      .catalogue = deps_.catalogue,
      .mcp_server = *server,
      .binary_path = deps_.binary_path,
      .service = weak_from_this()});
  base::log::info(kTeamServiceTarget, "TeamSession started",
                  {{"team_id", team_id}, {"port", (*server)->tcp_port()}});
  if (deps_.broadcaster) {
    broadcast_mcp_phase(*deps_.broadcaster, team_id, "", TeamMcpPhase::SessionInjecting);
  }

  // Every slot's agent is pointed at the new endpoint: its configuration
  // rewritten, its process restarted so it reads the new port and token.
  // The lead of a team just created keeps the agent its conversation has.
  TeamAgentProvisioner provisioner = this->provisioner();
  // Teammates whose agent could not start, with the error: the team starts
  // without them.
  std::vector<std::pair<std::string, std::string>> failed_mates;
  for (const auto& agent : team.agents) {
    api_types::TeamMcpStdioConfig config = session->mcp_stdio_config(agent.slot_id);
    if (skip_leader && agent.role == TeammateRole::Lead) {
      auto writing = provisioner.write_team_mcp_runtime_config(agent, std::move(config));
      auto written = co_await std::move(writing);
      if (!written) {
        base::log::warn(kTeamServiceTarget,
                        "failed to persist team_mcp_stdio_config for skipped leader",
                        {{"team_id", team_id},
                         {"slot_id", agent.slot_id},
                         {"error", written.error().to_string()}});
      }
      continue;
    }
    auto checking = deleted_agent_reason(agent);
    TeamResult<void> attached;
    if (auto gone = co_await std::move(checking)) {
      attached = std::unexpected(TeamError::InvalidRequest(std::move(*gone)));
    } else {
      auto attaching =
          provisioner.attach_agent_process(team.user_id, agent, std::move(config), deps_.processes);
      attached = co_await std::move(attaching);
    }
    if (!attached) {
      const std::string text =
          "failed to attach rebuilt agent " + agent.slot_id + ": " + attached.error().to_string();
      if (deps_.broadcaster) {
        broadcast_mcp_phase(*deps_.broadcaster, team_id, agent.slot_id, TeamMcpPhase::SessionError,
                            std::nullopt, std::nullopt, text);
      }
      base::log::warn(kTeamServiceTarget, "warmup failed during rebuild",
                      {{"team_id", team_id},
                       {"slot_id", agent.slot_id},
                       {"conversation_id", agent.conversation_id},
                       {"error", attached.error().to_string()}});
      if (agent.role != TeammateRole::Lead) {
        failed_mates.emplace_back(agent.slot_id, attached.error().to_string());
        continue;
      }
      session->stop();
      co_return Result(std::unexpected(TeamError::InvalidRequest(text)));
    }
    auto reporting = report_slot_blocker(team_id, agent.slot_id, agent.conversation_id);
    co_await std::move(reporting);
  }
  for (auto& [slot_id, error] : failed_mates) {
    auto marking = roster->set_status(slot_id, TeammateStatus::Error);
    (void)co_await std::move(marking);
    auto detaching = session->parts().runs->detach_slot(slot_id, std::move(error));
    co_await std::move(detaching);
  }
  co_return Result(std::move(session));
}

base::Task<std::optional<std::string>> TeamSessionService::deleted_agent_reason(
    const TeamAgent& agent) const {
  if (!deps_.catalogue || !agent.custom_agent_id || agent.custom_agent_id->empty()) {
    co_return std::nullopt;
  }
  auto reading = deps_.catalogue->get(*agent.custom_agent_id);
  auto row = co_await std::move(reading);
  if (!row || *row) co_return std::nullopt;
  if (agent.role == TeammateRole::Lead) {
    co_return fmt::format(
        "the lead \"{}\"'s agent {} no longer exists; create the team again with another agent "
        "for its lead",
        agent.name, *agent.custom_agent_id);
  }
  co_return fmt::format(
      "member \"{}\"'s agent {} no longer exists; remove the member and add it again with another "
      "agent",
      agent.name, *agent.custom_agent_id);
}

base::Task<TeamResult<void>> TeamSessionService::ensure_session_inner(std::string team_id,
                                                                      bool skip_leader) {
  if (live_session(team_id)) co_return TeamResult<void>{};
  auto mutex = start_lock(team_id);
  auto guard = co_await mutex->lock();
  if (live_session(team_id)) co_return TeamResult<void>{};

  auto reading = deps_.teams->get_team(team_id);
  auto row = co_await std::move(reading);
  if (!row || !*row) {
    const std::string text =
        row ? "team not found: " + team_id : std::string(row.error().message());
    if (deps_.broadcaster) {
      broadcast_mcp_phase(*deps_.broadcaster, team_id, "", TeamMcpPhase::LoadFailed, std::nullopt,
                          std::nullopt, text);
    }
    if (!row) co_return std::unexpected(TeamError::Database(std::move(row.error())));
    co_return std::unexpected(TeamError::TeamNotFound(team_id));
  }
  auto team = Team::from_row(**row);
  if (!team) co_return std::unexpected(TeamError::Json(team.error()));

  std::size_t rebuilt = 0;
  for (const auto& agent : team->agents) {
    if (!skip_leader || agent.role != TeammateRole::Lead) ++rebuilt;
  }
  const std::vector<TeamAgent> agents = team->agents;
  auto starting = start_session(std::move(*team), skip_leader);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  std::shared_ptr<TeamSession> session = std::move(*started);

  spawn_event_loops(session, agents);
  {
    std::lock_guard lock(mu_);
    sessions_[team_id] =
        SessionEntry{.session = session, .slow_monitor_abort = spawn_slow_monitor(session)};
  }
  auto scanning = session->try_start_recovery_drain("ensure_session_ready");
  auto scanned = co_await std::move(scanning);
  if (!scanned) {
    base::log::warn(kTeamServiceTarget, "team recovery scan failed after session ensure",
                    {{"team_id", team_id}, {"error", scanned.error().to_string()}});
  }
  if (deps_.broadcaster) {
    broadcast_mcp_phase(*deps_.broadcaster, team_id, "", TeamMcpPhase::SessionReady, std::nullopt,
                        static_cast<std::uint64_t>(rebuilt));
  }
  co_return TeamResult<void>{};
}

base::Task<TeamResult<void>> TeamSessionService::set_session_mode(std::string user_id,
                                                                  std::string team_id,
                                                                  std::string mode) {
  auto loading = load_owned_team(std::move(user_id), team_id);
  auto team = co_await std::move(loading);
  if (!team) co_return std::unexpected(team.error());
  TeamAgentProvisioner provisioner = this->provisioner();
  for (const auto& agent : team->agents) {
    if (deps_.processes) {
      auto switching = deps_.processes->set_agent_mode(agent.conversation_id, mode);
      auto switched = co_await std::move(switching);
      if (!switched) {
        base::log::warn(kTeamServiceTarget, "failed to set session mode on agent",
                        {{"team_id", team_id},
                         {"slot_id", agent.slot_id},
                         {"conversation_id", agent.conversation_id},
                         {"error", switched.error().to_string()}});
      }
    }
    auto seeding = provisioner.update_session_mode_seed(agent.conversation_id, mode);
    auto seeded = co_await std::move(seeding);
    if (!seeded) {
      base::log::warn(kTeamServiceTarget, "failed to persist team session mode seed",
                      {{"team_id", team_id},
                       {"slot_id", agent.slot_id},
                       {"conversation_id", agent.conversation_id},
                       {"error", seeded.error().to_string()}});
    }
  }
  co_return TeamResult<void>{};
}

std::optional<std::function<void()>> TeamSessionService::spawn_slow_monitor(
    const std::shared_ptr<TeamSession>& session) {
  if (!deps_.executor) return std::nullopt;
  return spawn_slow_turn_monitor(deps_.executor, session->parts().runs,
                                 SlowTurnMonitorConfig{.period = deps_.slow_monitor_period,
                                                       .clock = deps_.slow_monitor_clock});
}

base::Task<TeamResult<std::shared_ptr<TeamSession>>> TeamSessionService::running_session(
    std::string user_id, std::string team_id) {
  using Result = TeamResult<std::shared_ptr<TeamSession>>;
  auto loading = load_owned_team(std::move(user_id), team_id);
  auto team = co_await std::move(loading);
  if (!team) co_return Result(std::unexpected(team.error()));
  auto ensuring = ensure_session_inner(team_id, false);
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return Result(std::unexpected(ensured.error()));
  auto session = live_session(team_id);
  if (!session) co_return Result(std::unexpected(TeamError::SessionNotFound(team_id)));
  co_return Result(std::move(session));
}

base::Task<TeamResult<api_types::TeamRunAckResponse>> TeamSessionService::send_message(
    std::string user_id, std::string team_id, UserTeamMessage message) {
  auto resolving = running_session(std::move(user_id), std::move(team_id));
  auto session = co_await std::move(resolving);
  if (!session) co_return std::unexpected(session.error());
  auto sending = (*session)->send_message(std::move(message));
  co_return co_await std::move(sending);
}

base::Task<TeamResult<api_types::TeamRunAckResponse>> TeamSessionService::send_message_to_agent(
    std::string user_id, std::string team_id, std::string slot_id, UserTeamMessage message) {
  auto resolving = running_session(std::move(user_id), std::move(team_id));
  auto session = co_await std::move(resolving);
  if (!session) co_return std::unexpected(session.error());
  auto sending = (*session)->send_message_to_agent(std::move(slot_id), std::move(message));
  co_return co_await std::move(sending);
}

base::Task<TeamResult<void>> TeamSessionService::cancel_run(
    std::string user_id, std::string team_id, std::string team_run_id,
    std::optional<std::string> target_slot_id, std::optional<std::string> reason) {
  auto resolving = running_session(std::move(user_id), std::move(team_id));
  auto session = co_await std::move(resolving);
  if (!session) co_return std::unexpected(session.error());
  auto cancelling =
      (*session)->cancel_run(std::move(team_run_id), std::move(target_slot_id), std::move(reason));
  co_return co_await std::move(cancelling);
}

base::Task<TeamResult<void>> TeamSessionService::cancel_child_turn(
    std::string user_id, std::string team_id, std::string team_run_id, std::string slot_id,
    std::optional<std::string> reason) {
  auto resolving = running_session(std::move(user_id), std::move(team_id));
  auto session = co_await std::move(resolving);
  if (!session) co_return std::unexpected(session.error());
  auto cancelling =
      (*session)->cancel_child_turn(std::move(team_run_id), std::move(slot_id), std::move(reason));
  co_return co_await std::move(cancelling);
}

base::Task<TeamResult<void>> TeamSessionService::pause_slot_work(
    std::string user_id, std::string team_id, std::string team_run_id, std::string slot_id,
    std::optional<std::string> reason) {
  auto resolving = running_session(std::move(user_id), std::move(team_id));
  auto session = co_await std::move(resolving);
  if (!session) co_return std::unexpected(session.error());
  auto pausing =
      (*session)->pause_slot_work(std::move(team_run_id), std::move(slot_id), std::move(reason));
  co_return co_await std::move(pausing);
}

base::Task<TeamResult<void>> TeamSessionService::wake_leader_after_recovery_message(
    std::string team_id, std::string source_slot_id, TeamWakeSource source) {
  auto session = live_session(team_id);
  if (!session) co_return std::unexpected(TeamError::SessionNotFound(team_id));
  auto waking = session->wake_leader_after_recovery_message(std::move(source_slot_id), source);
  co_return co_await std::move(waking);
}

base::Task<TeamResult<void>> TeamSessionService::notify_leader_child_interrupted(
    std::string team_id, std::string slot_id, std::optional<std::string> notice) {
  auto session = live_session(team_id);
  if (!session) co_return std::unexpected(TeamError::SessionNotFound(team_id));
  auto telling = session->notify_leader_child_interrupted(std::move(slot_id), std::move(notice));
  co_return co_await std::move(telling);
}

}  // namespace quroui::team
