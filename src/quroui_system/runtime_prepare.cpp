#include "quroui_system/runtime_prepare.h"

#include <fmt/format.h>

#include <utility>

#include "quroui_ai_agent/runtime_status.h"
#include "quroui_runtime/acp_tool_runtime/acp_tool_runtime.h"
#include "quroui_runtime/node_runtime/node_runtime.h"

namespace quroui::system {
namespace {

namespace acp = runtime::acp_tool_runtime;
namespace node = runtime::node_runtime;
using api_types::EnsureRuntimeResponse;
using api_types::RuntimeStatusScope;

// The runtime step of both ensure operations: nothing when the runtime is
// ready (the record itself is not kept: whoever needs it later gets it from
// the runtime's process cache), else the failure as the service reports it.
base::Task<std::optional<SystemError>> await_node_runtime(
    node::NodeRuntimeProgressReporter reporter) {
  // Named before it is awaited: GCC 12 may destroy a temporary owning
  // resources twice inside a co_await expression.
  auto ensure = node::ensure_node_runtime_with_reporter(std::move(reporter));
  auto runtime = co_await std::move(ensure);
  if (!runtime) co_return SystemError::BadRequest(runtime.error().message());
  co_return std::nullopt;
}

}  // namespace

std::optional<acp::ManagedAcpTool> managed_acp_tool_from_id(std::string_view tool_id) {
  for (acp::ManagedAcpTool tool : acp::kManagedAcpTools) {
    if (acp::tool_id(tool) == tool_id) return tool;
  }
  return std::nullopt;
}

base::Task<SystemResult<EnsureRuntimeResponse>> RuntimePrepareService::ensure_node_runtime(
    RuntimeStatusScope scope) const {
  auto step = await_node_runtime(node_runtime_reporter(std::move(scope)));
  if (auto failed = co_await std::move(step)) co_return std::unexpected(std::move(*failed));
  co_return EnsureRuntimeResponse{true};
}

base::Task<SystemResult<EnsureRuntimeResponse>> RuntimePrepareService::ensure_managed_acp_tool(
    RuntimeStatusScope scope, std::string tool_id) const {
  const auto tool = managed_acp_tool_from_id(tool_id);
  if (!tool) {
    co_return std::unexpected(
        SystemError::BadRequest(fmt::format("Unsupported managed ACP tool '{}'", tool_id)));
  }
  auto node_step = await_node_runtime(node_runtime_reporter(scope));
  if (auto failed = co_await std::move(node_step)) co_return std::unexpected(std::move(*failed));

  auto ensure =
      acp::ensure_managed_acp_tool_with_reporter(*tool, acp_tool_runtime_reporter(scope, *tool));
  auto resolved = co_await std::move(ensure);
  if (!resolved) co_return std::unexpected(SystemError::BadRequest(resolved.error().message()));
  co_return EnsureRuntimeResponse{true};
}

node::NodeRuntimeProgressReporter RuntimePrepareService::node_runtime_reporter(
    RuntimeStatusScope scope) const {
  return ai_agent::node_runtime_reporter(broadcaster_, std::move(scope));
}

acp::ManagedAcpToolProgressReporter RuntimePrepareService::acp_tool_runtime_reporter(
    RuntimeStatusScope scope, acp::ManagedAcpTool tool) const {
  return ai_agent::acp_tool_runtime_reporter(broadcaster_, std::move(scope), tool);
}

}  // namespace quroui::system
