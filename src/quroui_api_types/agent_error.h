// How a failed agent turn is described to the user: a sentence, a code, the
// party that has to act, retry and feedback hints, a remedy and where it is
// applied. Producers turn `AgentStreamErrorData` into a JSON value (keys in
// ascending order) before it travels in an error event or a stored tip.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"

namespace quroui::api_types {
// Machine-readable code of an agent failure; the prefix names the party.
enum class AgentErrorCode {
  QurouiConversationBusy,
  QurouiStreamBroken,
  QurouiStateInconsistent,
  QurouiPermissionError,
  QurouiInternalError,
  WorkspacePathRuntimeUnavailable,
  UserAgentHandshakeFailed,
  UserAgentHandshakeTimeout,
  UserAgentAcpInitFailed,
  UserAgentProtocolMismatch,
  UserAgentNotInstalled,
  UserAgentStartupFailed,
  UserAgentDisconnected,
  UserAgentAuthRequired,
  UserAgentSessionNotFound,
  UserAgentNoPreviousSession,
  UserAgentCommandNotFound,
  UserAgentMissingEnv,
  UserAgentUnsupportedMethod,
  UserAgentInvalidParams,
  UserLlmProviderAuthFailed,
  UserLlmProviderPermissionDenied,
  UserLlmProviderBillingRequired,
  UserLlmProviderConfigError,
  UserLlmProviderModelNotFound,
  UserLlmProviderUnsupportedModel,
  UserLlmProviderEndpointNotFound,
  UserLlmProviderInvalidRequest,
  UserLlmProviderInvalidToolSchema,
  UserLlmProviderContextTooLarge,
  UserLlmProviderRateLimited,
  UserLlmProviderTimeout,
  UserLlmProviderNetworkError,
  UserLlmProviderEmptyResponse,
  UserLlmProviderGatewayError,
  UnknownUpstreamError,
};
constexpr auto json_enum(base::Tag<AgentErrorCode>) {
  using E = AgentErrorCode;
  return base::enumeration<E>(
      "AgentErrorCode",
      {{E::QurouiConversationBusy, "QUROUI_CONVERSATION_BUSY"},
       {E::QurouiStreamBroken, "QUROUI_STREAM_BROKEN"},
       {E::QurouiStateInconsistent, "QUROUI_STATE_INCONSISTENT"},
       {E::QurouiPermissionError, "QUROUI_PERMISSION_ERROR"},
       {E::QurouiInternalError, "QUROUI_INTERNAL_ERROR"},
       {E::WorkspacePathRuntimeUnavailable, "WORKSPACE_PATH_RUNTIME_UNAVAILABLE"},
       {E::UserAgentHandshakeFailed, "USER_AGENT_HANDSHAKE_FAILED"},
       {E::UserAgentHandshakeTimeout, "USER_AGENT_HANDSHAKE_TIMEOUT"},
       {E::UserAgentAcpInitFailed, "USER_AGENT_ACP_INIT_FAILED"},
       {E::UserAgentProtocolMismatch, "USER_AGENT_PROTOCOL_MISMATCH"},
       {E::UserAgentNotInstalled, "USER_AGENT_NOT_INSTALLED"},
       {E::UserAgentStartupFailed, "USER_AGENT_STARTUP_FAILED"},
       {E::UserAgentDisconnected, "USER_AGENT_DISCONNECTED"},
       {E::UserAgentAuthRequired, "USER_AGENT_AUTH_REQUIRED"},
       {E::UserAgentSessionNotFound, "USER_AGENT_SESSION_NOT_FOUND"},
       {E::UserAgentNoPreviousSession, "USER_AGENT_NO_PREVIOUS_SESSION"},
       {E::UserAgentCommandNotFound, "USER_AGENT_COMMAND_NOT_FOUND"},
       {E::UserAgentMissingEnv, "USER_AGENT_MISSING_ENV"},
       {E::UserAgentUnsupportedMethod, "USER_AGENT_UNSUPPORTED_METHOD"},
       {E::UserAgentInvalidParams, "USER_AGENT_INVALID_PARAMS"},
       {E::UserLlmProviderAuthFailed, "USER_LLM_PROVIDER_AUTH_FAILED"},
       {E::UserLlmProviderPermissionDenied, "USER_LLM_PROVIDER_PERMISSION_DENIED"},
       {E::UserLlmProviderBillingRequired, "USER_LLM_PROVIDER_BILLING_REQUIRED"},
       {E::UserLlmProviderConfigError, "USER_LLM_PROVIDER_CONFIG_ERROR"},
       {E::UserLlmProviderModelNotFound, "USER_LLM_PROVIDER_MODEL_NOT_FOUND"},
       {E::UserLlmProviderUnsupportedModel, "USER_LLM_PROVIDER_UNSUPPORTED_MODEL"},
       {E::UserLlmProviderEndpointNotFound, "USER_LLM_PROVIDER_ENDPOINT_NOT_FOUND"},
       {E::UserLlmProviderInvalidRequest, "USER_LLM_PROVIDER_INVALID_REQUEST"},
       {E::UserLlmProviderInvalidToolSchema, "USER_LLM_PROVIDER_INVALID_TOOL_SCHEMA"},
       {E::UserLlmProviderContextTooLarge, "USER_LLM_PROVIDER_CONTEXT_TOO_LARGE"},
       {E::UserLlmProviderRateLimited, "USER_LLM_PROVIDER_RATE_LIMITED"},
       {E::UserLlmProviderTimeout, "USER_LLM_PROVIDER_TIMEOUT"},
       {E::UserLlmProviderNetworkError, "USER_LLM_PROVIDER_NETWORK_ERROR"},
       {E::UserLlmProviderEmptyResponse, "USER_LLM_PROVIDER_EMPTY_RESPONSE"},
       {E::UserLlmProviderGatewayError, "USER_LLM_PROVIDER_GATEWAY_ERROR"},
       {E::UnknownUpstreamError, "UNKNOWN_UPSTREAM_ERROR"}});
}
// The enumerator name, for diagnostics.
std::string_view debug_name(AgentErrorCode value);

// Who has to act on the failure.
enum class AgentErrorOwnership {
  Quroui,
  UserAgent,
  UserLlmProvider,
  UnknownUpstream,
};
constexpr auto json_enum(base::Tag<AgentErrorOwnership>) {
  using E = AgentErrorOwnership;
  return base::enumeration<E>("AgentErrorOwnership", {{E::Quroui, "quroui"},
                                                      {E::UserAgent, "user_agent"},
                                                      {E::UserLlmProvider, "user_llm_provider"},
                                                      {E::UnknownUpstream, "unknown_upstream"}});
}
// The enumerator name, for diagnostics.
std::string_view debug_name(AgentErrorOwnership value);

// The remedy the UI offers.
enum class AgentErrorResolutionKind {
  Retry,
  WaitForCurrentResponse,
  StartNewSession,
  ReconnectAgent,
  CheckAgentLogin,
  CheckAgentInstallation,
  CheckAgentVersion,
  CheckLocalCommand,
  CheckProviderCredentials,
  CheckProviderBilling,
  CheckProviderBaseUrl,
  ChangeModel,
  ReduceContext,
  SendFeedback,
};
constexpr auto json_enum(base::Tag<AgentErrorResolutionKind>) {
  using E = AgentErrorResolutionKind;
  return base::enumeration<E>("AgentErrorResolutionKind",
                              {{E::Retry, "retry"},
                               {E::WaitForCurrentResponse, "wait_for_current_response"},
                               {E::StartNewSession, "start_new_session"},
                               {E::ReconnectAgent, "reconnect_agent"},
                               {E::CheckAgentLogin, "check_agent_login"},
                               {E::CheckAgentInstallation, "check_agent_installation"},
                               {E::CheckAgentVersion, "check_agent_version"},
                               {E::CheckLocalCommand, "check_local_command"},
                               {E::CheckProviderCredentials, "check_provider_credentials"},
                               {E::CheckProviderBilling, "check_provider_billing"},
                               {E::CheckProviderBaseUrl, "check_provider_base_url"},
                               {E::ChangeModel, "change_model"},
                               {E::ReduceContext, "reduce_context"},
                               {E::SendFeedback, "send_feedback"}});
}
// The enumerator name, for diagnostics.
std::string_view debug_name(AgentErrorResolutionKind value);

// The place in the UI where the remedy is applied.
enum class AgentErrorResolutionTarget {
  ProviderSettings,
  AgentSettings,
  NewConversation,
  Feedback,
};
constexpr auto json_enum(base::Tag<AgentErrorResolutionTarget>) {
  using E = AgentErrorResolutionTarget;
  return base::enumeration<E>("AgentErrorResolutionTarget",
                              {{E::ProviderSettings, "provider_settings"},
                               {E::AgentSettings, "agent_settings"},
                               {E::NewConversation, "new_conversation"},
                               {E::Feedback, "feedback"}});
}
// The enumerator name, for diagnostics.
std::string_view debug_name(AgentErrorResolutionTarget value);

// A suggested remedy: {"kind":…} plus "target" when known.
struct AgentErrorResolution {
  AgentErrorResolutionKind kind = AgentErrorResolutionKind::Retry;
  std::optional<AgentErrorResolutionTarget> target;

  friend bool operator==(const AgentErrorResolution&, const AgentErrorResolution&) = default;
};
constexpr auto json_record(base::Tag<AgentErrorResolution>) {
  using R = AgentErrorResolution;
  return base::record<R>("AgentErrorResolution", base::field("kind", &R::kind),
                         base::optional("target", &R::target));
}

// The failure as shown to the user. Only `message` is always present; every
// other field is left out when it has no value (never written as null).
struct AgentStreamErrorData {
  std::string message;
  std::optional<AgentErrorCode> code;
  std::optional<AgentErrorOwnership> ownership;
  std::optional<std::string> detail;          // technical detail, already sanitised
  std::optional<std::string> workspace_path;  // with WORKSPACE_PATH_RUNTIME_UNAVAILABLE
  std::optional<bool> retryable;
  std::optional<bool> feedback_recommended;
  std::optional<AgentErrorResolution> resolution;

  friend bool operator==(const AgentStreamErrorData&, const AgentStreamErrorData&) = default;
};
constexpr auto json_record(base::Tag<AgentStreamErrorData>) {
  using R = AgentStreamErrorData;
  return base::record<R>(
      "AgentStreamErrorData", base::field("message", &R::message), base::optional("code", &R::code),
      base::optional("ownership", &R::ownership), base::optional("detail", &R::detail),
      base::optional("workspacePath", &R::workspace_path),
      base::optional("retryable", &R::retryable),
      base::optional("feedback_recommended", &R::feedback_recommended),
      base::optional("resolution", &R::resolution));
}

}  // namespace quroui::api_types
