// Custom agents: user-defined ACP agent commands stored as agent_metadata
// rows, the enable switch of every catalogue agent, and the connection test.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/protocol/agent_command_line.h"
#include "quroui_ai_agent/protocol/custom_agent_probe.h"
#include "quroui_ai_agent/runtime_status.h"
#include "quroui_ai_agent/services/agent.h"
#include "quroui_common/id.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_db/repository/agent_usage.h"

namespace quroui::ai_agent {
namespace {

constexpr std::string_view kCustomTarget = "quroui_ai_agent::services::custom";
constexpr std::int64_t kCustomAgentSortOrder = 1500;

template <class T>
using CustomResult = std::expected<T, AgentError>;

CustomResult<void> validate_upsert(const api_types::CustomAgentUpsertRequest& request) {
  if (base::trim_unicode(request.name).empty()) {
    return std::unexpected(AgentError::bad_request("name must not be empty"));
  }
  if (base::trim_unicode(request.command).empty()) {
    return std::unexpected(AgentError::bad_request("command must not be empty"));
  }
  return {};
}

// The compact JSON text of a column value, or Internal "encode <column>: …".
template <class T>
CustomResult<std::string> encode_custom_column(std::string_view column, const T& value) {
  try {
    return base::write_json(value);
  } catch (const std::exception& e) {
    return std::unexpected(AgentError::internal(fmt::format("encode {}: {}", column, e.what())));
  }
}

AgentError custom_repo_error(std::string_view operation, const db::DbError& error) {
  return AgentError::internal(fmt::format("repo.{}: {}", operation, error.message()));
}

AgentError agent_not_found(const std::string& id) {
  return AgentError::not_found(fmt::format("Agent '{}' not found", id));
}

// "Agent 'X' was deleted; still set to use it, and asking for another
// agent from now on: conversation "C"; member "M" of team "T"; scheduled
// job "J"." A conversation without a name is named by its id.
std::string deleted_agent_notice(const std::string& name, const db::AgentUsers& users) {
  std::vector<std::string> named;
  for (const auto& c : users.conversations) {
    named.push_back(c.name.empty() ? fmt::format("conversation {}", c.id)
                                   : fmt::format("conversation \"{}\"", c.name));
  }
  for (const auto& m : users.team_members) {
    named.push_back(fmt::format("member \"{}\" of team \"{}\"", m.member_name, m.team_name));
  }
  for (const auto& j : users.jobs) named.push_back(fmt::format("scheduled job \"{}\"", j.name));
  return fmt::format(
      "Agent '{}' was deleted; still set to use it, and asking for another agent from now on: {}.",
      name, fmt::join(named, "; "));
}

// The stored row of a custom agent that may be edited or deleted.
base::Task<CustomResult<db::models::AgentMetadataRow>> custom_row(
    db::IAgentMetadataRepository& repo, std::string id, std::string_view forbidden) {
  auto looking = repo.get(id);
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(custom_repo_error("get", found.error()));
  if (!*found) co_return std::unexpected(agent_not_found(id));
  if ((*found)->agent_source != "custom") {
    co_return std::unexpected(AgentError::forbidden(std::string(forbidden)));
  }
  co_return std::move(**found);
}

// The program of a command as the agent is started with it; the first word
// of one that cannot be read (the probe has refused it by then).
std::string command_program(const std::string& command) {
  auto line = agent_command_line(command);
  return line ? std::move(line->program) : std::string(first_token(command));
}

// Reloads the catalogue after a write whose success does not hang on it.
base::Task<void> rehydrate_or_warn(AgentRegistry& registry, const std::string& id,
                                   std::string_view message) {
  auto reloading = registry.invalidate_and_rehydrate();
  auto reloaded = co_await std::move(reloading);
  if (!reloaded) {
    base::log::warn(kCustomTarget, message,
                    {{"agent_id", id}, {"error", reloaded.error().to_string()}});
  }
}

// The catalogue's record of `id` after a write to its row.
base::Task<CustomResult<api_types::AgentMetadata>> catalogued(AgentRegistry& registry,
                                                              std::string id,
                                                              std::string_view write) {
  auto reading = registry.get(id);
  auto entry = co_await std::move(reading);
  if (!entry) {
    co_return std::unexpected(
        AgentError::internal(fmt::format("Agent '{}' not visible after {}", id, write)));
  }
  co_return std::move(*entry);
}

}  // namespace

base::Task<CustomResult<void>> AgentService::probe_or_reject(
    const api_types::CustomAgentUpsertRequest& request) const {
  std::map<std::string, std::string> env;
  for (const auto& entry : request.env) env.insert_or_assign(entry.name, entry.value);
  auto probing = ai_agent::try_connect_custom_agent({}, request.command, request.args, data_dir_,
                                                    std::move(env));
  auto outcome = co_await std::move(probing);
  if (auto* cli = std::get_if<api_types::TryConnectFailCli>(&outcome)) {
    co_return std::unexpected(
        AgentError::bad_request(fmt::format("cli_not_found: {}", cli->error)));
  }
  if (auto* acp = std::get_if<api_types::TryConnectFailAcp>(&outcome)) {
    co_return std::unexpected(
        AgentError::bad_request(fmt::format("acp_init_failed: {}", acp->error)));
  }
  co_return CustomResult<void>{};
}

base::Task<CustomResult<api_types::AgentMetadata>> AgentService::upsert_custom_row(
    std::string id, const api_types::CustomAgentUpsertRequest& request, bool enabled) const {
  auto args = encode_custom_column("args", request.args);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto env = encode_custom_column("env", request.env);
  if (!env) co_return std::unexpected(std::move(env.error()));
  const auto& advanced = request.advanced;
  std::optional<std::string> skills_dirs;
  if (advanced && advanced->native_skills_dirs) {
    auto encoded = encode_custom_column("native_skills_dirs", *advanced->native_skills_dirs);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    skills_dirs = std::move(*encoded);
  }
  std::optional<std::string> policy;
  if (advanced && advanced->behavior_policy) {
    auto encoded = encode_custom_column("behavior_policy", *advanced->behavior_policy);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    policy = std::move(*encoded);
  }
  const api_types::AgentSourceInfo source_info{
      .binary_name = command_program(request.command),
      .bridge_binary = std::nullopt,
      .hub_package_id = std::nullopt,
      .version = std::nullopt};

  db::AgentMetadataRowInput row;
  row.id = id;
  row.icon = request.icon;
  row.name = std::string(base::trim_unicode(request.name));
  if (advanced) row.description = advanced->description;
  row.agent_type = "acp";
  row.agent_source = "custom";
  row.agent_source_info = base::write_json(source_info);
  row.enabled = enabled;
  row.command = std::string(base::trim_unicode(request.command));
  row.args = std::move(*args);
  row.env = std::move(*env);
  row.native_skills_dirs = std::move(skills_dirs);
  row.behavior_policy = std::move(policy);
  if (advanced) row.yolo_id = advanced->yolo_id;
  row.sort_order = kCustomAgentSortOrder;

  auto writing = registry_->repository().upsert(std::move(row));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(custom_repo_error("upsert", written.error()));

  auto reloading = registry_->invalidate_and_rehydrate();
  auto reloaded = co_await std::move(reloading);
  if (!reloaded) {
    co_return std::unexpected(
        AgentError::internal(fmt::format("registry rehydrate: {}", reloaded.error().to_string())));
  }
  auto reading = catalogued(*registry_, std::move(id), "upsert");
  auto entry = co_await std::move(reading);
  co_return entry;
}

base::Task<CustomResult<api_types::AgentMetadata>> AgentService::create_custom_agent(
    api_types::CustomAgentUpsertRequest request) const {
  if (auto valid = validate_upsert(request); !valid) co_return std::unexpected(valid.error());
  auto probing = probe_or_reject(request);
  if (auto probed = co_await std::move(probing); !probed) {
    co_return std::unexpected(std::move(probed.error()));
  }
  // A short id drawn twice would overwrite the older agent.
  std::string id;
  for (;;) {
    id = common::generate_short_id();
    auto looking = registry_->repository().get(id);
    auto existing = co_await std::move(looking);
    if (!existing) co_return std::unexpected(custom_repo_error("get", existing.error()));
    if (!*existing) break;
  }
  auto upserting = upsert_custom_row(std::move(id), request, true);
  auto stored = co_await std::move(upserting);
  co_return stored;
}

base::Task<CustomResult<api_types::AgentMetadata>> AgentService::update_custom_agent(
    std::string id, api_types::CustomAgentUpsertRequest request) const {
  if (auto valid = validate_upsert(request); !valid) co_return std::unexpected(valid.error());
  auto looking =
      custom_row(registry_->repository(), id, "Only custom agents can be edited via this endpoint");
  auto row = co_await std::move(looking);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto probing = probe_or_reject(request);
  if (auto probed = co_await std::move(probing); !probed) {
    co_return std::unexpected(std::move(probed.error()));
  }
  auto upserting = upsert_custom_row(std::move(id), request, row->enabled);
  auto stored = co_await std::move(upserting);
  co_return stored;
}

base::Task<CustomResult<CustomAgentDeletion>> AgentService::delete_custom_agent(
    std::string id) const {
  auto looking = custom_row(registry_->repository(), id,
                            "Only custom agents can be deleted via this endpoint");
  auto row = co_await std::move(looking);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto removing = registry_->repository().remove(id);
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(custom_repo_error("delete", removed.error()));
  if (!*removed) co_return std::unexpected(agent_not_found(id));
  auto reloading =
      rehydrate_or_warn(*registry_, id, "registry rehydrate failed after delete_custom_agent");
  co_await std::move(reloading);
  CustomAgentDeletion deletion;
  if (!usage_) co_return deletion;
  // Read after the delete: nothing can start using the agent any more.
  auto finding = usage_->users_of(id);
  auto users = co_await std::move(finding);
  if (!users) {
    base::log::warn(kCustomTarget, "users of a deleted agent could not be read",
                    {{"agent_id", id}, {"error", users.error().message()}});
  } else if (!users->empty()) {
    deletion.notice = deleted_agent_notice(row->name, *users);
  }
  co_return deletion;
}

base::Task<CustomResult<api_types::AgentMetadata>> AgentService::set_agent_enabled(
    std::string id, bool enabled) const {
  auto switching = registry_->repository().set_enabled(id, enabled);
  auto switched = co_await std::move(switching);
  if (!switched) co_return std::unexpected(custom_repo_error("set_enabled", switched.error()));
  if (!*switched) co_return std::unexpected(agent_not_found(id));
  auto reloading =
      rehydrate_or_warn(*registry_, id, "registry rehydrate failed after set_agent_enabled");
  co_await std::move(reloading);
  auto reading = catalogued(*registry_, std::move(id), "enable toggle");
  auto entry = co_await std::move(reading);
  co_return entry;
}

base::Task<CustomResult<api_types::TryConnectCustomAgentResponse>>
AgentService::try_connect_custom_agent(api_types::TryConnectCustomAgentRequest request) const {
  if (base::trim_unicode(request.command).empty()) {
    co_return std::unexpected(AgentError::bad_request("command must not be empty"));
  }
  runtime::node_runtime::NodeRuntimeProgressReporter reporter;
  if (request.runtime_scope_id) {
    reporter = node_runtime_reporter(
        event_bus_, api_types::RuntimeStatusScope{api_types::RuntimeStatusScopeKind::CustomAgent,
                                                  std::move(*request.runtime_scope_id)});
  }
  auto probing = ai_agent::try_connect_custom_agent(std::move(reporter), std::move(request.command),
                                                    std::move(request.acp_args), data_dir_,
                                                    std::move(request.env));
  auto outcome = co_await std::move(probing);
  co_return outcome;
}

}  // namespace quroui::ai_agent
