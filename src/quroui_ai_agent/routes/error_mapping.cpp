#include "quroui_ai_agent/routes/error_mapping.h"

#include <fmt/format.h>

#include <utility>

namespace quroui::ai_agent {

std::string acp_error_public_message(const AcpError& error) {
  switch (error.kind()) {
    case AcpError::Kind::SpawnFailed:
    case AcpError::Kind::StartupCrash:
    case AcpError::Kind::Disconnected:
      return "Agent process is unavailable.";
    case AcpError::Kind::AuthRequired:
      return "Agent requires authentication.";
    case AcpError::Kind::SessionNotFound:
      return "Agent session was not found.";
    case AcpError::Kind::MethodNotFound:
      return "Agent method is not supported.";
    case AcpError::Kind::InvalidParams:
      return "Invalid ACP request parameters.";
    case AcpError::Kind::AgentInternal:
      return fmt::format("Agent internal error (code {})", error.code());
    case AcpError::Kind::NotConnected:
      return "ACP protocol is not connected.";
    case AcpError::Kind::InitTimeout:
      return "Agent initialization timed out.";
    case AcpError::Kind::LineTooLong:
      return "Agent sent a message over the line limit.";
  }
  return "Agent process is unavailable.";
}

namespace {

common::ApiError acp_to_api_error(const AcpError& error) {
  std::string message = acp_error_public_message(error);
  switch (error.kind()) {
    case AcpError::Kind::AuthRequired:
      // The one answer whose sentence has no final period.
      return common::ApiError::Unauthorized("Agent requires authentication");
    case AcpError::Kind::SessionNotFound:
      return common::ApiError::NotFound(std::move(message));
    case AcpError::Kind::MethodNotFound:
    case AcpError::Kind::InvalidParams:
      return common::ApiError::BadRequest(std::move(message));
    case AcpError::Kind::SpawnFailed:
    case AcpError::Kind::StartupCrash:
    case AcpError::Kind::Disconnected:
    case AcpError::Kind::AgentInternal:
    case AcpError::Kind::NotConnected:
    case AcpError::Kind::InitTimeout:
    case AcpError::Kind::LineTooLong:
      break;
  }
  return common::ApiError::BadGateway(std::move(message));
}

}  // namespace

common::ApiError agent_error_to_api_error(AgentError error) {
  std::string text = error.text();
  switch (error.kind()) {
    case AgentError::Kind::BadRequest:
      return common::ApiError::BadRequest(std::move(text));
    case AgentError::Kind::Unauthorized:
      return common::ApiError::Unauthorized(std::move(text));
    case AgentError::Kind::Forbidden:
      return common::ApiError::Forbidden(std::move(text));
    case AgentError::Kind::NotFound:
      return common::ApiError::NotFound(std::move(text));
    case AgentError::Kind::Conflict:
      return common::ApiError::Conflict(std::move(text));
    case AgentError::Kind::BadGateway:
      return common::ApiError::BadGateway(std::move(text));
    case AgentError::Kind::Timeout:
      return common::ApiError::GatewayTimeout(std::move(text));
    case AgentError::Kind::RateLimited:
      return common::ApiError::RateLimited();
    case AgentError::Kind::ConversationArchived:
      return common::ApiError::ConversationArchived(std::move(text));
    case AgentError::Kind::WorkspacePathRuntimeUnavailable:
      return common::ApiError::WorkspacePathRuntimeUnavailable(std::move(text));
    case AgentError::Kind::Internal:
      return common::ApiError::Internal(std::move(text));
    case AgentError::Kind::Acp:
      if (error.acp_error()) return acp_to_api_error(*error.acp_error());
      break;
  }
  return common::ApiError::Internal(std::move(text));
}

base::HttpResponse agent_answer(std::expected<void, AgentError> result) {
  if (!result) return agent_error_to_api_error(std::move(result.error())).into_response();
  return base::json_response(200, base::write_json(api_types::EmptyResponse{}));
}

}  // namespace quroui::ai_agent
