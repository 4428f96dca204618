// The one error of every chat-channel operation. Each variant has a fixed
// display text (message()); at the HTTP edge it becomes an ApiError through
// channel_error_to_api_error (routes.h), which hands the client the payload
// text only.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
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

  // What a failed send or edit says about sending it again. None of this is
  // part of the display text.
  //  - transient: the request may not have reached the platform, or the
  //    platform failed in passing (a dropped connection, a server error):
  //    the same request may be taken later;
  //  - retry_after: the platform's flood control refused it and asks to
  //    wait that long first;
  //  - already_shown: the message already shows exactly this (an edit sent
  //    again after its answer was lost).
  void set_transient() { transient_ = true; }
  void set_retry_after(std::chrono::seconds wait) { retry_after_ = wait; }
  void set_already_shown() { already_shown_ = true; }
  bool is_transient() const { return transient_; }
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }
  bool is_already_shown() const { return already_shown_; }

 private:
  ChannelError(Kind kind, std::variant<std::string, db::DbError> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<std::string, db::DbError> payload_;
  bool transient_ = false;
  std::optional<std::chrono::seconds> retry_after_;
  bool already_shown_ = false;
};

template <class T>
using ChannelResult = std::expected<T, ChannelError>;

}  // namespace quroui::channel
