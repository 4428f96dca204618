// Progress reporters that turn each step of preparing the managed Node
// runtime or a managed ACP bridge tool into a "runtime.statusChanged"
// realtime event, so that the clients of whoever asked (a conversation
// building its agent, the custom-agent dialog, the system's preparation
// routes) can show the progress.
//
// Each event's data is a RuntimeStatusPayload: the resource ("node", or
// "acp_tool" with the tool's id as resource_id), the reporter's scope, and
// the step's phase, failure kind, message and HTTP status. A Node runtime
// step always carries its message; every other optional key is left out
// when the step has none.
//
// Reporters never fail and never wait, capture only immutable state, and
// may be copied and called from any thread at the same time. With a null
// broadcaster they report nothing.
#pragma once

#include <memory>
#include <string>

#include "quroui_api_types/runtime_status.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_runtime/acp_tool_runtime/types.h"
#include "quroui_runtime/node_runtime/types.h"

namespace quroui::ai_agent {

// Reports the Node runtime's steps under `scope`.
runtime::node_runtime::NodeRuntimeProgressReporter node_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> broadcaster, api_types::RuntimeStatusScope scope);

// Reports the steps of preparing `tool` under `scope`.
runtime::acp_tool_runtime::ManagedAcpToolProgressReporter acp_tool_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> broadcaster, api_types::RuntimeStatusScope scope,
    runtime::acp_tool_runtime::ManagedAcpTool tool);

// node_runtime_reporter for the scope of conversation `conversation_id`.
runtime::node_runtime::NodeRuntimeProgressReporter conversation_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> broadcaster, std::string conversation_id);

// acp_tool_runtime_reporter for the scope of conversation `conversation_id`.
runtime::acp_tool_runtime::ManagedAcpToolProgressReporter conversation_acp_tool_runtime_reporter(
    std::shared_ptr<realtime::EventBroadcaster> broadcaster, std::string conversation_id,
    runtime::acp_tool_runtime::ManagedAcpTool tool);

}  // namespace quroui::ai_agent
