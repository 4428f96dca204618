#include "quroui_app/commands/background_prepare.h"

#include <chrono>

#include "base/logging.h"

namespace pellixcore::commands {
namespace {

constexpr std::string_view kBackgroundPrepareTarget = "pellixcore::commands::cmd_server";

}  // namespace

base::Task<void> prepare_managed_runtime(std::shared_ptr<IRuntimePreparation> preparation) {
  const quroui::api_types::RuntimeStatusScope scope{
      quroui::api_types::RuntimeStatusScopeKind::CustomAgent, "startup"};
  const auto started = std::chrono::steady_clock::now();
  base::log::info(kBackgroundPrepareTarget,
                  "startup: managed runtime background preparation started");
  std::expected<void, std::string> result = co_await preparation->ensure_node_runtime(scope);
  for (std::string_view tool : {"codex-acp", "claude-agent-acp"}) {
    if (!result) break;
    result = co_await preparation->ensure_managed_acp_tool(scope, tool);
  }
  if (result) {
    base::log::info(kBackgroundPrepareTarget,
                    "startup: managed runtime background preparation completed",
                    {{"prepare_elapsed_ms", base::log::elapsed_ms(started)}});
  } else {
    base::log::warn(kBackgroundPrepareTarget,
                    "startup: managed runtime background preparation failed",
                    {{"code", "BOOTSTRAP_DEGRADED_MANAGED_RUNTIME_PREPARE"},
                     {"stage", "runtime.prepare"},
                     {"prepare_elapsed_ms", base::log::elapsed_ms(started)},
                     {"error", result.error()}});
  }
}

}  // namespace pellixcore::commands
