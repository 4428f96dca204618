// RuntimePrepareService: makes the managed Node runtime, or one of the two
// managed ACP bridge tools, ready on request, and turns every progress step
// of that work into a "runtime.statusChanged" event carrying the caller's
// scope, so that the UI can tell which screen or flow the events belong to.
//
// The service holds no installation logic and no state of its own besides
// the broadcaster: the runtime component does the work and serialises
// overlapping installs; two overlapping calls each run the whole sequence
// with their own reporters. Neither the service nor its reporters log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_api_types/runtime_status.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_runtime/acp_tool_runtime/types.h"
#include "quroui_runtime/node_runtime/types.h"
#include "quroui_system/error.h"

namespace quroui::system {

// The tool named by `tool_id`: exactly "codex-acp" or "claude-agent-acp",
// compared byte for byte (no case folding, nothing trimmed); nothing for
// any other text.
std::optional<runtime::acp_tool_runtime::ManagedAcpTool> managed_acp_tool_from_id(
    std::string_view tool_id);

class RuntimePrepareService {
 public:
  explicit RuntimePrepareService(std::shared_ptr<realtime::EventBroadcaster> broadcaster)
      : broadcaster_(std::move(broadcaster)) {}

  // Ready once the managed Node runtime is installed and valid. Progress
  // goes out as "node" events of `scope`; a failure is BadRequest with the
  // runtime error's message unchanged.
  base::Task<SystemResult<api_types::EnsureRuntimeResponse>> ensure_node_runtime(
      api_types::RuntimeStatusScope scope) const;

  // Ready once the Node runtime and then the tool named `tool_id` are
  // installed and valid; the runtime is ensured first on every call, also
  // when the tool is installed already. An id other than the two tool ids
  // is BadRequest "Unsupported managed ACP tool '<id>'" before anything is
  // touched or reported. A runtime failure is BadRequest with its message
  // (the tool is not tried); a tool failure is BadRequest with the tool
  // error's message. Runtime progress goes out as "node" events, tool
  // progress as "acp_tool" events naming the tool, all of `scope`.
  base::Task<SystemResult<api_types::EnsureRuntimeResponse>> ensure_managed_acp_tool(
      api_types::RuntimeStatusScope scope, std::string tool_id) const;

  // A reporter that publishes each Node runtime step as one event: resource
  // "node" without a resource id, `scope`, and the step's phase, failure
  // kind, message and HTTP status (each key left out when the step has
  // none). Publishing never waits; safe to call from any thread.
  runtime::node_runtime::NodeRuntimeProgressReporter node_runtime_reporter(
      api_types::RuntimeStatusScope scope) const;

  // The same for the steps of `tool`: resource "acp_tool" with the tool's
  // id as resource id.
  runtime::acp_tool_runtime::ManagedAcpToolProgressReporter acp_tool_runtime_reporter(
      api_types::RuntimeStatusScope scope, runtime::acp_tool_runtime::ManagedAcpTool tool) const;

 private:
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
};

}  // namespace quroui::system
