#include "quroui_ai_agent/services/agent.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/logging.h"
#include "quroui_ai_agent/protocol/cli_detect.h"
#include "quroui_ai_agent/services/provider_health.h"
#include "quroui_db/repository/provider_repository.h"
#include "quroui_runtime/shell_env.h"

namespace quroui::ai_agent {
namespace {

constexpr std::string_view kAgentServiceTarget = "quroui_ai_agent::services::agent";

}  // namespace

std::shared_ptr<AgentService> AgentService::make(
    std::shared_ptr<AgentRegistry> registry, std::shared_ptr<realtime::EventBroadcaster> event_bus,
    std::shared_ptr<db::IProviderRepository> provider_repo,
    std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key, std::string data_dir,
    std::shared_ptr<db::AgentUsageQuery> usage) {
  return std::shared_ptr<AgentService>(new AgentService(std::move(registry), std::move(event_bus),
                                                        std::move(provider_repo), encryption_key,
                                                        std::move(data_dir), std::move(usage)));
}

AgentService::AgentService(std::shared_ptr<AgentRegistry> registry,
                           std::shared_ptr<realtime::EventBroadcaster> event_bus,
                           std::shared_ptr<db::IProviderRepository> provider_repo,
                           std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key,
                           std::string data_dir, std::shared_ptr<db::AgentUsageQuery> usage)
    : registry_(std::move(registry)),
      event_bus_(std::move(event_bus)),
      provider_repo_(std::move(provider_repo)),
      encryption_key_(encryption_key),
      data_dir_(std::move(data_dir)),
      usage_(std::move(usage)),
      provider_health_(std::make_shared<provider_health::ProviderHealthCheckService>(
          data_dir_, encryption_key_, provider_repo_)) {}

base::Task<std::vector<api_types::AgentMetadata>> AgentService::list_agents() const {
  auto all = co_await registry_->list_all();
  std::vector<api_types::AgentMetadata> listed;
  listed.reserve(all.size());
  for (auto& entry : all) {
    if (entry.agent_type == common::AgentType::Acp) listed.push_back(std::move(entry));
  }
  co_return listed;
}

base::Task<std::vector<api_types::AgentMetadata>> AgentService::refresh_agents() const {
  // The rows are read again, not only probed: another process (or a hand
  // edit of the database) may have changed them since the last rebuild.
  // A catalogue that cannot be read keeps the entries it had, probed anew.
  auto reloading = registry_->invalidate_and_rehydrate();
  if (auto reloaded = co_await std::move(reloading); !reloaded) {
    base::log::warn(kAgentServiceTarget, "registry rehydrate failed on refresh",
                    {{"error", reloaded.error().to_string()}});
    co_await registry_->refresh_availability();
  }
  auto listed = co_await list_agents();
  co_return listed;
}

base::Task<api_types::AcpHealthCheckResponse> AgentService::acp_health_check(
    std::string backend) const {
  co_await quroui::runtime::process_path_ready();
  const auto start = std::chrono::steady_clock::now();
  auto entry = co_await registry_->find_builtin_by_backend(backend);
  if (!entry) {
    co_return api_types::AcpHealthCheckResponse{
        .available = false,
        .latency = std::nullopt,
        .error = fmt::format("No agent_metadata row for backend '{}'", backend)};
  }
  const bool found = probe_command(*entry).has_value();
  const auto latency =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  if (!found) {
    co_return api_types::AcpHealthCheckResponse{
        .available = false,
        .latency = latency,
        .error = fmt::format("Spawn command for backend '{}' not found in PATH", backend)};
  }
  co_return api_types::AcpHealthCheckResponse{
      .available = true, .latency = latency, .error = std::nullopt};
}

base::Task<std::expected<api_types::ProviderHealthCheckResponse, AgentError>>
AgentService::provider_health_check(api_types::ProviderHealthCheckRequest request) const {
  auto checking =
      provider_health_->health_check(std::move(request.provider_id), std::move(request.model));
  auto checked = co_await std::move(checking);
  co_return checked;
}

}  // namespace quroui::ai_agent
