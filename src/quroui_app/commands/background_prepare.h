// The background preparation of the managed Node runtime and the two
// npm-packaged ACP agent tools, started once when the server begins to
// serve. Serving never waits for it; a failure only degrades.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_api_types/runtime_status.h"

namespace pellixcore::commands {

// What the preparation needs of the runtime-preparation service: each
// operation makes sure its resource is installed and valid, publishing
// progress for `scope`, and fails with the display text of its error.
class IRuntimePreparation {
 public:
  virtual ~IRuntimePreparation() = default;
  virtual base::Task<std::expected<void, std::string>> ensure_node_runtime(
      const quroui::api_types::RuntimeStatusScope& scope) = 0;
  virtual base::Task<std::expected<void, std::string>> ensure_managed_acp_tool(
      const quroui::api_types::RuntimeStatusScope& scope, std::string_view tool_id) = 0;
};

// Prepares the Node runtime, then "codex-acp", then "claude-agent-acp", one
// after the other under the scope (custom_agent, "startup"); the first
// failure ends it with one WARN line.
base::Task<void> prepare_managed_runtime(std::shared_ptr<IRuntimePreparation> preparation);

}  // namespace pellixcore::commands
