// The agent adapters: one per agent tool, each reading (and able to edit)
// the MCP servers that tool keeps in its own configuration. The sync service
// (sync_service.h) scans them for GET /api/mcp/agent-configs; no route calls
// install_server or remove_server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_common/enums.h"
#include "quroui_db/repository/mcp_server_repository.h"
#include "quroui_mcp/error.h"
#include "quroui_mcp/types.h"

namespace quroui::mcp {

using common::McpSource;

// The name of a source in log fields: "Claude", "CodeBuddy", "OpenCode"...
std::string_view source_log_name(McpSource source);

// One MCP server found in an agent's configuration.
struct DetectedServer {
  std::string name;
  // What the agent says about a server that is not plainly usable (a
  // failure text, "Disabled"); none for a usable one.
  std::optional<std::string> status;
  McpServerTransport transport;
  // The agent reports it usable (enabled, or connected).
  bool enabled = false;
  // What the listing should tell about a usable server the agent itself
  // does not start where it was asked (shown as the entry's description).
  std::optional<std::string> note;
  // Why the entry cannot be imported as its agent starts it, whatever the
  // agent reports (a reference nothing resolves).
  std::optional<std::string> refusal;

  friend bool operator==(const DetectedServer&, const DetectedServer&) = default;
};

// Shared by pointer; every operation but `source` may run programs or touch
// files, so the callers (the sync service) run one agent's operations one at
// a time.
class McpAgentAdapter {
 public:
  virtual ~McpAgentAdapter() = default;

  virtual McpSource source() const = 0;
  // Never fails in the shipped adapters; a failure leaves the agent out.
  virtual base::Task<McpResult<bool>> is_installed() const = 0;
  // In the agent's own order.
  virtual base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const = 0;
  virtual base::Task<McpResult<void>> install_server(std::string name,
                                                     McpServerTransport transport) const = 0;
  virtual base::Task<McpResult<void>> remove_server(std::string name) const = 0;
};

using AdapterList = std::vector<std::shared_ptr<const McpAgentAdapter>>;

// The application's own catalogue as an agent: always installed; detection
// lists the live entries oldest first, each enabled whatever its own flag;
// install and remove change nothing (the catalogue has routes of its own).
class QurouiAdapter final : public McpAgentAdapter {
 public:
  explicit QurouiAdapter(std::shared_ptr<db::IMcpServerRepository> repo) : repo_(std::move(repo)) {}

  McpSource source() const override { return McpSource::Quroui; }
  base::Task<McpResult<bool>> is_installed() const override;
  base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  base::Task<McpResult<void>> install_server(std::string name,
                                             McpServerTransport transport) const override;
  base::Task<McpResult<void>> remove_server(std::string name) const override;

 private:
  std::shared_ptr<db::IMcpServerRepository> repo_;
};

// The status text with white space trimmed, then every leading blank, "!",
// "*", "-", ":", "[", "]", check mark (U+2713, U+2714), cross (U+2717,
// U+2718), bullet (U+2022) or other white space dropped, then trimmed again.
std::string clean_status(std::string_view status);

}  // namespace quroui::mcp
