#include "quroui_assistant/error.h"

namespace quroui::assistant {

AssistantError AssistantError::from_db(const db::DbError& error) {
  switch (error.kind()) {
    case db::DbError::Kind::NotFound:
      return NotFound(error.payload_text());
    case db::DbError::Kind::Conflict:
      return Conflict(error.payload_text());
    default:
      return Internal(error.message());
  }
}

std::string AssistantError::display() const {
  switch (kind_) {
    case Kind::NotFound:
      return "Not found: " + message_;
    case Kind::BadRequest:
      return "Bad request: " + message_;
    case Kind::Forbidden:
    case Kind::PathOutsideSandbox:
      return "Forbidden: " + message_;
    case Kind::Conflict:
      return "Conflict: " + message_;
    case Kind::Internal:
      break;
  }
  return "Internal error: " + message_;
}

common::ApiError AssistantError::to_api_error() const {
  switch (kind_) {
    case Kind::NotFound:
      return common::ApiError::NotFound(message_);
    case Kind::BadRequest:
      return common::ApiError::BadRequest(message_);
    case Kind::Forbidden:
      return common::ApiError::Forbidden(message_);
    case Kind::PathOutsideSandbox:
      return common::ApiError::PathOutsideSandbox(message_, field_, operation_);
    case Kind::Conflict:
      return common::ApiError::Conflict(message_);
    case Kind::Internal:
      break;
  }
  return common::ApiError::Internal(message_);
}

extension::ExtensionError AssistantError::to_extension_error() const {
  switch (kind_) {
    case Kind::NotFound:
      return extension::ExtensionError::not_found(message_);
    case Kind::BadRequest:
      return extension::ExtensionError::invalid_request(message_);
    case Kind::Internal:
      return extension::ExtensionError::internal(message_);
    case Kind::Forbidden:
    case Kind::PathOutsideSandbox:
    case Kind::Conflict:
      break;
  }
  return extension::ExtensionError::internal(display());
}

}  // namespace quroui::assistant
