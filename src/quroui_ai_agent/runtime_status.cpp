#include "quroui_ai_agent/runtime_status.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace quroui::ai_agent {
namespace {

namespace status_tools = runtime::acp_tool_runtime;
namespace status_node = runtime::node_runtime;
using api_types::RuntimeStatusScope;

// What one reporter publishes under: immutable after construction and
// shared by every copy of the reporter function, which the preparation code
// may copy and call from any worker thread.
struct StatusTarget {
  std::shared_ptr<realtime::EventBroadcaster> broadcaster;
  RuntimeStatusScope scope;
  api_types::RuntimeResourceKind resource;
  std::optional<std::string> resource_id;

  void publish(api_types::RuntimeStatusPhase phase,
               std::optional<api_types::RuntimeFailureKind> failure_kind,
               std::optional<std::string> message, std::optional<std::uint16_t> status_code) const {
    if (!broadcaster) return;
    api_types::RuntimeStatusPayload payload{resource,     resource_id,        scope,      phase,
                                            failure_kind, std::move(message), status_code};
    broadcaster->broadcast(api_types::runtime_status_event(payload));
  }
};

RuntimeStatusScope conversation_scope(std::string conversation_id) {
  return RuntimeStatusScope{api_types::RuntimeStatusScopeKind::Conversation,
                            std::move(conversation_id)};
}

}  // namespace

status_node::NodeRuntimeProgressReporter node_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> broadcaster, RuntimeStatusScope scope) {
  auto target = std::make_shared<const StatusTarget>(StatusTarget{
      std::move(broadcaster), std::move(scope), api_types::RuntimeResourceKind::Node, {}});
  return [target](status_node::NodeRuntimeProgress progress) {
    target->publish(progress.phase, progress.failure_kind, std::move(progress.message),
                    progress.status_code);
  };
}

status_tools::ManagedAcpToolProgressReporter acp_tool_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> broadcaster, RuntimeStatusScope scope,
    status_tools::ManagedAcpTool tool) {
  auto target = std::make_shared<const StatusTarget>(StatusTarget{
      std::move(broadcaster), std::move(scope), api_types::RuntimeResourceKind::AcpTool,
      std::string(status_tools::tool_id(tool))});
  return [target](status_tools::ManagedAcpToolProgress progress) {
    target->publish(progress.phase, progress.failure_kind, std::move(progress.message),
                    progress.status_code);
  };
}

status_node::NodeRuntimeProgressReporter conversation_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> broadcaster, std::string conversation_id) {
  return node_runtime_reporter(std::move(broadcaster),
                               conversation_scope(std::move(conversation_id)));
}

status_tools::ManagedAcpToolProgressReporter conversation_acp_tool_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> broadcaster, std::string conversation_id,
    status_tools::ManagedAcpTool tool) {
  return acp_tool_runtime_reporter(std::move(broadcaster),
                                   conversation_scope(std::move(conversation_id)), tool);
}

}  // namespace quroui::ai_agent
