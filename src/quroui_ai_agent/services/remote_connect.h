// The reachability check of a remote agent: open a WebSocket client
// connection to its URL and drop it as soon as the opening handshake has
// completed. Used by the connection test before an agent is saved and by the
// handshake of a saved agent.
//
// The attempt runs entirely on the caller's I/O executor (no blocking
// thread), and a time limit ends it: when the limit passes, the resolver and
// the socket are cancelled and the attempt returns TimedOut at once, so
// nothing of it outlives the request that started it.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "base/task.h"

namespace quroui::ai_agent {

// Why an attempt did not reach an open WebSocket.
struct WsConnectError {
  enum class Kind {
    Failed,    // name resolution, TCP, TLS, an HTTP answer without upgrade, a bad URL
    TimedOut,  // the time limit passed first
    Internal,  // an unexpected fault inside the attempt itself
  };
  Kind kind = Kind::Failed;
  // The client library's own description of the failure ("Connection
  // refused", "The WebSocket handshake was declined by the remote peer",
  // "certificate verify failed", ...); empty for TimedOut.
  std::string message;
};

struct WsConnectOptions {
  // The whole attempt, redirects included, must end within this.
  std::chrono::milliseconds limit{10'000};
  // Redirect answers (301, 302, 303, 307, 308 with a Location) followed
  // before giving up.
  int max_redirects = 3;
};

// Performs the RFC 6455 opening handshake with `url` ("ws://" over TCP,
// "wss://" over TLS verified against the system's trust store, honouring
// SSL_CERT_FILE and SSL_CERT_DIR), then closes the connection without
// sending or receiving a message. The request carries the opening
// handshake's own header fields only: no authorization, token or key, on the
// first request or after a redirect. A redirect may point to another ws or
// wss URL, or to http/https (taken as ws/wss); relative locations resolve
// against the URL that answered.
base::Task<std::expected<void, WsConnectError>> connect_websocket(std::string url,
                                                                  WsConnectOptions options);

}  // namespace quroui::ai_agent
