// The agent catalogue held in memory: one `AgentMetadata` entry per row of
// the agent_metadata table, with the row's JSON columns decoded, the
// catalogue the agent reported in its last handshake, and whether it can be
// launched here.
//
//   auto registry = AgentRegistry::make(executor, repository);
//   if (auto loaded = co_await registry->hydrate(); !loaded) ...   // start-up stops
//   auto claude = co_await registry->find_builtin_by_backend("claude");
//   registry->catalog_sender().send_partial(id, partial);          // from a running agent
//
// The table is the source of truth: a rebuild (`hydrate`) replaces the whole
// map with what the table holds, and the catalogue consumer writes each
// handshake report to the table before it updates the one entry in memory.
// Every entry handed out is a copy; nothing outside holds a reference into
// the map.
//
// Log lines use the target "quroui_ai_agent::registry".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/rw_lock.h"
#include "base/task.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/registry/availability.h"
#include "quroui_ai_agent/registry/catalog_sender.h"
#include "quroui_api_types/agent_metadata.h"
#include "quroui_db/models/agent_metadata.h"

namespace quroui::db {
class IAgentMetadataRepository;
}

namespace quroui::ai_agent {

// A decoded row and, when it cannot be launched, the reason.
struct DecodedAgentRow {
  api_types::AgentMetadata entry;
  std::optional<UnavailableReason> reason;
};

// One row as a catalogue entry, or nothing for a row whose agent_type or
// agent_source is not a known wire name (left out without a log line).
// JSON columns are read leniently: one that does not parse takes its
// default (NULL's value) and logs one WARN naming it, "agent_metadata:
// failed to decode JSON column" for the typed columns (agent_source_info,
// args, env, native_skills_dirs, behavior_policy) and "agent_metadata:
// failed to parse JSON" for the free-form ones (the six handshake columns,
// name_i18n, description_i18n), each with `field` and `error`. A `qurors`
// row is shown as the retired "Legacy Runtime", disabled. Availability is
// probed (apply_availability) but not logged.
std::optional<DecodedAgentRow> decode_agent_row(const db::models::AgentMetadataRow& row);

// The catalogue's order: sort_order ascending, then name in byte order (so
// "Zed" comes before "alpha").
bool listed_before(const api_types::AgentMetadata& a, const api_types::AgentMetadata& b);

// An entry with the reason it is unavailable (none when it is available).
struct AgentAvailability {
  api_types::AgentMetadata entry;
  std::optional<UnavailableReason> reason;
};

class AgentRegistry : public std::enable_shared_from_this<AgentRegistry> {
 public:
  // An empty registry over `repository`, with its catalogue queue (256
  // reports) and the consumer of that queue started on `executor`. Reads
  // nothing yet.
  static std::shared_ptr<AgentRegistry> make(
      const boost::asio::any_io_executor& executor,
      std::shared_ptr<db::IAgentMetadataRepository> repository);

  AgentRegistry(const AgentRegistry&) = delete;
  AgentRegistry& operator=(const AgentRegistry&) = delete;

  // Replaces the whole map with the table's rows (once the process PATH
  // repair is done: read, decoded and probed under the write lock, so that
  // concurrent hydrates swap in their reads in the order they made them;
  // one line per entry and the summary "AgentRegistry hydrated" logged). A
  // failed read is Internal "load agent_metadata: {db error}" and keeps the
  // old map.
  base::Task<std::expected<void, AgentError>> hydrate();

  // The start-up's hydrate, which waits neither for the login shell nor for
  // the probe: the table is read now (a failed read fails the call as in
  // `hydrate`), the probe and the swap follow on their own once the PATH is
  // repaired. The write lock is
  // held from before the read until the swap, so whoever reads the
  // catalogue meanwhile waits for the probed one instead of seeing an empty
  // or half-probed map.
  base::Task<std::expected<void, AgentError>> hydrate_at_startup();

  // Returns once no hydrate is pending (its probe done and swapped in). For
  // the shutdown: the pending half must not outlive the services it logs
  // through.
  base::Task<void> wait_until_hydrated();

  // hydrate(), then refresh_availability() when it succeeded.
  base::Task<std::expected<void, AgentError>> invalidate_and_rehydrate();

  // A copy of the entry with exactly this id.
  base::Task<std::optional<api_types::AgentMetadata>> get(std::string id);

  // Copies of every entry by sort_order, then name in byte order.
  base::Task<std::vector<api_types::AgentMetadata>> list_all();

  // A copy of a builtin entry whose backend is exactly `backend` (which one,
  // when several are, is not defined).
  base::Task<std::optional<api_types::AgentMetadata>> find_builtin_by_backend(std::string backend);

  // A sender on the registry's catalogue queue.
  CatalogSender catalog_sender() const { return sender_; }

  // Probes every entry again under the write lock (once the PATH is
  // repaired), updating only `available` and the resolved command; logs
  // each entry and the summary "AgentRegistry refresh_availability
  // complete".
  base::Task<void> refresh_availability();

  // Every entry with the reason it is unavailable, from a fresh probe (none
  // for an available entry, or one that now probes fine), ordered as
  // list_all. For the doctor report.
  base::Task<std::vector<AgentAvailability>> availability_snapshot();

  // For the catalogue consumer. The repository the registry reads.
  db::IAgentMetadataRepository& repository() const { return *repository_; }
  // The config_options stored in the handshake of entry `id`, if any.
  base::Task<std::optional<base::Json>> stored_config_options(std::string id);
  // Puts `entry` under its id, replacing what was there.
  base::Task<void> replace_entry(api_types::AgentMetadata entry);

 private:
  AgentRegistry(std::shared_ptr<db::IAgentMetadataRepository> repository, CatalogSender sender);

  base::Task<std::expected<std::vector<db::models::AgentMetadataRow>, AgentError>> read_rows();

  const std::shared_ptr<db::IAgentMetadataRepository> repository_;
  const CatalogSender sender_;
  base::AsyncRwLock<AgentEntryMap> entries_;
};

}  // namespace quroui::ai_agent
