// A loopback HTTP/1.1 server for tests of HTTP clients: it records every
// request head and hands each connection, with its request, to a script
// that writes whatever the test needs (an answer, a redirect, an error, a
// head followed by silence). One request per connection; each connection is
// served on a thread of its own and closed when the script returns.
//
//   LoopbackHttpServer server([](int fd, const LoopbackHttpServer::Request& r) {
//     LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, 2) + "ok");
//   });
//   fetch(server.url("/file"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quroui::testkit {

class LoopbackHttpServer {
 public:
  struct Request {
    std::string head;    // request line and header fields, without the blank line
    std::string target;  // "/path?query" from the request line
    int index = 0;       // the connection's number, from 0, in accept order
    std::string body;    // the request body, as far as its Content-Length goes
  };
  using Script = std::function<void(int fd, const Request& request)>;

  // Listens on 127.0.0.1 at a port the system chooses. Throws
  // std::runtime_error when no socket can be bound.
  explicit LoopbackHttpServer(Script script);
  // Listens on the loopback address `address` ("127.0.0.2", "::1") at
  // `port`, or at one the system chooses when 0. Throws like the above.
  LoopbackHttpServer(Script script, const std::string& address, std::uint16_t port = 0);
  // Wakes scripts blocked in wait_for_stop, then joins every thread.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path) const;
  // The request heads received so far, in arrival order.
  std::vector<std::string> heads() const;

  // For scripts: blocks until the server is being destroyed, which is how a
  // script leaves a connection hanging (a stalled body).
  void wait_for_stop();

  // Waits until the client closes the connection; true when it did within
  // `limit`.
  static bool wait_for_close(int fd, std::chrono::milliseconds limit);
  // Writes all of `data`, giving up silently when the peer has gone.
  static void send_all(int fd, std::string_view data);
  // Writes `piece` over and over until the peer has gone: a hostile server
  // whose answer never ends.
  static void send_until_closed(int fd, std::string_view piece);
  // "HTTP/1.1 <status> Status", "Connection: close", the `extra` field lines,
  // "Content-Length" when given, and the blank line.
  static std::string head(int status, const std::vector<std::string>& extra,
                          std::optional<std::size_t> content_length);

 private:
  void accept_loop();
  void serve(int fd, int index);

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::vector<std::string> heads_;
};

}  // namespace quroui::testkit
