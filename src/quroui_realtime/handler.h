// The one WebSocket endpoint, GET /ws: the upgrade, authentication on the
// open socket, registration with the connection manager, the send and
// receive loops and the handling of the few messages clients may send.
//
// Credentials are checked after the upgrade: a refused connection receives
// one "realtime.error" event and a close frame with code 1008. Registered
// connections receive every event of the bus, and one REALTIME_BACKPRESSURE
// "realtime.error" event wherever their feed skipped events (so the client
// knows to re-read); they may send "pong"
// (ignored), "subscribe-show-open" (answered with "show-open-request" on the
// same connection, up to kMaxShowOpenRequestBytes); other names go to the state's MessageRouter and
// are answered REALTIME_UNSUPPORTED_MESSAGE when it declines them. A
// connection lives as long as the session it was admitted under: once that
// ends (a logout, a new signing secret), it receives one
// REALTIME_AUTH_EXPIRED "realtime.error" event and a close frame 1008.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/task.h"
#include "base/websocket.h"
#include "quroui_realtime/manager.h"
#include "quroui_realtime/types.h"

namespace quroui::realtime {

// Receives the inbound messages the endpoint does not handle itself.
class MessageRouter {
 public:
  virtual ~MessageRouter() = default;
  // True when the message was handled. Called from the connection's receive
  // loop: must not wait.
  virtual bool route(ConnectionId id, std::string_view name, base::Json data) = 0;
};

// Declines everything (logged at debug level).
class NoopMessageRouter final : public MessageRouter {
 public:
  bool route(ConnectionId id, std::string_view name, base::Json data) override;
};

// Finds the credentials of an upgrade request: the tokens it offers, to be
// tried in order (a request may carry a session cookie that another page
// set in front of ours).
using TokenExtractor = std::function<std::vector<std::string>(const base::http::Headers&)>;
// True when the token is acceptable. Asked again for the token a connection
// was admitted with whenever a session may have ended, from any thread.
using TokenVerifier = std::function<bool(const std::string&)>;

// Which browser pages may open the socket, and which Host names it answers.
struct OriginPolicy {
  // In local mode there are no credentials to check, so the Origin decides,
  // by the one rule of quroui_common/origin.h (is_allowed_origin): a missing
  // Origin, a desktop host's own scheme, a loopback http(s) origin or one of
  // `allowed_origins`. In remote mode a browser sends the session cookie
  // with the upgrade from any page of the same site (another port of the
  // host included), so an Origin must be the request's own (`own_scheme`
  // and its Host) or one of `allowed_origins`; a client that sends none (a
  // native client with its bearer token) is judged by its token alone.
  bool local_mode = false;
  // Extra origins allowed (the server's configured origins), compared
  // case-insensitively, e.g. "https://ui.example.com" or "null".
  std::vector<std::string> allowed_origins;
  // The scheme under which browsers reach the server in remote mode:
  // "https" when the UI is served over TLS (by a proxy in front of us).
  std::string own_scheme = "http";
  // The Host check of the HTTP routes, given the Host header (nullopt when
  // absent). When empty, local mode accepts what common::is_allowed_host
  // accepts (absent, empty or loopback) and remote mode accepts any.
  std::function<bool(std::optional<std::string_view>)> host_allowed;
};

// The state of the /ws route, shared by every connection.
struct WsHandlerState {
  std::shared_ptr<WebSocketManager> manager;
  std::shared_ptr<MessageRouter> router;
  TokenVerifier verify_token;
  TokenExtractor extract_token;
  OriginPolicy origin_policy;
  // When the session of an accepted token lapses by itself (its expiry and
  // the leeway after it), or nullopt for one that does not: the socket then
  // ends as at a logout. Unset: sockets end only when told.
  std::function<std::optional<std::chrono::system_clock::time_point>(const std::string&)>
      session_lapses_at;
};

// The largest inbound message; a larger one closes the connection with 1009
// (message too big) as soon as its size is known, and nothing of it is kept.
// Clients send only small control messages ("pong", "subscribe-show-open"
// with a handful of dialog flags, a few hundred bytes), so 1 MiB leaves
// room for any legitimate one while bounding what one message can cost.
inline constexpr std::size_t kMaxMessageBytes = 1u << 20;

// The largest "subscribe-show-open" message that is answered; its reply
// echoes the request's id and properties, so this also bounds the reply. A
// larger one is answered REALTIME_INVALID_MESSAGE. The properties a file
// dialog takes are a few short flags.
inline constexpr std::size_t kMaxShowOpenRequestBytes = 16u << 10;

// The handler of GET /ws: checks the handshake (400, 405 or 426 with a plain
// text body when it is not a valid WebSocket upgrade; 403 for a refused
// Origin or Host), picks the subprotocol to echo and hands the upgraded
// socket to handle_socket.
base::http::Handler ws_upgrade_handler(std::shared_ptr<const WsHandlerState> state);

// Why a request is not an acceptable WebSocket handshake (405, 426 or 400
// with the reason as plain text), or nullopt; shared by every upgrade route.
std::optional<base::HttpResponse> check_websocket_handshake(const base::http::Request& req);

// The connection task: authenticates (the first of `tokens` that verifies,
// the tokens the extractor found in the upgrade request), registers, runs
// both loops, tears down. A connection whose session ends meanwhile (see
// WebSocketManager::end_lapsed_sessions) receives one REALTIME_AUTH_EXPIRED
// "realtime.error" event and a close frame 1008 "session ended".
base::Task<void> handle_socket(std::shared_ptr<base::http::WebSocket> socket,
                               std::shared_ptr<const WsHandlerState> state,
                               std::vector<std::string> tokens);

// Handles one inbound text frame of a registered connection; replies go
// through the manager's queue of that connection.
void handle_text_message(ConnectionId id, std::string_view text, const WsHandlerState& state);

// Writes the error event straight to the socket, then a close frame 1008
// with `reason`; for connections that were never registered.
base::Task<void> send_realtime_error_and_close(base::http::WebSocket& socket,
                                               std::string_view reason, RealtimeError error);

// The subprotocol to echo for the request's headers: the first
// sec-websocket-protocol value when it is visible ASCII and equals one of
// the requested protocols (all values split at commas, trimmed), else none.
std::optional<std::string> select_subprotocol(const base::http::Headers& headers);

// Whether an Origin header value may open the socket under `policy`, for a
// request with this Host header (nullopt when absent).
bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                    const OriginPolicy& policy);

}  // namespace quroui::realtime
