// A bare loopback peer of the team MCP frames, the baseline of the
// benchmarks that time a tools/call through a session's frame endpoint: a
// blocking thread that accepts one connection, reads each length-prefixed
// frame whole and writes back a fixed answer, byte for byte what the real
// server answered. `on_frame`, when given, runs between the read and the
// answer, for a baseline that does the same storage work by hand.
//
//   bench::FrameEchoServer bare(FrameClient::header(n) + answer);
//   support::FrameClient baseline(bare.port());
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace bench {

class FrameEchoServer {
 public:
  // `answer` is a whole frame (header included).
  explicit FrameEchoServer(std::string answer, std::function<void()> on_frame = {})
      : answer_(std::move(answer)), on_frame_(std::move(on_frame)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::fprintf(stderr, "frame echo server: no loopback listener\n");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FrameEchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  FrameEchoServer(const FrameEchoServer&) = delete;
  FrameEchoServer& operator=(const FrameEchoServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  static bool read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string payload;
    for (;;) {
      unsigned char h[4];
      if (!read_exact(fd, reinterpret_cast<char*>(h), 4)) break;
      const std::size_t n =
          (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
      payload.resize(n);
      if (!read_exact(fd, payload.data(), n)) break;
      if (on_frame_) on_frame_();
      // Header and payload as two writes, as the server writes them.
      if (::send(fd, answer_.data(), 4, MSG_NOSIGNAL) != 4) break;
      const auto rest = static_cast<ssize_t>(answer_.size() - 4);
      if (::send(fd, answer_.data() + 4, answer_.size() - 4, MSG_NOSIGNAL) != rest) break;
    }
    ::close(fd);
  }

  std::string answer_;
  std::function<void()> on_frame_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace bench
