// ConversationError: the one error of the conversation component. Every
// operation of the conversation service, its conversions and its handlers
// return it. It leaves the component as text (to_string: log lines and the
// callers that report a conversation failure in their own words), as an
// ApiError at the HTTP edge (to_api_error) and as an AgentError when a
// failure travels inside a turn (to_agent_error).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quroui_ai_agent/error.h"
#include "quroui_common/error.h"
#include "quroui_db/error.h"

namespace quroui::conversation {

class ConversationError {
 public:
  enum class Kind {
    NotFound,                         // id: conversation id
    MessageNotFound,                  // id: message id
    ArtifactNotFound,                 // id: artifact id
    ActiveAgentNotFound,              // id: conversation id
    Archived,                         // id, reason
    BadRequest,                       // reason
    Busy,                             // reason
    Forbidden,                        // reason
    NotFoundReason,                   // reason: a ready sentence
    Unauthorized,                     // reason
    RateLimited,                      // -
    BadGateway,                       // reason
    Timeout,                          // reason
    ConfigConfirmationTimeout,        // id: conversation id, option_id, requested, last_observed
    ConfigUpdateInProgress,           // id: conversation id, option_id, requested
    Unprocessable,                    // reason
    Internal,                         // reason
    WorkspacePathUnavailable,         // path (in reason())
    WorkspacePathRuntimeUnavailable,  // path (in reason())
    Acp,                              // the wrapped AcpError
  };

  static ConversationError not_found(std::string id) { return {Kind::NotFound, std::move(id), {}}; }
  static ConversationError message_not_found(std::string id) {
    return {Kind::MessageNotFound, std::move(id), {}};
  }
  static ConversationError artifact_not_found(std::string id) {
    return {Kind::ArtifactNotFound, std::move(id), {}};
  }
  static ConversationError active_agent_not_found(std::string conversation_id) {
    return {Kind::ActiveAgentNotFound, std::move(conversation_id), {}};
  }
  static ConversationError archived(std::string id, std::string reason) {
    return {Kind::Archived, std::move(id), std::move(reason)};
  }
  static ConversationError bad_request(std::string reason) {
    return {Kind::BadRequest, {}, std::move(reason)};
  }
  static ConversationError busy(std::string reason) { return {Kind::Busy, {}, std::move(reason)}; }
  static ConversationError forbidden(std::string reason) {
    return {Kind::Forbidden, {}, std::move(reason)};
  }
  static ConversationError not_found_reason(std::string reason) {
    return {Kind::NotFoundReason, {}, std::move(reason)};
  }
  static ConversationError unauthorized(std::string reason) {
    return {Kind::Unauthorized, {}, std::move(reason)};
  }
  static ConversationError rate_limited() { return {Kind::RateLimited, {}, {}}; }
  static ConversationError bad_gateway(std::string reason) {
    return {Kind::BadGateway, {}, std::move(reason)};
  }
  static ConversationError timeout(std::string reason) {
    return {Kind::Timeout, {}, std::move(reason)};
  }
  static ConversationError config_confirmation_timeout(std::string conversation_id,
                                                       std::string option_id,
                                                       std::string requested,
                                                       std::optional<std::string> last_observed);
  static ConversationError config_update_in_progress(std::string conversation_id,
                                                     std::string option_id, std::string requested);
  static ConversationError unprocessable(std::string reason) {
    return {Kind::Unprocessable, {}, std::move(reason)};
  }
  static ConversationError internal(std::string reason) {
    return {Kind::Internal, {}, std::move(reason)};
  }
  static ConversationError workspace_path_unavailable(std::string path) {
    return {Kind::WorkspacePathUnavailable, {}, std::move(path)};
  }
  static ConversationError workspace_path_runtime_unavailable(std::string path) {
    return {Kind::WorkspacePathRuntimeUnavailable, {}, std::move(path)};
  }
  static ConversationError acp(ai_agent::AcpError error);

  // The database-error rule: a query failure becomes Internal "Database
  // error: …", a migration failure Internal "Migration error: …", not found
  // NotFoundReason with the store's sentence, a conflict Busy with its text,
  // an init failure Internal "Database init error: …".
  static ConversationError from_db(const db::DbError& error);
  // An agent's failure, variant for variant with its text: NotFound becomes
  // NotFoundReason, Conflict Busy, ConversationArchived Archived (no id, the
  // text as reason), Acp Acp; the others keep their names.
  static ConversationError from_agent(const ai_agent::AgentError& error);

  Kind kind() const { return kind_; }
  // The id of NotFound, MessageNotFound, ArtifactNotFound, Archived and the
  // conversation id of ActiveAgentNotFound and the two configuration
  // variants.
  const std::string& id() const { return id_; }
  // The reason of the reason variants; the path of the two workspace
  // variants.
  const std::string& reason() const { return reason_; }
  const std::string& option_id() const { return option_id_; }
  const std::string& requested() const { return requested_; }
  const std::optional<std::string>& last_observed() const { return last_observed_; }
  // The wrapped error of Acp: the only variant with a source.
  const std::optional<ai_agent::AcpError>& source() const { return acp_; }

  // The display text ("Conversation not found: …", "Bad request: …", …).
  std::string to_string() const;
  // The stable short code ("NOT_FOUND", "TIMEOUT", "confirmation_timeout",
  // …). Static text, no allocation.
  std::string_view error_code() const;
  // The error at the HTTP edge: status, code, public message and details.
  common::ApiError to_api_error() const;
  // The error inside a turn.
  ai_agent::AgentError to_agent_error() const;

  friend bool operator==(const ConversationError&, const ConversationError&) = default;

 private:
  ConversationError(Kind kind, std::string id, std::string reason)
      : kind_(kind), id_(std::move(id)), reason_(std::move(reason)) {}

  Kind kind_;
  std::string id_;
  std::string reason_;
  std::string option_id_;
  std::string requested_;
  std::optional<std::string> last_observed_;
  std::optional<ai_agent::AcpError> acp_;
};

template <class T>
using ConversationResult = std::expected<T, ConversationError>;

}  // namespace quroui::conversation
