#include "quroui_conversation/error.h"

#include <fmt/format.h>

namespace quroui::conversation {

namespace {

constexpr std::string_view kConfigConfirmationTimeoutText =
    "ACP config option confirmation timed out";
constexpr std::string_view kConfigUpdateInProgressText = "ACP config update is already in progress";

// The sentence a client and a turn both see for the four "not found" kinds
// that name what is missing.
std::string conversation_missing_sentence(ConversationError::Kind kind, const std::string& id) {
  using Kind = ConversationError::Kind;
  switch (kind) {
    case Kind::MessageNotFound:
      return fmt::format("Message {} not found", id);
    case Kind::ArtifactNotFound:
      return fmt::format("Artifact {} not found", id);
    case Kind::ActiveAgentNotFound:
      return "No active agent for this conversation";
    default:
      return fmt::format("Conversation {} not found", id);
  }
}

}  // namespace

ConversationError ConversationError::config_confirmation_timeout(
    std::string conversation_id, std::string option_id, std::string requested,
    std::optional<std::string> last_observed) {
  ConversationError e(Kind::ConfigConfirmationTimeout, std::move(conversation_id), {});
  e.option_id_ = std::move(option_id);
  e.requested_ = std::move(requested);
  e.last_observed_ = std::move(last_observed);
  return e;
}

ConversationError ConversationError::config_update_in_progress(std::string conversation_id,
                                                               std::string option_id,
                                                               std::string requested) {
  ConversationError e(Kind::ConfigUpdateInProgress, std::move(conversation_id), {});
  e.option_id_ = std::move(option_id);
  e.requested_ = std::move(requested);
  return e;
}

ConversationError ConversationError::acp(ai_agent::AcpError error) {
  ConversationError e(Kind::Acp, {}, {});
  e.acp_ = std::move(error);
  return e;
}

ConversationError ConversationError::from_agent(const ai_agent::AgentError& error) {
  using K = ai_agent::AgentError::Kind;
  switch (error.kind()) {
    case K::BadRequest:
      return bad_request(error.text());
    case K::Unauthorized:
      return unauthorized(error.text());
    case K::Forbidden:
      return forbidden(error.text());
    case K::NotFound:
      return not_found_reason(error.text());
    case K::Conflict:
      return busy(error.text());
    case K::BadGateway:
      return bad_gateway(error.text());
    case K::Timeout:
      return timeout(error.text());
    case K::RateLimited:
      return rate_limited();
    case K::ConversationArchived:
      return archived({}, error.text());
    case K::WorkspacePathRuntimeUnavailable:
      return workspace_path_runtime_unavailable(error.text());
    case K::Internal:
      return internal(error.text());
    case K::Acp:
      if (error.acp_error()) return acp(*error.acp_error());
      return internal(error.to_string());
  }
  return internal(error.to_string());
}

ConversationError ConversationError::from_db(const db::DbError& error) {
  // The same wording as the shared storage answer, so that a conversation
  // failure and any other feature's failure read alike in the log.
  switch (error.kind()) {
    case db::DbError::Kind::Query:
      return internal(fmt::format("Database error: {}", error.payload_text()));
    case db::DbError::Kind::Migration:
      return internal(fmt::format("Migration error: {}", error.payload_text()));
    case db::DbError::Kind::NotFound:
      return not_found_reason(error.payload_text());
    case db::DbError::Kind::Conflict:
      return busy(error.payload_text());
    case db::DbError::Kind::Init:
      return internal(fmt::format("Database init error: {}", error.payload_text()));
  }
  return internal(error.message());
}

std::string ConversationError::to_string() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("Conversation not found: {}", id_);
    case Kind::MessageNotFound:
      return fmt::format("Message not found: {}", id_);
    case Kind::ArtifactNotFound:
      return fmt::format("Artifact not found: {}", id_);
    case Kind::ActiveAgentNotFound:
      return fmt::format("Active agent not found for conversation: {}", id_);
    case Kind::Archived:
      return fmt::format("Conversation is archived: {}", reason_);
    case Kind::BadRequest:
      return fmt::format("Bad request: {}", reason_);
    case Kind::Busy:
      return fmt::format("Conversation is busy: {}", reason_);
    case Kind::Forbidden:
      return fmt::format("Forbidden: {}", reason_);
    case Kind::NotFoundReason:
      return fmt::format("Not found: {}", reason_);
    case Kind::Unauthorized:
      return fmt::format("Unauthorized: {}", reason_);
    case Kind::RateLimited:
      return "Rate limited";
    case Kind::BadGateway:
      return fmt::format("Bad gateway: {}", reason_);
    case Kind::Timeout:
      return fmt::format("Request timeout: {}", reason_);
    case Kind::ConfigConfirmationTimeout:
      return std::string(kConfigConfirmationTimeoutText);
    case Kind::ConfigUpdateInProgress:
      return std::string(kConfigUpdateInProgressText);
    case Kind::Unprocessable:
      return fmt::format("Unprocessable entity: {}", reason_);
    case Kind::Internal:
      return fmt::format("Internal error: {}", reason_);
    case Kind::WorkspacePathUnavailable:
      return fmt::format("Workspace path is unavailable: {}", reason_);
    case Kind::WorkspacePathRuntimeUnavailable:
      return fmt::format("Workspace path is unavailable during execution: {}", reason_);
    case Kind::Acp:
      return "ACP error";
  }
  return {};
}

std::string_view ConversationError::error_code() const {
  switch (kind_) {
    case Kind::NotFound:
    case Kind::MessageNotFound:
    case Kind::ArtifactNotFound:
    case Kind::ActiveAgentNotFound:
    case Kind::NotFoundReason:
      return "NOT_FOUND";
    case Kind::Archived:
      return "CONVERSATION_ARCHIVED";
    case Kind::BadRequest:
      return "BAD_REQUEST";
    case Kind::Busy:
      return "CONFLICT";
    case Kind::Forbidden:
      return "FORBIDDEN";
    case Kind::Unauthorized:
      return "UNAUTHORIZED";
    case Kind::RateLimited:
      return "RATE_LIMITED";
    case Kind::BadGateway:
      return "BAD_GATEWAY";
    // The log codes predate the HTTP ones: a timeout logs "TIMEOUT" though
    // it answers "GATEWAY_TIMEOUT", and a protocol failure logs
    // "INTERNAL_ERROR" though it answers "BAD_GATEWAY".
    case Kind::Timeout:
      return "TIMEOUT";
    case Kind::ConfigConfirmationTimeout:
      return "confirmation_timeout";
    case Kind::ConfigUpdateInProgress:
      return "config_update_in_progress";
    case Kind::Unprocessable:
      return "UNPROCESSABLE_ENTITY";
    case Kind::Internal:
    case Kind::Acp:
      return "INTERNAL_ERROR";
    case Kind::WorkspacePathUnavailable:
      return "WORKSPACE_PATH_UNAVAILABLE";
    case Kind::WorkspacePathRuntimeUnavailable:
      return "WORKSPACE_PATH_RUNTIME_UNAVAILABLE";
  }
  return "INTERNAL_ERROR";
}

common::ApiError ConversationError::to_api_error() const {
  using common::ApiError;
  switch (kind_) {
    case Kind::NotFound:
    case Kind::MessageNotFound:
    case Kind::ArtifactNotFound:
    case Kind::ActiveAgentNotFound:
      return ApiError::NotFound(conversation_missing_sentence(kind_, id_));
    case Kind::Archived:
      return ApiError::ConversationArchived(reason_);
    case Kind::BadRequest:
      return ApiError::BadRequest(reason_);
    case Kind::Busy:
      return ApiError::Conflict(reason_);
    case Kind::Forbidden:
      return ApiError::Forbidden(reason_);
    case Kind::NotFoundReason:
      return ApiError::NotFound(reason_);
    case Kind::Unauthorized:
      return ApiError::Unauthorized(reason_);
    case Kind::RateLimited:
      return ApiError::RateLimited();
    case Kind::BadGateway:
      return ApiError::BadGateway(reason_);
    case Kind::Timeout:
      return ApiError::GatewayTimeout(reason_);
    case Kind::ConfigConfirmationTimeout: {
      base::Json details = base::Json::object();
      details["conversation_id"] = id_;
      details["option_id"] = option_id_;
      details["requested"] = requested_;
      details["last_observed"] = last_observed_ ? base::Json(*last_observed_) : base::Json();
      return ApiError::Custom(
          504, "confirmation_timeout",
          "ACP runtime did not confirm the requested config option before timeout",
          std::move(details));
    }
    case Kind::ConfigUpdateInProgress: {
      base::Json details = base::Json::object();
      details["conversation_id"] = id_;
      details["option_id"] = option_id_;
      details["requested"] = requested_;
      return ApiError::Custom(409, "config_update_in_progress",
                              std::string(kConfigUpdateInProgressText), std::move(details));
    }
    case Kind::Unprocessable:
      return ApiError::UnprocessableEntity(reason_);
    case Kind::Internal:
      return ApiError::Internal(reason_);
    case Kind::WorkspacePathUnavailable:
      return ApiError::WorkspacePathUnavailable(reason_);
    case Kind::WorkspacePathRuntimeUnavailable:
      return ApiError::WorkspacePathRuntimeUnavailable(reason_);
    case Kind::Acp:
      return ApiError::BadGateway("Agent protocol error");
  }
  return ApiError::Internal(to_string());
}

ai_agent::AgentError ConversationError::to_agent_error() const {
  using ai_agent::AgentError;
  switch (kind_) {
    case Kind::NotFound:
    case Kind::MessageNotFound:
    case Kind::ArtifactNotFound:
    case Kind::ActiveAgentNotFound:
      return AgentError::not_found(conversation_missing_sentence(kind_, id_));
    case Kind::Archived:
      return AgentError::conversation_archived(reason_);
    case Kind::BadRequest:
    case Kind::Unprocessable:
      return AgentError::bad_request(reason_);
    case Kind::Busy:
      return AgentError::conflict(reason_);
    case Kind::Forbidden:
      return AgentError::forbidden(reason_);
    case Kind::NotFoundReason:
      return AgentError::not_found(reason_);
    case Kind::Unauthorized:
      return AgentError::unauthorized(reason_);
    case Kind::RateLimited:
      return AgentError::rate_limited();
    case Kind::BadGateway:
      return AgentError::bad_gateway(reason_);
    case Kind::Timeout:
      return AgentError::timeout(reason_);
    case Kind::ConfigConfirmationTimeout:
      return AgentError::timeout(std::string(kConfigConfirmationTimeoutText));
    case Kind::ConfigUpdateInProgress:
      return AgentError::conflict(std::string(kConfigUpdateInProgressText));
    case Kind::Internal:
      return AgentError::internal(reason_);
    case Kind::WorkspacePathUnavailable:
      // A turn has no workspace details object, so the path goes into the
      // sentence.
      return AgentError::bad_request(to_string());
    case Kind::WorkspacePathRuntimeUnavailable:
      return AgentError::workspace_path_runtime_unavailable(reason_);
    case Kind::Acp:
      // Inside a turn the agent's own words are worth more than "ACP error".
      return AgentError::bad_gateway(acp_ ? acp_->to_string() : std::string("ACP error"));
  }
  return AgentError::internal(to_string());
}

}  // namespace quroui::conversation
