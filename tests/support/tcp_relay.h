// A loopback TCP relay between a client under test and a loopback server:
// every connection accepted is forwarded, byte for byte both ways, to the
// server's port. Switched to dropping, it stands for a network that is
// gone: each new connection is accepted and closed at once, without a
// byte, and the connections it was forwarding are cut. Switched back, it
// forwards again.
//
//   TcpRelay relay(stand_in_port);
//   ScopedEnv base{"QUROUI_..._API_BASE", relay.url()};
//   relay.set_dropping(true);
//   relay.wait_for_dropped(3, 30s);  // the client tried three times
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quroui::testkit {

class TcpRelay {
 public:
  // Listens on 127.0.0.1 at a port the system chooses; forwards to
  // 127.0.0.1:`target_port`. Throws std::runtime_error when no socket can
  // be bound.
  explicit TcpRelay(std::uint16_t target_port);
  // Cuts every connection and joins every thread.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;

  void set_dropping(bool on);
  // The connections closed at once while dropping, since the start.
  std::size_t dropped() const;
  // Waits until dropped() reaches `count`; false after `limit`.
  bool wait_for_dropped(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void accept_loop();
  void forward(int client, int server);

  std::uint16_t target_port_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool dropping_ = false;
  bool stopping_ = false;
  std::size_t dropped_ = 0;
  // The sockets of the connections being forwarded, cut by a switch to
  // dropping.
  std::set<int> live_;
  std::vector<std::thread> forwarders_;
  std::thread acceptor_;
};

}  // namespace quroui::testkit
