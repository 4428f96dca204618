// McpSyncService: the scan behind GET /api/mcp/agent-configs. For every
// adapter in list order that reports itself installed, the servers it
// detects, each marked importable into the catalogue or not.
//
// One service-wide lock serialises whole scans; inside a scan each agent's
// own lock is held while its `is_installed` and `detect_existing` run, and
// released before the next agent's is taken (always in that order), so
// anything else that drives one agent's configuration can take the same
// agent lock and never interleave with a scan of that agent.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async_mutex.h"
#include "base/task.h"
#include "quroui_api_types/mcp.h"
#include "quroui_mcp/adapter.h"

namespace quroui::mcp {

// One agent's lock, owning a reference to its mutex.
class AgentLockGuard {
 public:
  AgentLockGuard(std::shared_ptr<base::AsyncMutex> mutex, base::AsyncMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

 private:
  // Declared first so that the guard lets go before the mutex can go.
  std::shared_ptr<base::AsyncMutex> mutex_;
  base::AsyncMutex::Guard guard_;
};

class McpSyncService {
 public:
  // The repository reaches the application's own adapter (one of
  // `adapters`) directly; the service keeps the list only.
  McpSyncService(std::shared_ptr<db::IMcpServerRepository> repo, AdapterList adapters);

  // Waits for and holds the lock of `source` (created on first use, never
  // removed).
  base::Task<AgentLockGuard> agent_lock(McpSource source) const;

  // Never fails: an agent that is not installed, whose install check fails
  // or whose detection fails (logged at warn, "failed to detect existing
  // MCP servers" with `agent` and `error`) is left out.
  base::Task<std::vector<api_types::DetectedMcpServerResponse>> get_agent_configs() const;

 private:
  struct Shared {
    AdapterList adapters;
    base::AsyncMutex sync_lock;
    std::mutex map_mu;
    std::map<McpSource, std::shared_ptr<base::AsyncMutex>> agent_locks;
  };
  std::shared_ptr<Shared> shared_;
};

// The API form of one detected server: id "detected_{name}", switched off,
// disconnected, no tools, times 0; importable when the agent reports it
// usable or its cleaned status is exactly "Connected", else the cleaned
// status (none without one) is the skip reason.
api_types::DetectedMcpServerEntry detected_to_response(DetectedServer server);

}  // namespace quroui::mcp
