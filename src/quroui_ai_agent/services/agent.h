// The service behind the /api/agents routes: the catalogue as the UI sees
// it, a re-probe of availability and a quick health check of one builtin
// backend. Built once at start-up after the agent registry and shared by the
// router state for the life of the process; it has no mutable state of its
// own and takes no lock beyond the registry's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_ai_agent/registry/agent_registry.h"
#include "quroui_api_types/acp_session.h"
#include "quroui_api_types/agent_metadata.h"
#include "quroui_common/crypto.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::db {
class IProviderRepository;
}

namespace quroui::ai_agent {

class AgentService {
 public:
  // Cannot fail. The event bus carries the progress of connection tests,
  // the provider repository and key serve the provider health check, and
  // the data directory is handed to the connection probe.
  static std::shared_ptr<AgentService> make(
      std::shared_ptr<AgentRegistry> registry,
      std::shared_ptr<realtime::EventBroadcaster> event_bus,
      std::shared_ptr<db::IProviderRepository> provider_repo,
      std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key,
      std::string data_dir);

  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  // The ACP entries of the catalogue in its order (sort_order, then name in
  // byte order), disabled and unavailable ones included; entries of every
  // other agent type are never listed.
  base::Task<std::vector<api_types::AgentMetadata>> list_agents() const;

  // Probes availability again, then lists as list_agents.
  base::Task<std::vector<api_types::AgentMetadata>> refresh_agents() const;

  // Whether the command of the builtin entry for `backend` is on PATH, with
  // the lookup's latency in whole milliseconds. Every outcome is an answer:
  // no builtin entry gives `error` "No agent_metadata row for backend
  // '{backend}'" (no latency), a command not found gives "Spawn command for
  // backend '{backend}' not found in PATH" with the latency. `enabled` and
  // the managed tools play no part, and the catalogue is left unchanged.
  base::Task<api_types::AcpHealthCheckResponse> acp_health_check(std::string backend) const;

  const std::shared_ptr<AgentRegistry>& registry() const { return registry_; }
  const std::string& data_dir() const { return data_dir_; }

 private:
  AgentService(std::shared_ptr<AgentRegistry> registry,
               std::shared_ptr<realtime::EventBroadcaster> event_bus,
               std::shared_ptr<db::IProviderRepository> provider_repo,
               std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key,
               std::string data_dir);

  const std::shared_ptr<AgentRegistry> registry_;
  const std::shared_ptr<realtime::EventBroadcaster> event_bus_;
  const std::shared_ptr<db::IProviderRepository> provider_repo_;
  const std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key_;
  const std::string data_dir_;
};

}  // namespace quroui::ai_agent
