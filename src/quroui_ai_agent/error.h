// The error every operation of the agent layer returns to its callers (the
// agent managers, the agent routes, the conversation service).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "quroui_ai_agent/protocol/error.h"

namespace quroui::ai_agent {

class AgentError {
 public:
  enum class Kind {
    BadRequest,
    Unauthorized,
    Forbidden,
    NotFound,
    Conflict,
    BadGateway,
    Timeout,
    RateLimited,  // no text
    ConversationArchived,
    WorkspacePathRuntimeUnavailable,  // the text is the workspace path
    Internal,
    Acp,  // carries an AcpError
  };

  static AgentError bad_request(std::string text) { return {Kind::BadRequest, std::move(text)}; }
  static AgentError unauthorized(std::string text) { return {Kind::Unauthorized, std::move(text)}; }
  static AgentError forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }
  static AgentError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static AgentError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
  static AgentError bad_gateway(std::string text) { return {Kind::BadGateway, std::move(text)}; }
  static AgentError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static AgentError rate_limited() { return {Kind::RateLimited, {}}; }
  static AgentError conversation_archived(std::string text) {
    return {Kind::ConversationArchived, std::move(text)};
  }
  static AgentError workspace_path_runtime_unavailable(std::string path) {
    return {Kind::WorkspacePathRuntimeUnavailable, std::move(path)};
  }
  static AgentError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  static AgentError acp(AcpError error);
  // The agent a conversation names is not in the catalogue any more (its
  // custom agent was deleted): NotFound "the conversation's agent {id} no
  // longer exists; choose another agent and start a new conversation with
  // it".
  static AgentError agent_deleted(std::string_view agent_id);

  Kind kind() const { return kind_; }
  // The variant's text; empty for RateLimited and Acp.
  const std::string& text() const { return text_; }
  // The wrapped protocol error, for Acp only.
  const std::optional<AcpError>& acp_error() const { return acp_; }
  // Made by agent_deleted.
  bool is_agent_deleted() const;

  // "Bad request: …", "Rate limited", the AcpError's own text for Acp, ….
  std::string to_string() const;
  // The text that may be shown without the variant's prefix: the variant's
  // text, "Rate limited", or the AcpError's display text.
  std::string public_message() const;

  friend bool operator==(const AgentError&, const AgentError&) = default;

 private:
  AgentError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<AcpError> acp_;
};

}  // namespace quroui::ai_agent
