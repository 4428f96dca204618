// The one error of every chat-channel operation. Each variant has a fixed
// display text (message()); at the HTTP edge it becomes an ApiError through
// channel_error_to_api_error (routes.h), which hands the client the payload
// text only.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "quroui_db/error.h"

namespace quroui::channel {

class ChannelError {
 public:
  enum class Kind {
    PluginNotFound,               // "Plugin not found: {}"
    InvalidPluginType,            // "Invalid plugin type: {}"
    PluginAlreadyRunning,         // "Plugin already running: {}"
    InvalidConfig,                // "Invalid plugin configuration: {}"
    ConnectionFailed,             // "Plugin connection failed: {}"
    PairingCodeNotFound,          // "Pairing code not found: {}"
    PairingCodeExpired,           // "Pairing code expired: {}"
    PairingCodeAlreadyProcessed,  // "Pairing code already processed: {}"
    UserNotFound,                 // "User not found: {}"
    UserNotAuthorized,            // "User not authorized: {}"
    SessionNotFound,              // "Session not found: {}"
    EncryptionFailed,             // "Credential encryption failed: {}"
    DecryptionFailed,             // "Credential decryption failed: {}"
    PlatformApi,                  // "Platform API error: {}"
    SendFailed,                   // "Message send failed: {}"
    Database,                     // the wrapped DbError's own text
    Json,                         // "JSON error: {}"
  };

  // Every variant but Database, built from its payload text.
  static ChannelError make(Kind kind, std::string text) {
    return ChannelError(kind, std::move(text));
  }
  static ChannelError database(db::DbError error) {
    return ChannelError(Kind::Database, std::move(error));
  }
  // "Invalid plugin type: No implementation for {type}".
  static ChannelError no_implementation(std::string_view type);

  Kind kind() const { return kind_; }
  // The payload text; empty for Database.
  const std::string& text() const;
  const db::DbError* db_error() const { return std::get_if<db::DbError>(&payload_); }

  std::string message() const;

 private:
  ChannelError(Kind kind, std::variant<std::string, db::DbError> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<std::string, db::DbError> payload_;
};

template <class T>
using ChannelResult = std::expected<T, ChannelError>;

}  // namespace quroui::channel
