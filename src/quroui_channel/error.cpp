#include "quroui_channel/error.h"

#include <fmt/format.h>

namespace quroui::channel {

ChannelError ChannelError::no_implementation(std::string_view type) {
  return make(Kind::InvalidPluginType, fmt::format("No implementation for {}", type));
}

const std::string& ChannelError::text() const {
  static const std::string kNone;
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : kNone;
}

std::string ChannelError::message() const {
  const std::string& t = text();
  switch (kind_) {
    case Kind::PluginNotFound:
      return "Plugin not found: " + t;
    case Kind::InvalidPluginType:
      return "Invalid plugin type: " + t;
    case Kind::PluginAlreadyRunning:
      return "Plugin already running: " + t;
    case Kind::InvalidConfig:
      return "Invalid plugin configuration: " + t;
    case Kind::ConnectionFailed:
      return "Plugin connection failed: " + t;
    case Kind::PairingCodeNotFound:
      return "Pairing code not found: " + t;
    case Kind::PairingCodeExpired:
      return "Pairing code expired: " + t;
    case Kind::PairingCodeAlreadyProcessed:
      return "Pairing code already processed: " + t;
    case Kind::UserNotFound:
      return "User not found: " + t;
    case Kind::UserNotAuthorized:
      return "User not authorized: " + t;
    case Kind::SessionNotFound:
      return "Session not found: " + t;
    case Kind::EncryptionFailed:
      return "Credential encryption failed: " + t;
    case Kind::DecryptionFailed:
      return "Credential decryption failed: " + t;
    case Kind::PlatformApi:
      return "Platform API error: " + t;
    case Kind::SendFailed:
      return "Message send failed: " + t;
    case Kind::Database:
      return db_error()->message();
    case Kind::Json:
      return "JSON error: " + t;
  }
  return t;
}

}  // namespace quroui::channel
