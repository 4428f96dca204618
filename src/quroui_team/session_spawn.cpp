// The lead's run-time spawn of a teammate. Everything a later step could
// not undo cheaply is checked first; the welcome wake is taken only after
// every check, so a refusal leaves nothing behind, and once taken it ends
// in exactly one commit or abort. Starting the agent is slow, so the tool
// call returns after the commit and a detached task attaches the agent.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_api_types/agent_metadata.h"
#include "quroui_common/constants.h"
#include "quroui_common/id.h"
#include "quroui_team/prompts.h"
#include "quroui_team/service.h"
#include "quroui_team/session.h"

namespace quroui::team {
namespace {
namespace team_spawn_impl {

constexpr std::string_view kSpawnTarget = "quroui_team::session";
constexpr std::string_view kSpawnWelcome =
    "You have been spawned as a teammate. Read your mailbox and wait for instructions.";

bool spawn_backend_is_builtin(std::string_view backend) {
  return std::ranges::find(kBuiltinTeamBackends, backend) != std::end(kBuiltinTeamBackends);
}

std::optional<base::Json> spawn_parse_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = base::parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

// A catalogue row lets its backend join a team when its policy says so or
// it speaks MCP.
bool spawn_row_allows_team(const db::models::AgentMetadataRow& row) {
  if (row.behavior_policy) {
    auto policy = base::read_json<api_types::BehaviorPolicy>(*row.behavior_policy);
    if (policy && policy->supports_team) return true;
  }
  return common::has_mcp_capability(spawn_parse_column(row.agent_capabilities));
}

// The backend's default model from its `available_models` column: a
// non-empty "current_model_id", else the "id" of the first listed model.
std::optional<std::string> spawn_default_model(const db::models::AgentMetadataRow& row) {
  const std::optional<base::Json> models = spawn_parse_column(row.available_models);
  if (!models) return std::nullopt;
  if (const std::string* current = base::string_member(*models, "current_model_id");
      current && !current->empty()) {
    return *current;
  }
  const base::Json* list = nullptr;
  if (models->is_array()) {
    list = &*models;
  } else if (models->is_object() && models->contains("available_models") &&
             (*models)["available_models"].is_array()) {
    list = &(*models)["available_models"];
  }
  if (!list || list->empty()) return std::nullopt;
  if (const std::string* id = base::string_member(list->front(), "id")) return *id;
  return std::nullopt;
}

// The refusal of a backend that cannot join a team, with what can: the
// fixed backends and the built-in rows' backends that pass the same check,
// then the other agents that may be spawned by their `custom_agent_id`. A
// catalogue that cannot be read leaves only the fixed backends to name.
base::Task<TeamError> spawn_backend_refusal(
    std::string backend, std::shared_ptr<db::IAgentMetadataRepository> catalogue) {
  std::vector<std::string> backends(std::begin(kBuiltinTeamBackends),
                                    std::end(kBuiltinTeamBackends));
  std::vector<std::string> agents;
  if (catalogue) {
    auto listing = catalogue->list_all();
    auto rows = co_await std::move(listing);
    if (rows) {
      for (const auto& row : *rows) {
        if (!spawn_row_allows_team(row)) continue;
        if (row.agent_source == "builtin") {
          if (row.backend) backends.push_back(*row.backend);
        } else {
          agents.push_back(fmt::format("{} ({})", row.id, row.name));
        }
      }
    }
  }
  std::ranges::sort(backends);
  backends.erase(std::unique(backends.begin(), backends.end()), backends.end());
  std::string text =
      fmt::format("{}; backends that can join a team: {}", backend, fmt::join(backends, ", "));
  if (!agents.empty()) {
    text += fmt::format("; agents to spawn by custom_agent_id: {}", fmt::join(agents, ", "));
  }
  co_return TeamError::BackendNotAllowed(std::move(text));
}

// What the detached attach owns: copies only, and the strong service
// handle that keeps the service alive until the attach has ended.
struct SpawnAttachJob {
  std::shared_ptr<TeamSessionService> service;
  // The spawning session: a later session of the team gives the slot a
  // loop of its own and must not lose its wakes to this attach.
  std::weak_ptr<TeamSession> session;
  std::string team_id;
  std::string user_id;
  TeamAgent agent;
  api_types::TeamMcpStdioConfig config;
  TeamRunTargetRole role = TeamRunTargetRole::Teammate;
};

base::Task<void> attach_spawned_agent(SpawnAttachJob job) {
  const std::string slot_id = job.agent.slot_id;
  auto attaching = job.service->attach_spawned_agent_runtime(job.user_id, job.agent, job.config);
  auto attached = co_await std::move(attaching);
  if (attached) {
    base::log::info(kSpawnTarget, "spawned agent runtime attached",
                    {{"team_id", job.team_id},
                     {"slot_id", slot_id},
                     {"conversation_id", job.agent.conversation_id},
                     {"outcome", "attached"}});
    job.service->register_event_loop(job.team_id, slot_id);
    job.service->notify_reserved_wake_for_team_work(job.team_id, slot_id, job.role,
                                                    TeamWakeSource::SpawnWelcome);
    co_return;
  }
  const std::string error = attached.error().to_string();
  base::log::warn(kSpawnTarget,
                  "failed to attach spawned agent process; agent is persisted but not yet running",
                  {{"team_id", job.team_id}, {"slot_id", slot_id}, {"error", error}});
  // The lead is told while the welcome wake still holds the run open, so
  // its wake joins this run instead of waiting for the next one.
  auto telling = job.service->notify_leader_spawn_attach_failed(job.team_id, slot_id, error);
  auto told = co_await std::move(telling);
  if (!told) {
    base::log::warn(
        kSpawnTarget, "failed to notify leader about spawned agent attach failure",
        {{"team_id", job.team_id}, {"slot_id", slot_id}, {"error", told.error().to_string()}});
  }
  // Nothing will ever take the slot's wakes in this session: they leave
  // the run, which could otherwise never complete. Its unread rows wait
  // for the next session start, which gives every slot a loop.
  auto session = job.session.lock();
  if (session && session == job.service->live_session(job.team_id)) {
    auto detaching = session->parts().runs->detach_slot(slot_id, error);
    co_await std::move(detaching);
  }
}

}  // namespace team_spawn_impl
}  // namespace

base::Task<TeamResult<TeamAgent>> TeamSession::spawn_agent(std::string caller_slot_id,
                                                           SpawnAgentRequest request) {
  using namespace team_spawn_impl;
  const std::string& team_id = parts_.team_id;

  // Only the lead spawns.
  auto getting_caller = parts_.roster->get_agent(caller_slot_id);
  auto caller = co_await std::move(getting_caller);
  if (!caller) co_return std::unexpected(caller.error());
  if (caller->role != TeammateRole::Lead)
    co_return std::unexpected(TeamError::LeaderOnly("spawn_agent"));

  // A name that is not blank, keeps something when normalised, and
  // is nobody's yet (the lead's own included).
  const std::string name(base::trim_unicode(request.name));
  if (name.empty())
    co_return std::unexpected(TeamError::InvalidRequest("spawn_agent.name must not be empty"));
  const std::string normal = normalize_name(name);
  if (normal.empty()) {
    co_return std::unexpected(
        TeamError::InvalidRequest("spawn_agent.name is empty after normalization"));
  }
  auto listing = parts_.roster->list_agents();
  const std::vector<TeamAgent> agents = co_await std::move(listing);
  for (const auto& agent : agents) {
    if (normalize_name(agent.name) == normal)
      co_return std::unexpected(TeamError::AgentNameTaken(name));
  }

  // The backend, which must be able to join a team: the one asked for,
  // else that of the agent named by `custom_agent_id`, else the lead's.
  std::shared_ptr<TeamSessionService> service = parts_.service.lock();
  std::shared_ptr<db::IAgentMetadataRepository> catalogue =
      service ? service->catalogue() : nullptr;
  std::string backend = caller->backend;
  std::optional<std::string> given_type;
  if (request.agent_type) {
    const std::string_view given = base::trim_unicode(*request.agent_type);
    if (!given.empty()) given_type = std::string(given);
  }
  // The named agent's own row decides whether it may join and gives its
  // default model: a custom agent's backend ("acp") has no built-in row.
  std::optional<db::models::AgentMetadataRow> named_agent;
  if (given_type) {
    backend = *given_type;
  } else if (request.custom_agent_id && !request.custom_agent_id->empty()) {
    if (!catalogue) {
      co_return std::unexpected(TeamError::InvalidRequest(
          "spawn_agent.custom_agent_id cannot be looked up without the agent catalogue"));
    }
    auto reading = catalogue->get(*request.custom_agent_id);
    auto row = co_await std::move(reading);
    if (!row) co_return std::unexpected(TeamError::Database(row.error()));
    if (!*row) {
      co_return std::unexpected(TeamError::InvalidRequest(
          fmt::format("spawn_agent.custom_agent_id names no agent: {}", *request.custom_agent_id)));
    }
    named_agent = std::move(**row);
    backend = named_agent->backend.value_or(named_agent->agent_type);
  }
  bool allowed = spawn_backend_is_builtin(backend);
  if (!allowed && named_agent) {
    allowed = spawn_row_allows_team(*named_agent);
  } else if (!allowed && service && catalogue) {
    auto reading = catalogue->find_builtin_by_backend(backend);
    auto row = co_await std::move(reading);
    allowed = row && *row && spawn_row_allows_team(**row);
  }
  if (!allowed) {
    auto refusing = spawn_backend_refusal(backend, catalogue);
    co_return std::unexpected(co_await std::move(refusing));
  }

  // The store, the roster removal and the attach need the service.
  if (!service) {
    co_return std::unexpected(
        TeamError::InvalidRequest("spawn_agent requires a live TeamSessionService"));
  }

  // The model: as asked, else the backend's default, else the lead's.
  // A catalogue failure here only means no default.
  std::string model;
  if (request.model && !request.model->empty()) {
    model = *request.model;
  } else {
    std::optional<std::string> fallback;
    if (named_agent) {
      fallback = spawn_default_model(*named_agent);
    } else if (catalogue) {
      auto reading = catalogue->find_builtin_by_backend(backend);
      auto row = co_await std::move(reading);
      if (row && *row) fallback = spawn_default_model(**row);
    }
    model = fallback.value_or(caller->model);
  }

  // The welcome wake, after every check: from here on the lease ends in
  // a commit or an abort.
  const std::string slot_id = common::generate_id();
  auto acquiring = parts_.runs->acquire_run_scoped_wake(slot_id, TeamRunTargetRole::Teammate,
                                                        TeamWakeSource::SpawnWelcome);
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return std::unexpected(acquired.error());
  if (!acquired->lease)
    co_return std::unexpected(TeamError::InvalidRequest("spawn welcome wake was suppressed"));
  const TeamRunOperationLease lease = *acquired->lease;

  // The slot and its conversation.
  PersistSpawnedAgentRequest storing{.user_id = parts_.user_id,
                                     .team_id = team_id,
                                     .slot_id = slot_id,
                                     .name = name,
                                     .backend = backend,
                                     .model = model,
                                     .custom_agent_id = request.custom_agent_id};
  auto persisting = service->persist_spawned_agent(std::move(storing));
  auto stored = co_await std::move(persisting);
  if (!stored) {
    auto aborting = parts_.runs->abort_operation_lease(lease.lease_id, "spawn_persistence_failed");
    (void)co_await std::move(aborting);
    co_return std::unexpected(stored.error());
  }

  // The roster ("team.agentSpawned").
  auto joining = parts_.roster->add_agent(*stored);
  co_await std::move(joining);

  // The welcome message, from the lead.
  auto writing =
      parts_.roster->mailbox()->write(team_id, slot_id, caller_slot_id, std::string(kSpawnWelcome),
                                      MailboxMessageType::Message, std::nullopt);
  auto welcome = co_await std::move(writing);
  if (!welcome) {
    auto removing = service->remove_agent(parts_.user_id, team_id, slot_id);
    (void)co_await std::move(removing);
    auto aborting =
        parts_.runs->abort_operation_lease(lease.lease_id, "spawn_welcome_mailbox_write_failed");
    (void)co_await std::move(aborting);
    co_return std::unexpected(welcome.error());
  }

  // The reserved wake becomes the slot's pending wake in this run.
  auto committing = parts_.runs->commit_operation_lease(lease.lease_id, welcome->id);
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(committed.error());

  // The attach runs on its own; nobody waits for it.
  base::log::info(kSpawnTarget, "spawn welcome wake reserved before runtime attach",
                  {{"team_id", team_id},
                   {"slot_id", slot_id},
                   {"target_role", base::wire_name(lease.role)},
                   {"wake_source", base::wire_name(lease.wake_source)}});
  SpawnAttachJob job{.service = service,
                     .session = weak_from_this(),
                     .team_id = team_id,
                     .user_id = parts_.user_id,
                     .agent = *stored,
                     .config = mcp_stdio_config(slot_id),
                     .role = lease.role};
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, attach_spawned_agent(std::move(job)), boost::asio::detached);

  co_return std::move(*stored);
}

base::Task<TeamResult<void>> TeamSession::notify_leader_spawn_attach_failed(std::string slot_id,
                                                                            std::string error) {
  auto finding = parts_.roster->find_lead_slot_id();
  const std::optional<std::string> lead = co_await std::move(finding);
  if (!lead) co_return std::unexpected(TeamError::AgentNotFound("lead"));
  auto writing = parts_.roster->mailbox()->write(
      parts_.team_id, *lead, slot_id,
      fmt::format("Spawned teammate {} failed to attach its runtime. Error: {}", slot_id, error),
      MailboxMessageType::Message, std::nullopt);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  auto waking = wake_leader_after_recovery_message(slot_id, TeamWakeSource::SpawnAttachFailure);
  co_return co_await std::move(waking);
}

}  // namespace quroui::team
