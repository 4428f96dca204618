// A small blocking WebSocket client for tests of `/ws` and of any other
// WebSocket endpoint on 127.0.0.1: opens the handshake with chosen headers
// and subprotocol, sends and reads text frames with a time limit, and
// reports the close frame the server sent. Each client runs its own I/O, so
// a test thread can block on it while a server runs elsewhere in the
// process; Beast stays inside ws_client.cpp.
//
//   auto ws = WsClient::connect(server.port(), {.headers = {{"Authorization", bearer}}});
//   ASSERT_TRUE(ws.upgraded()) << ws.error();
//   ws.send_text(R"({"name":"pong","data":null})");
//   auto frame = ws.read_text();            // nullopt: closed, failed or timed out
//   auto close = ws.wait_for_close();       // the server's close code and reason
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.h"

namespace quroui::testkit {

struct WsClose {
  int code = 0;
  std::string reason;
};

// Not thread-safe: one thread at a time uses a client.
class WsClient {
 public:
  struct Options {
    // Extra request headers of the handshake (cookies, authorization, ...);
    // a field the handshake sets itself (Host, Origin) is replaced.
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as the one "Sec-WebSocket-Protocol" header when set.
    std::optional<std::string> subprotocol;
    std::string target = "/ws";
    // Limit of the TCP connect and the handshake together.
    std::chrono::milliseconds handshake_limit{10000};
  };

  // Connects to 127.0.0.1:`port` and runs the handshake (Host is
  // "127.0.0.1:<port>"). Never throws: a
  // refused or failed handshake leaves `upgraded()` false, with the answer
  // (when one came) in `handshake_response()` and the cause in `error()`.
  static WsClient connect(std::uint16_t port, const Options& options);
  static WsClient connect(std::uint16_t port) { return connect(port, Options{}); }

  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();

  // True after a 101 answer, until the connection closes or fails.
  bool upgraded() const;
  bool is_open() const;
  // The handshake's HTTP answer: 101 and its headers when upgraded, the
  // refusal (status, headers, body) otherwise, status 0 when none came.
  const HttpResult& handshake_response() const;
  // The last failure (connect, handshake, read, write, time-out), or empty.
  const std::string& error() const;

  // The payload of the next data frame. Nullopt when the server closed the
  // connection (see `close_frame()`), a read failed, or `limit` ran out; a
  // time-out cancels the read and leaves the client closed. The default
  // limits are generous upper bounds, meant for a loaded machine.
  std::optional<std::string> read_text(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends one text frame; false when the write failed or ran out of time.
  bool send_text(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends one binary frame; false as for send_text.
  bool send_binary(std::string_view bytes,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads and discards frames until the server's close frame; returns it,
  // or nullopt when the connection ended otherwise or `limit` ran out.
  std::optional<WsClose> wait_for_close(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The close frame received from the server, once seen.
  const std::optional<WsClose>& close_frame() const;
  // Starts and completes a close handshake from this side.
  void close(int code = 1000, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  bool send_frame(std::string_view payload, bool binary, std::chrono::milliseconds limit);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quroui::testkit
