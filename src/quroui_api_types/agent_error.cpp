#include "quroui_api_types/agent_error.h"

namespace quroui::api_types {
std::string_view debug_name(AgentErrorCode value) {
  switch (value) {
    case AgentErrorCode::QurouiConversationBusy:
      return "QurouiConversationBusy";
    case AgentErrorCode::QurouiStreamBroken:
      return "QurouiStreamBroken";
    case AgentErrorCode::QurouiStateInconsistent:
      return "QurouiStateInconsistent";
    case AgentErrorCode::QurouiPermissionError:
      return "QurouiPermissionError";
    case AgentErrorCode::QurouiInternalError:
      return "QurouiInternalError";
    case AgentErrorCode::WorkspacePathRuntimeUnavailable:
      return "WorkspacePathRuntimeUnavailable";
    case AgentErrorCode::UserAgentHandshakeFailed:
      return "UserAgentHandshakeFailed";
    case AgentErrorCode::UserAgentHandshakeTimeout:
      return "UserAgentHandshakeTimeout";
    case AgentErrorCode::UserAgentAcpInitFailed:
      return "UserAgentAcpInitFailed";
    case AgentErrorCode::UserAgentProtocolMismatch:
      return "UserAgentProtocolMismatch";
    case AgentErrorCode::UserAgentNotInstalled:
      return "UserAgentNotInstalled";
    case AgentErrorCode::UserAgentStartupFailed:
      return "UserAgentStartupFailed";
    case AgentErrorCode::UserAgentDisconnected:
      return "UserAgentDisconnected";
    case AgentErrorCode::UserAgentAuthRequired:
      return "UserAgentAuthRequired";
    case AgentErrorCode::UserAgentSessionNotFound:
      return "UserAgentSessionNotFound";
    case AgentErrorCode::UserAgentNoPreviousSession:
      return "UserAgentNoPreviousSession";
    case AgentErrorCode::UserAgentCommandNotFound:
      return "UserAgentCommandNotFound";
    case AgentErrorCode::UserAgentMissingEnv:
      return "UserAgentMissingEnv";
    case AgentErrorCode::UserAgentUnsupportedMethod:
      return "UserAgentUnsupportedMethod";
    case AgentErrorCode::UserAgentInvalidParams:
      return "UserAgentInvalidParams";
    case AgentErrorCode::UserLlmProviderAuthFailed:
      return "UserLlmProviderAuthFailed";
    case AgentErrorCode::UserLlmProviderPermissionDenied:
      return "UserLlmProviderPermissionDenied";
    case AgentErrorCode::UserLlmProviderBillingRequired:
      return "UserLlmProviderBillingRequired";
    case AgentErrorCode::UserLlmProviderConfigError:
      return "UserLlmProviderConfigError";
    case AgentErrorCode::UserLlmProviderModelNotFound:
      return "UserLlmProviderModelNotFound";
    case AgentErrorCode::UserLlmProviderUnsupportedModel:
      return "UserLlmProviderUnsupportedModel";
    case AgentErrorCode::UserLlmProviderEndpointNotFound:
      return "UserLlmProviderEndpointNotFound";
    case AgentErrorCode::UserLlmProviderInvalidRequest:
      return "UserLlmProviderInvalidRequest";
    case AgentErrorCode::UserLlmProviderInvalidToolSchema:
      return "UserLlmProviderInvalidToolSchema";
    case AgentErrorCode::UserLlmProviderContextTooLarge:
      return "UserLlmProviderContextTooLarge";
    case AgentErrorCode::UserLlmProviderRateLimited:
      return "UserLlmProviderRateLimited";
    case AgentErrorCode::UserLlmProviderTimeout:
      return "UserLlmProviderTimeout";
    case AgentErrorCode::UserLlmProviderNetworkError:
      return "UserLlmProviderNetworkError";
    case AgentErrorCode::UserLlmProviderEmptyResponse:
      return "UserLlmProviderEmptyResponse";
    case AgentErrorCode::UserLlmProviderGatewayError:
      return "UserLlmProviderGatewayError";
    case AgentErrorCode::UnknownUpstreamError:
      return "UnknownUpstreamError";
  }
  return "";
}

std::string_view debug_name(AgentErrorOwnership value) {
  switch (value) {
    case AgentErrorOwnership::Quroui:
      return "Quroui";
    case AgentErrorOwnership::UserAgent:
      return "UserAgent";
    case AgentErrorOwnership::UserLlmProvider:
      return "UserLlmProvider";
    case AgentErrorOwnership::UnknownUpstream:
      return "UnknownUpstream";
  }
  return "";
}

std::string_view debug_name(AgentErrorResolutionKind value) {
  switch (value) {
    case AgentErrorResolutionKind::Retry:
      return "Retry";
    case AgentErrorResolutionKind::WaitForCurrentResponse:
      return "WaitForCurrentResponse";
    case AgentErrorResolutionKind::StartNewSession:
      return "StartNewSession";
    case AgentErrorResolutionKind::ReconnectAgent:
      return "ReconnectAgent";
    case AgentErrorResolutionKind::CheckAgentLogin:
      return "CheckAgentLogin";
    case AgentErrorResolutionKind::CheckAgentInstallation:
      return "CheckAgentInstallation";
    case AgentErrorResolutionKind::CheckAgentVersion:
      return "CheckAgentVersion";
    case AgentErrorResolutionKind::CheckLocalCommand:
      return "CheckLocalCommand";
    case AgentErrorResolutionKind::CheckProviderCredentials:
      return "CheckProviderCredentials";
    case AgentErrorResolutionKind::CheckProviderBilling:
      return "CheckProviderBilling";
    case AgentErrorResolutionKind::CheckProviderBaseUrl:
      return "CheckProviderBaseUrl";
    case AgentErrorResolutionKind::ChangeModel:
      return "ChangeModel";
    case AgentErrorResolutionKind::ReduceContext:
      return "ReduceContext";
    case AgentErrorResolutionKind::SendFeedback:
      return "SendFeedback";
  }
  return "";
}

std::string_view debug_name(AgentErrorResolutionTarget value) {
  switch (value) {
    case AgentErrorResolutionTarget::ProviderSettings:
      return "ProviderSettings";
    case AgentErrorResolutionTarget::AgentSettings:
      return "AgentSettings";
    case AgentErrorResolutionTarget::NewConversation:
      return "NewConversation";
    case AgentErrorResolutionTarget::Feedback:
      return "Feedback";
  }
  return "";
}

}  // namespace quroui::api_types
