#include "quroui_mcp/sync_service.h"

#include <fmt/format.h>

#include "base/logging.h"
#include "quroui_mcp/normalize.h"

namespace quroui::mcp {

McpSyncService::McpSyncService(std::shared_ptr<db::IMcpServerRepository>, AdapterList adapters)
    : shared_(std::make_shared<Shared>()) {
  shared_->adapters = std::move(adapters);
}

base::Task<AgentLockGuard> McpSyncService::agent_lock(McpSource source) const {
  std::shared_ptr<base::AsyncMutex> mutex;
  {
    // The map's own lock is never held across the wait below.
    std::lock_guard lock(shared_->map_mu);
    auto& slot = shared_->agent_locks[source];
    if (!slot) slot = std::make_shared<base::AsyncMutex>();
    mutex = slot;
  }
  auto guard = co_await mutex->lock();
  co_return AgentLockGuard(std::move(mutex), std::move(guard));
}

base::Task<std::vector<api_types::DetectedMcpServerResponse>> McpSyncService::get_agent_configs()
    const {
  auto shared = shared_;
  auto scan_guard = co_await shared->sync_lock.lock();
  std::vector<api_types::DetectedMcpServerResponse> answer;
  for (const auto& adapter : shared->adapters) {
    McpSource source = adapter->source();
    auto agent_guard = co_await agent_lock(source);
    auto installed = co_await adapter->is_installed();
    if (!installed || !*installed) continue;
    auto detected = co_await adapter->detect_existing();
    if (!detected) {
      base::log::warn("quroui_mcp::sync_service", "failed to detect existing MCP servers",
                      {{"agent", std::string(source_log_name(source))},
                       {"error", detected.error().to_string()}});
      continue;
    }
    api_types::DetectedMcpServerResponse entry{.source = source, .servers = {}};
    entry.servers.reserve(detected->size());
    for (auto& server : *detected) entry.servers.push_back(detected_to_response(std::move(server)));
    answer.push_back(std::move(entry));
  }
  co_return answer;
}

api_types::DetectedMcpServerEntry detected_to_response(DetectedServer server) {
  std::optional<std::string> cleaned;
  if (server.status) cleaned = clean_status(*server.status);
  bool importable = server.enabled || (cleaned && *cleaned == "Connected");
  if (server.refusal) {
    importable = false;
    cleaned = std::move(server.refusal);
  }
  api_types::DetectedMcpServerEntry entry;
  entry.id = fmt::format("detected_{}", server.name);
  entry.name = std::move(server.name);
  entry.description = std::move(server.note);
  entry.enabled = false;
  entry.transport = std::move(server.transport).api();
  entry.last_test_status = api_types::McpServerStatus::Disconnected;
  // A command line that the import could not split is offered as what it
  // is: not importable, and why.
  if (importable) {
    if (auto split = normalize_transport(entry.transport); !split) {
      importable = false;
      cleaned = split.error().text();
    }
  }
  entry.importable = importable;
  if (!importable) entry.import_skip_reason = std::move(cleaned);
  return entry;
}

}  // namespace quroui::mcp
