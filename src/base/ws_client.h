// A persistent client WebSocket (ws:// or wss://) to an outside service:
// live transcription relays and chat-platform long connections.
//
//   auto connector = build_ws_connector();               // TLS settings
//   auto ws = co_await WsClient::connect(url, {{"Authorization", "Token k"}},
//                                          *connector, {});
//   co_await (*ws)->send_binary(chunk);
//   auto frame = co_await (*ws)->next_frame();          // Text, Binary, Close, Ended, Error
//
// One reader per connection reads frames into a small queue the moment they
// arrive, and `next_frame` only waits on that queue: a Beast read cannot be
// abandoned halfway through a frame, but a wait on the queue can, so a
// caller that races `next_frame` against something else and drops it loses
// nothing. Writes are one at a time (the caller's), each bounded by the
// write limit: a provider that stops reading fails the write instead of
// holding the caller. Dropping the client closes the TCP connection at once
// (no close exchange).
//
// Runs on the awaiting coroutine's executor, which must be a strand (a
// server connection's is).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"

namespace base {

// The TLS client settings of an outgoing WebSocket: the system's trusted
// roots (OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR
// replace), TLS 1.2 and 1.3 only, certificate and host-name verification,
// Server Name Indication, ALPN "http/1.1".
struct WsConnector;
using WsConnectorPtr = std::shared_ptr<const WsConnector>;

// The connector, or the TLS library's error text.
std::expected<WsConnectorPtr, std::string> build_ws_connector();

// A ws:// or wss:// URL taken apart for the handshake.
struct WsTarget {
  bool tls = false;
  std::string host;         // without brackets for an IPv6 literal
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // as the URL wrote the authority's host[:port]
  std::string target;       // path and query, "/" when empty
};
// The URL's target, or why it is no WebSocket URL.
std::expected<WsTarget, std::string> parse_ws_url(std::string_view url);

// A header value may carry tab and bytes from 0x20 up, except 0x7F.
bool valid_header_value(std::string_view value);

struct WsClientLimits {
  // Address resolution, TCP, TLS and the upgrade together.
  std::chrono::milliseconds connect{10'000};
  // Each frame written (its flush included).
  std::chrono::milliseconds write{10'000};
  // Largest message read; a bigger one fails the read (an Error frame)
  // before it is buffered whole.
  std::size_t read_message_max = std::size_t{16} << 20;
  // TCP keep-alive on the socket: probes after this long without traffic,
  // then every `keepalive_interval`, the connection failing after
  // `keepalive_probes` unanswered ones. A peer that vanished without a FIN
  // then ends the read with an error instead of holding it for ever.
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{10};
  int keepalive_probes = 3;
};

struct WsConnectFailure {
  // Set when the server answered the upgrade with another response.
  std::optional<int> status;
  std::string reason;  // the response's reason phrase
  std::string body;    // the response body, lossy UTF-8
  // Otherwise the failure's text ("timed out" when the limit ran out).
  std::string message;
};

struct WsFrame {
  enum class Kind {
    Text,
    Binary,
    Close,  // the peer's close frame (answered by the library)
    Ended,  // the connection is gone: after Close, or an end of stream
            // without a close frame
    Error,  // a read failed (reset, keep-alive timeout, message over the
            // read limit, protocol violation); `data` holds the text
  };
  Kind kind = Kind::Ended;
  std::string data;
};

class WsClient {
 public:
  virtual ~WsClient() = default;

  static base::Task<std::expected<std::unique_ptr<WsClient>, WsConnectFailure>> connect(
      WsTarget target, std::vector<std::pair<std::string, std::string>> headers,
      WsConnectorPtr connector, WsClientLimits limits);

  // Each sends one frame and waits for it to be written; the error text
  // otherwise ("timed out" after the write limit).
  virtual base::Task<std::expected<void, std::string>> send_text(std::string text) = 0;
  virtual base::Task<std::expected<void, std::string>> send_binary(std::string bytes) = 0;
  // A close frame without status code or reason.
  virtual base::Task<std::expected<void, std::string>> send_close() = 0;
  // The next frame; Ended for ever once the connection is gone. Safe to
  // abandon: a cancelled wait throws operation_aborted and takes nothing.
  virtual base::Task<WsFrame> next_frame() = 0;

  // The socket's keep-alive idle time as the kernel holds it; nullopt when
  // keep-alive is off or the socket is gone. (Not pure: test doubles of the
  // client need not say.)
  virtual std::optional<std::chrono::seconds> keepalive_idle() const { return std::nullopt; }
};

}  // namespace base
