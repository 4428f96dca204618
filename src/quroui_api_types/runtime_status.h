// Progress of the preparation of a managed resource (the pinned Node.js
// runtime or an npm-packaged ACP agent tool), reported step by step to the UI
// as the `runtime.statusChanged` event, and the two bodies with which the UI
// asks for a preparation explicitly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"
#include "quroui_api_types/websocket.h"

namespace quroui::api_types {

enum class RuntimeResourceKind { Node, AcpTool };
constexpr auto json_enum(base::Tag<RuntimeResourceKind>) {
  using E = RuntimeResourceKind;
  return base::enumeration<E>("RuntimeResourceKind", {{E::Node, "node"}, {E::AcpTool, "acp_tool"}});
}

enum class RuntimeStatusPhase {
  WaitingForLock,
  Downloading,
  Extracting,
  Validating,
  Ready,
  Failed
};
constexpr auto json_enum(base::Tag<RuntimeStatusPhase>) {
  using E = RuntimeStatusPhase;
  return base::enumeration<E>("RuntimeStatusPhase", {{E::WaitingForLock, "waiting_for_lock"},
                                                     {E::Downloading, "downloading"},
                                                     {E::Extracting, "extracting"},
                                                     {E::Validating, "validating"},
                                                     {E::Ready, "ready"},
                                                     {E::Failed, "failed"}});
}

enum class RuntimeFailureKind {
  Timeout,
  DownloadFailed,
  HttpStatus,
  ChecksumMismatch,
  ValidationFailed,
  UnsupportedPlatform,
  BundledResourceMissing,
  BundledResourceInvalid,
  Unknown,
};
constexpr auto json_enum(base::Tag<RuntimeFailureKind>) {
  using E = RuntimeFailureKind;
  return base::enumeration<E>("RuntimeFailureKind",
                              {{E::Timeout, "timeout"},
                               {E::DownloadFailed, "download_failed"},
                               {E::HttpStatus, "http_status"},
                               {E::ChecksumMismatch, "checksum_mismatch"},
                               {E::ValidationFailed, "validation_failed"},
                               {E::UnsupportedPlatform, "unsupported_platform"},
                               {E::BundledResourceMissing, "bundled_resource_missing"},
                               {E::BundledResourceInvalid, "bundled_resource_invalid"},
                               {E::Unknown, "unknown"}});
}

enum class RuntimeStatusScopeKind { Conversation, Mcp, CustomAgent };
constexpr auto json_enum(base::Tag<RuntimeStatusScopeKind>) {
  using E = RuntimeStatusScopeKind;
  return base::enumeration<E>(
      "RuntimeStatusScopeKind",
      {{E::Conversation, "conversation"}, {E::Mcp, "mcp"}, {E::CustomAgent, "custom_agent"}});
}

// On whose behalf a preparation runs: a conversation id, an MCP server id,
// or the scope id chosen by the custom-agent dialog.
struct RuntimeStatusScope {
  RuntimeStatusScopeKind kind = RuntimeStatusScopeKind::Conversation;
  std::string id;

  friend bool operator==(const RuntimeStatusScope&, const RuntimeStatusScope&) = default;
};
constexpr auto json_record(base::Tag<RuntimeStatusScope>) {
  using R = RuntimeStatusScope;
  return base::record<R>("RuntimeStatusScope", base::field("kind", &R::kind),
                         base::field("id", &R::id));
}

// One progress step. The Node runtime has no `resource_id`; an agent tool
// carries its tool id (for example "codex-acp"). `status_code` is an HTTP
// status reported with the step.
struct RuntimeStatusPayload {
  RuntimeResourceKind resource = RuntimeResourceKind::Node;
  std::optional<std::string> resource_id;
  RuntimeStatusScope scope;
  RuntimeStatusPhase phase = RuntimeStatusPhase::WaitingForLock;
  std::optional<RuntimeFailureKind> failure_kind;
  std::optional<std::string> message;
  std::optional<std::uint16_t> status_code;
};
constexpr auto json_record(base::Tag<RuntimeStatusPayload>) {
  using R = RuntimeStatusPayload;
  return base::record<R>(
      "RuntimeStatusPayload", base::field("resource", &R::resource),
      base::optional("resource_id", &R::resource_id), base::field("scope", &R::scope),
      base::field("phase", &R::phase), base::optional("failure_kind", &R::failure_kind),
      base::optional("message", &R::message), base::optional("status_code", &R::status_code));
}

inline constexpr std::string_view kRuntimeStatusChangedEvent = "runtime.statusChanged";

// The event that reports `payload` (its keys in ascending order).
inline WsMessage runtime_status_event(const RuntimeStatusPayload& payload) {
  return make_event(kRuntimeStatusChangedEvent, payload);
}

// POST /api/system/ensure-node-runtime.
struct EnsureNodeRuntimeRequest {
  RuntimeStatusScope scope;
};
constexpr auto json_record(base::Tag<EnsureNodeRuntimeRequest>) {
  using R = EnsureNodeRuntimeRequest;
  return base::record<R>("EnsureNodeRuntimeRequest", base::field("scope", &R::scope));
}

// POST /api/system/ensure-managed-acp-tool.
struct EnsureManagedAcpToolRequest {
  RuntimeStatusScope scope;
  std::string tool_id;
};
constexpr auto json_record(base::Tag<EnsureManagedAcpToolRequest>) {
  using R = EnsureManagedAcpToolRequest;
  return base::record<R>("EnsureManagedAcpToolRequest", base::field("scope", &R::scope),
                         base::field("tool_id", &R::tool_id));
}

// The data of the success answer of both ensure routes; `ready` is true
// on every success.
struct EnsureRuntimeResponse {
  bool ready = false;
};
constexpr auto json_record(base::Tag<EnsureRuntimeResponse>) {
  using R = EnsureRuntimeResponse;
  return base::record<R>("EnsureRuntimeResponse", base::field("ready", &R::ready));
}

}  // namespace quroui::api_types
