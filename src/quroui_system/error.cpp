#include "quroui_system/error.h"

#include <fmt/format.h>

namespace quroui::system {

SystemError SystemError::from_db(const db::DbError& error) {
  // The storage answer already holds the wording every feature shares; only
  // its kind has to be carried over.
  common::ApiError api = db::db_error_to_api_error(error);
  switch (api.kind()) {
    case common::ApiError::Kind::NotFound:
      return NotFound(api.message());
    case common::ApiError::Kind::Conflict:
      return Conflict(api.message());
    default:
      return Internal(api.message());
  }
}

SystemError SystemError::from_crypto(const common::CryptoError& error) {
  using CryptoKind = common::CryptoError::Kind;
  switch (error.kind()) {
    case CryptoKind::InvalidKeyLength:
    case CryptoKind::InvalidBase64:
    case CryptoKind::CiphertextTooShort:
    case CryptoKind::DecryptionFailed:
      return BadRequest(error.message());
    case CryptoKind::CipherInit:
    case CryptoKind::Rng:
    case CryptoKind::Encryption:
    case CryptoKind::InvalidUtf8:
      return Internal(error.message());
  }
  return Internal(error.message());
}

std::string SystemError::to_string() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("Not found: {}", message_);
    case Kind::BadRequest:
      return fmt::format("Bad request: {}", message_);
    case Kind::Conflict:
      return fmt::format("Conflict: {}", message_);
    case Kind::Internal:
      return fmt::format("Internal error: {}", message_);
    case Kind::BadGateway:
      return fmt::format("Bad gateway: {}", message_);
    case Kind::Timeout:
      return fmt::format("Request timeout: {}", message_);
    case Kind::UnprocessableEntity:
      return fmt::format("Unprocessable entity: {}", message_);
  }
  return message_;
}

common::ApiError SystemError::to_api_error() const {
  using common::ApiError;
  switch (kind_) {
    case Kind::NotFound:
      return ApiError::NotFound(message_);
    case Kind::BadRequest:
      return ApiError::BadRequest(message_);
    case Kind::Conflict:
      return ApiError::Conflict(message_);
    case Kind::Internal:
      return ApiError::Internal(message_);
    case Kind::BadGateway:
      return ApiError::BadGateway(message_);
    case Kind::Timeout:
      return ApiError::GatewayTimeout(message_);
    case Kind::UnprocessableEntity:
      return ApiError::UnprocessableEntity(message_);
  }
  return ApiError::Internal(message_);
}

}  // namespace quroui::system
