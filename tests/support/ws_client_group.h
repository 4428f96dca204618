// Many WebSocket clients that read at once on a few shared I/O threads: for
// fan-out measurements and tests where a blocking client per connection
// (WsClient) would measure the test's own threads rather than the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quroui::testkit {

class WsClientGroup {
 public:
  // Receives each data frame as it arrives. Called on the receiving
  // client's strand: calls for one client never overlap and come in frame
  // order, calls for different clients may run at the same time. `payload`
  // lives until the call returns.
  using OnFrame = std::function<void(std::size_t client, std::string_view payload)>;

  struct Options {
    std::string target = "/ws";
    // Threads running the clients' I/O.
    int threads = 2;
  };

  // Connects `count` clients to 127.0.0.1:`port` one after another (client
  // i is the i-th to finish its handshake) and starts their reads. Throws
  // std::runtime_error (a boost::system::system_error) when a connection or
  // a handshake fails.
  WsClientGroup(std::uint16_t port, std::size_t count, OnFrame on_frame, Options options);
  WsClientGroup(std::uint16_t port, std::size_t count, OnFrame on_frame)
      : WsClientGroup(port, count, std::move(on_frame), Options{}) {}
  // Shuts the connections down (as close() does) and stops the threads.
  ~WsClientGroup();
  WsClientGroup(const WsClientGroup&) = delete;
  WsClientGroup& operator=(const WsClientGroup&) = delete;

  // Shuts every connection's socket down without a close handshake: the
  // server sees the peer go, and no frame is delivered afterwards.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quroui::testkit
