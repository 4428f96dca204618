// The vocabulary of the realtime hub: connection ids and the errors a client
// can be told about through the "realtime.error" event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "quroui_api_types/websocket.h"

namespace quroui::realtime {

// One WebSocket connection for the life of the process. Numbers are handed
// out 1, 2, 3, … and never reused.
struct ConnectionId {
  std::uint64_t value = 0;

  // "conn-<n>", the form every log line of the hub shows as `conn_id`.
  std::string to_string() const;

  friend bool operator==(ConnectionId, ConnectionId) = default;
  friend auto operator<=>(ConnectionId, ConnectionId) = default;
};

// The name of the event that carries a RealtimeError to a client.
inline constexpr std::string_view kRealtimeErrorEvent = "realtime.error";

// What can go wrong on a realtime connection. Each kind has a fixed code, a
// fixed client-facing message and a recoverable flag; none carries data.
class RealtimeError {
 public:
  enum class Kind {
    AuthMissing,
    AuthExpired,
    InvalidMessage,
    UnsupportedMessage,
    HeartbeatTimeout,
    Backpressure,
    SendFailed,
    InternalError,
  };

  constexpr RealtimeError(Kind kind) : kind_(kind) {}  // NOLINT: implicit

  Kind kind() const { return kind_; }
  // "REALTIME_AUTH_MISSING", …
  std::string_view code() const;
  // "Authentication is required.", …
  std::string_view message() const;
  bool recoverable() const;
  // {} for every kind but InvalidMessage, which hints at the envelope shape:
  // {"expected": "{ \"name\": \"event-name\", \"data\": {...} }"}.
  base::Json details() const;
  // The "realtime.error" event: data {"code","details","message","recoverable"}.
  api_types::WsMessage into_event() const;

  friend bool operator==(RealtimeError, RealtimeError) = default;

 private:
  Kind kind_;
};

}  // namespace quroui::realtime

template <>
struct std::hash<quroui::realtime::ConnectionId> {
  std::size_t operator()(quroui::realtime::ConnectionId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
