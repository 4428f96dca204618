// The service behind the /api/agents routes: the catalogue as the UI sees
// it, a re-probe of availability, a quick health check of one builtin
// backend, and the agents users define by a command line (custom agents:
// rows of agent_metadata with source "custom" and type "acp"). Built once at start-up after the
// agent registry and shared by the router state for the life of the process; it has no mutable
// state of its own and takes no lock beyond the registry's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/registry/agent_registry.h"
#include "quroui_api_types/acp_session.h"
#include "quroui_api_types/agent_metadata.h"
#include "quroui_api_types/provider_health.h"
#include "quroui_common/crypto.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::db {
class AgentUsageQuery;
class IProviderRepository;
}

namespace quroui::ai_agent {

namespace provider_health {
class ProviderHealthCheckService;
}

// A custom agent deleted: `deleted` is always true; `notice` names what
// still runs the agent (conversations, team members, scheduled jobs),
// absent when nothing does or when that could not be read.
struct CustomAgentDeletion {
  bool deleted = true;
  std::optional<std::string> notice;
};

class AgentService {
 public:
  // Cannot fail. The event bus carries the progress of connection tests,
  // the provider repository and key serve the provider health check, and
  // the data directory is handed to the connection probe. `usage` finds
  // what still names a deleted agent; without it a deletion names nothing.
  static std::shared_ptr<AgentService> make(
      std::shared_ptr<AgentRegistry> registry,
      std::shared_ptr<realtime::EventBroadcaster> event_bus,
      std::shared_ptr<db::IProviderRepository> provider_repo,
      std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key, std::string data_dir,
      std::shared_ptr<db::AgentUsageQuery> usage = nullptr);

  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  // The ACP entries of the catalogue in its order (sort_order, then name in
  // byte order), disabled and unavailable ones included; entries of every
  // other agent type are never listed.
  base::Task<std::vector<api_types::AgentMetadata>> list_agents() const;

  // Reads the catalogue's rows again and probes availability (a catalogue
  // that cannot be read keeps its entries, probed anew, with a warning
  // "registry rehydrate failed on refresh"), then lists as list_agents.
  base::Task<std::vector<api_types::AgentMetadata>> refresh_agents() const;

  // Whether the command of the builtin entry for `backend` is on PATH, with
  // the lookup's latency in whole milliseconds. Every outcome is an answer:
  // no builtin entry gives `error` "No agent_metadata row for backend
  // '{backend}'" (no latency), a command not found gives "Spawn command for
  // backend '{backend}' not found in PATH" with the latency. `enabled` and
  // the managed tools play no part, and the catalogue is left unchanged.
  base::Task<api_types::AcpHealthCheckResponse> acp_health_check(std::string backend) const;

  // Custom agents. Every write to agent_metadata below is followed, before
  // the answer, by a full reload of the registry, and the agents returned
  // are the registry's records read after it. Failures, as AgentError:
  //   BadRequest "name must not be empty", "command must not be empty"
  //     (both after trimming Unicode white space), "cli_not_found: <probe
  //     text>", "acp_init_failed: <probe text>";
  //   NotFound "Agent '<id>' not found";
  //   Forbidden "Only custom agents can be edited via this endpoint",
  //     "Only custom agents can be deleted via this endpoint";
  //   Internal "repo.get: …", "repo.upsert: …", "repo.delete: …",
  //     "repo.set_enabled: …", "encode args: …" (and env,
  //     native_skills_dirs, behavior_policy), "registry rehydrate: …" (the
  //     row stays written), "Agent '<id>' not visible after upsert",
  //     "Agent '<id>' not visible after enable toggle".

  // Validates the request, probes its command (it must be found and
  // complete the ACP initialize handshake before anything is stored), then
  // stores it enabled under a new 8-hex id that names no existing row: the
  // name and command trimmed, `agent_source_info` {"binary_name": first
  // word of the command}, sort order 1500, the handshake columns NULL.
  base::Task<std::expected<api_types::AgentMetadata, AgentError>> create_custom_agent(
      api_types::CustomAgentUpsertRequest request) const;

  // Replaces every column of custom agent `id` as create does, keeping its
  // `enabled` and `created_at`; the handshake columns are cleared until the
  // agent's next handshake. The request is validated before the row is
  // looked up; the probe runs after the source check.
  base::Task<std::expected<api_types::AgentMetadata, AgentError>> update_custom_agent(
      std::string id, api_types::CustomAgentUpsertRequest request) const;

  // Deletes custom agent `id`, also while conversations, team members or
  // jobs still run it: those then say that their agent was deleted and ask
  // for another, and the answer's notice names them ("Agent 'X' was
  // deleted; still set to use it: …"). A failed reload afterwards is only
  // logged (WARN "registry rehydrate failed after delete_custom_agent"),
  // as is a failed look-up of the users (no notice then).
  base::Task<std::expected<CustomAgentDeletion, AgentError>> delete_custom_agent(
      std::string id) const;

  // Switches any catalogue agent (builtin, extension or custom) on or off
  // and returns its record after the change. A failed reload is only
  // logged (WARN "registry rehydrate failed after set_agent_enabled").
  base::Task<std::expected<api_types::AgentMetadata, AgentError>> set_agent_enabled(
      std::string id, bool enabled) const;

  // Probes a candidate command without storing anything: a command that is
  // not found or fails the handshake is a successful answer (fail_cli,
  // fail_acp). Only a blank command fails. With `runtime_scope_id` the Node
  // runtime preparation is published as runtime.statusChanged events of
  // scope {kind "custom_agent", id}; without it nothing is published.
  base::Task<std::expected<api_types::TryConnectCustomAgentResponse, AgentError>>
  try_connect_custom_agent(api_types::TryConnectCustomAgentRequest request) const;

  // Probes a stored provider with one tiny engine turn (see
  // ProviderHealthCheckService::health_check): `provider_id` and `model` of
  // the request are passed on.
  base::Task<std::expected<api_types::ProviderHealthCheckResponse, AgentError>>
  provider_health_check(api_types::ProviderHealthCheckRequest request) const;

  const std::shared_ptr<AgentRegistry>& registry() const { return registry_; }
  const std::string& data_dir() const { return data_dir_; }

 private:
  AgentService(std::shared_ptr<AgentRegistry> registry,
               std::shared_ptr<realtime::EventBroadcaster> event_bus,
               std::shared_ptr<db::IProviderRepository> provider_repo,
               std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key,
               std::string data_dir, std::shared_ptr<db::AgentUsageQuery> usage);

  // Probes the request's command, untrimmed, with its env entries (a later
  // name wins) and no progress reporter; a failed probe is BadRequest
  // "cli_not_found: …" or "acp_init_failed: …".
  base::Task<std::expected<void, AgentError>> probe_or_reject(
      const api_types::CustomAgentUpsertRequest& request) const;

  // Writes every column of custom row `id` from `request`, reloads the
  // registry and returns the row's record from it.
  base::Task<std::expected<api_types::AgentMetadata, AgentError>> upsert_custom_row(
      std::string id, const api_types::CustomAgentUpsertRequest& request, bool enabled) const;

  const std::shared_ptr<AgentRegistry> registry_;
  const std::shared_ptr<realtime::EventBroadcaster> event_bus_;
  const std::shared_ptr<db::IProviderRepository> provider_repo_;
  const std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key_;
  const std::string data_dir_;
  const std::shared_ptr<db::AgentUsageQuery> usage_;
  const std::shared_ptr<const provider_health::ProviderHealthCheckService> provider_health_;
};

}  // namespace quroui::ai_agent
