// SystemError: the one error of the system component (settings, client
// preferences, providers, model discovery, version check and the runtime
// preparation). Every operation of the component returns it; it leaves the
// component as its display text (log lines, the start-up preparation's
// warning) or, at the HTTP edge, as an ApiError.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "quroui_common/crypto.h"
#include "quroui_common/error.h"
#include "quroui_db/error.h"

namespace quroui::system {

class SystemError {
 public:
  // Every kind carries one message; the display text puts a fixed prefix in
  // front of it.
  enum class Kind {
    NotFound,             // "Not found: {}"
    BadRequest,           // "Bad request: {}"
    Conflict,             // "Conflict: {}"
    Internal,             // "Internal error: {}"
    BadGateway,           // "Bad gateway: {}"
    Timeout,              // "Request timeout: {}"
    UnprocessableEntity,  // "Unprocessable entity: {}"
  };

  static SystemError NotFound(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static SystemError BadRequest(std::string message) {
    return {Kind::BadRequest, std::move(message)};
  }
  static SystemError Conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static SystemError Internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static SystemError BadGateway(std::string message) {
    return {Kind::BadGateway, std::move(message)};
  }
  static SystemError Timeout(std::string message) { return {Kind::Timeout, std::move(message)}; }
  static SystemError UnprocessableEntity(std::string message) {
    return {Kind::UnprocessableEntity, std::move(message)};
  }

  // A storage failure, worded as the shared storage answer words it: a
  // query failure is Internal "Database error: …", a migration failure
  // Internal "Migration error: …", an init failure Internal "Database init
  // error: …"; not found and conflict keep their text unchanged.
  static SystemError from_db(const db::DbError& error);
  // An encryption failure, with the crypto error's own text: a wrong key
  // length, bad base64, a short ciphertext and a failed decryption are the
  // caller's data (BadRequest); the rest are Internal.
  static SystemError from_crypto(const common::CryptoError& error);

  Kind kind() const { return kind_; }
  // The carried message, without the display prefix.
  const std::string& message() const { return message_; }

  // The display text: the kind's prefix followed by the message.
  std::string to_string() const;
  // The error at the HTTP edge. The kind picks the ApiError kind and the
  // carried message (not the display text) becomes its message, so the
  // client reads it unchanged for NotFound, BadRequest, Conflict and
  // UnprocessableEntity, and the fixed public text of the other three.
  common::ApiError to_api_error() const;

  friend bool operator==(const SystemError&, const SystemError&) = default;

 private:
  SystemError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

template <class T>
using SystemResult = std::expected<T, SystemError>;

}  // namespace quroui::system
