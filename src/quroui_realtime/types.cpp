#include "quroui_realtime/types.h"

#include <fmt/format.h>

namespace quroui::realtime {

std::string ConnectionId::to_string() const { return fmt::format("conn-{}", value); }

namespace {

struct Entry {
  std::string_view code;
  std::string_view message;
  bool recoverable;
};

constexpr Entry kEntries[] = {
    {"REALTIME_AUTH_MISSING", "Authentication is required.", false},
    {"REALTIME_AUTH_EXPIRED", "Authentication has expired.", false},
    {"REALTIME_INVALID_MESSAGE", "Message must use the standard realtime envelope.", true},
    {"REALTIME_UNSUPPORTED_MESSAGE", "Realtime message is not supported.", true},
    {"REALTIME_HEARTBEAT_TIMEOUT", "Realtime connection heartbeat timed out.", false},
    {"REALTIME_BACKPRESSURE", "Realtime connection is temporarily overloaded.", true},
    {"REALTIME_SEND_FAILED", "Realtime message could not be delivered.", false},
    {"REALTIME_INTERNAL_ERROR", "Realtime service encountered an internal error.", false},
};

const Entry& entry(RealtimeError::Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view RealtimeError::code() const { return entry(kind_).code; }
std::string_view RealtimeError::message() const { return entry(kind_).message; }
bool RealtimeError::recoverable() const { return entry(kind_).recoverable; }

base::Json RealtimeError::details() const {
  base::Json details = base::Json::object();
  if (kind_ == Kind::InvalidMessage) {
    details["expected"] = R"({ "name": "event-name", "data": {...} })";
  }
  return details;
}

api_types::WsMessage RealtimeError::into_event() const {
  base::Json data = base::Json::object();
  data["code"] = std::string(code());
  data["details"] = details();
  data["message"] = std::string(message());
  data["recoverable"] = recoverable();
  return api_types::WsMessage::make(kRealtimeErrorEvent, std::move(data));
}

}  // namespace quroui::realtime
