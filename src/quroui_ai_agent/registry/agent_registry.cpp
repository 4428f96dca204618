#include "quroui_ai_agent/registry/agent_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "quroui_ai_agent/registry/catalog_sync.h"
#include "quroui_common/constants.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_runtime/shell_env.h"

namespace quroui::ai_agent {
namespace registry_decode {

constexpr std::string_view kRegistryTarget = "quroui_ai_agent::registry";
constexpr std::string_view kLegacyRuntimeName = "Legacy Runtime";

// A typed JSON column: NULL gives `fallback` quietly, text that does not
// read as T gives it with one warning naming the column.
template <class T>
T decode_json_field(const std::optional<std::string>& column, std::string_view field, T fallback) {
  if (!column) return fallback;
  auto value = base::read_json<T>(*column);
  if (value) return std::move(*value);
  base::log::warn(kRegistryTarget, "agent_metadata: failed to decode JSON column",
                  {{"field", field}, {"error", value.error().message}});
  return fallback;
}

// A free-form JSON column: absent for NULL and, with one warning, for text
// that is not JSON.
std::optional<base::Json> parse_json_field(const std::optional<std::string>& column,
                                           std::string_view field) {
  if (!column) return std::nullopt;
  auto parsed = base::parse_json(*column);
  if (parsed) return std::move(parsed->value);
  base::log::warn(kRegistryTarget, "agent_metadata: failed to parse JSON",
                  {{"field", field}, {"error", parsed.error().message}});
  return std::nullopt;
}

}  // namespace registry_decode

std::optional<DecodedAgentRow> decode_agent_row(const db::models::AgentMetadataRow& row) {
  namespace rd = registry_decode;
  auto agent_type = base::from_wire_name<common::AgentType>(row.agent_type);
  if (!agent_type) return std::nullopt;
  auto agent_source = base::from_wire_name<api_types::AgentSource>(row.agent_source);
  if (!agent_source) return std::nullopt;

  DecodedAgentRow out;
  api_types::AgentMetadata& e = out.entry;
  e.agent_type = *agent_type;
  e.agent_source = *agent_source;
  e.agent_source_info = rd::decode_json_field(row.agent_source_info, "agent_source_info",
                                              api_types::AgentSourceInfo{});
  e.args = rd::decode_json_field(row.args, "args", std::vector<std::string>{});
  e.env = rd::decode_json_field(row.env, "env", std::vector<api_types::AgentEnvEntry>{});
  e.native_skills_dirs = rd::decode_json_field(row.native_skills_dirs, "native_skills_dirs",
                                               std::optional<std::vector<std::string>>{});
  // A stored JSON null reads as no policy, which is the all-false one.
  e.behavior_policy = rd::decode_json_field(row.behavior_policy, "behavior_policy",
                                            std::optional<api_types::BehaviorPolicy>{})
                          .value_or(api_types::BehaviorPolicy{});

  auto& hs = e.handshake;
  hs.agent_capabilities = rd::parse_json_field(row.agent_capabilities, "agent_capabilities");
  hs.auth_methods = rd::parse_json_field(row.auth_methods, "auth_methods");
  hs.config_options = rd::parse_json_field(row.config_options, "config_options");
  hs.available_modes = rd::parse_json_field(row.available_modes, "available_modes");
  hs.available_models = rd::parse_json_field(row.available_models, "available_models");
  hs.available_commands = rd::parse_json_field(row.available_commands, "available_commands");
  e.name_i18n = rd::parse_json_field(row.name_i18n, "name_i18n");
  e.description_i18n = rd::parse_json_field(row.description_i18n, "description_i18n");

  e.team_capable = e.behavior_policy.supports_team ||
                   common::is_team_capable(row.backend.value_or(""), hs.agent_capabilities);

  e.id = row.id;
  e.name = row.name;
  e.icon = row.icon;
  e.description = row.description;
  e.backend = row.backend;
  e.command = row.command;
  e.yolo_id = row.yolo_id;
  e.sort_order = row.sort_order;
  e.enabled = row.enabled;

  // The built-in engine no longer runs conversations of its own; its row
  // stays listed as a retired runtime that cannot be switched on.
  if (e.agent_type == common::AgentType::Qurors) {
    e.name = rd::kLegacyRuntimeName;
    e.name_i18n.reset();
    e.icon.reset();
    e.native_skills_dirs.reset();
    e.enabled = false;
    e.behavior_policy.supports_team = false;
  }

  out.reason = apply_availability(e);
  return out;
}

bool listed_before(const api_types::AgentMetadata& a, const api_types::AgentMetadata& b) {
  if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
  return a.name < b.name;
}

AgentRegistry::AgentRegistry(std::shared_ptr<db::IAgentMetadataRepository> repository,
                             CatalogSender sender)
    : repository_(std::move(repository)), sender_(std::move(sender)) {}

std::shared_ptr<AgentRegistry> AgentRegistry::make(
    const boost::asio::any_io_executor& executor,
    std::shared_ptr<db::IAgentMetadataRepository> repository) {
  auto [sender, receiver] = make_catalog_channel();
  std::shared_ptr<AgentRegistry> registry(
      new AgentRegistry(std::move(repository), std::move(sender)));
  boost::asio::co_spawn(executor,
                        run_catalog_consumer(std::move(receiver), std::weak_ptr(registry)),
                        boost::asio::detached);
  return registry;
}

namespace {

// The rows as catalogue entries, decoded and probed, each logged, then the
// summary.
AgentEntryMap decode_rows(const std::vector<db::models::AgentMetadataRow>& rows) {
  AgentEntryMap fresh;
  fresh.reserve(rows.size());
  for (const auto& row : rows) {
    auto decoded = decode_agent_row(row);
    if (!decoded) continue;
    log_probe_result(decoded->entry, decoded->reason);
    std::string id = decoded->entry.id;
    fresh.insert_or_assign(std::move(id), std::move(decoded->entry));
  }
  log_availability_summary(fresh, "AgentRegistry hydrated");
  return fresh;
}

// The second half of a start-up hydrate, with what it holds. Members go in
// reverse order: the lock is let go before the registry that owns it.
struct PendingHydrate {
  std::shared_ptr<AgentRegistry> registry;
  base::AsyncRwLock<AgentEntryMap>::WriteGuard entries;
  std::vector<db::models::AgentMetadataRow> rows;
};

// Once the PATH is repaired the rows are probed and swapped in, and the
// write lock held since before the read is let go.
base::Task<void> finish_hydrate(std::shared_ptr<PendingHydrate> pending) {
  co_await runtime::process_path_ready();
  AgentEntryMap fresh = decode_rows(pending->rows);
  pending->entries->swap(fresh);
  pending->entries.unlock();
  // The old map goes away here, after the lock is released.
}

}  // namespace

base::Task<std::expected<std::vector<db::models::AgentMetadataRow>, AgentError>>
AgentRegistry::read_rows() {
  auto rows = co_await repository_->list_all();
  if (!rows) {
    co_return std::unexpected(
        AgentError::internal(fmt::format("load agent_metadata: {}", rows.error().message())));
  }
  co_return std::move(*rows);
}

base::Task<std::expected<void, AgentError>> AgentRegistry::hydrate() {
  // The write lock is held from before the read, so hydrates swap in their
  // rows in the order they read them: an older read swapped in after a
  // newer one would drop an agent that was just stored, and its creator
  // would not find it. The wait for the PATH repair comes first: readers
  // keep the old map meanwhile.
  co_await runtime::process_path_ready();
  auto entries = co_await entries_.write();
  auto rows = co_await read_rows();
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  AgentEntryMap fresh = decode_rows(*rows);
  entries->swap(fresh);
  entries.unlock();
  // The old map goes away here, after the lock is released.
  co_return std::expected<void, AgentError>{};
}

base::Task<std::expected<void, AgentError>> AgentRegistry::hydrate_at_startup() {
  auto entries = co_await entries_.write();
  auto rows = co_await read_rows();
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Probing 20-odd commands on PATH takes milliseconds that nothing at
  // start-up needs to wait for: it runs on its own.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto pending = std::make_shared<PendingHydrate>(
      PendingHydrate{shared_from_this(), std::move(entries), std::move(*rows)});
  boost::asio::co_spawn(executor, finish_hydrate(std::move(pending)), boost::asio::detached);
  co_return std::expected<void, AgentError>{};
}

base::Task<void> AgentRegistry::wait_until_hydrated() {
  // A pending hydrate holds the write lock until it is done.
  auto entries = co_await entries_.read();
}

base::Task<std::expected<void, AgentError>> AgentRegistry::invalidate_and_rehydrate() {
  auto loaded = co_await hydrate();
  if (!loaded) co_return loaded;
  co_await refresh_availability();
  co_return loaded;
}

base::Task<std::optional<api_types::AgentMetadata>> AgentRegistry::get(std::string id) {
  auto entries = co_await entries_.read();
  auto it = entries->find(id);
  if (it == entries->end()) co_return std::nullopt;
  co_return it->second;
}

base::Task<std::vector<api_types::AgentMetadata>> AgentRegistry::list_all() {
  std::vector<api_types::AgentMetadata> out;
  {
    auto entries = co_await entries_.read();
    out.reserve(entries->size());
    for (const auto& [id, entry] : *entries) out.push_back(entry);
  }
  std::stable_sort(out.begin(), out.end(), listed_before);
  co_return out;
}

base::Task<std::optional<api_types::AgentMetadata>> AgentRegistry::find_builtin_by_backend(
    std::string backend) {
  auto entries = co_await entries_.read();
  for (const auto& [id, entry] : *entries) {
    if (entry.agent_source == api_types::AgentSource::Builtin && entry.backend == backend) {
      co_return entry;
    }
  }
  co_return std::nullopt;
}

base::Task<std::optional<base::Json>> AgentRegistry::stored_config_options(std::string id) {
  auto entries = co_await entries_.read();
  auto it = entries->find(id);
  if (it == entries->end()) co_return std::nullopt;
  co_return it->second.handshake.config_options;
}

base::Task<void> AgentRegistry::replace_entry(api_types::AgentMetadata entry) {
  auto entries = co_await entries_.write();
  std::string id = entry.id;
  entries->insert_or_assign(std::move(id), std::move(entry));
}

}  // namespace quroui::ai_agent
