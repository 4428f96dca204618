// A WebSocket client on 127.0.0.1 for latency benchmarks that tells two
// moments apart for every frame it receives:
//
//   arrival   when the frame's last bytes entered the client's socket: the
//             kernel's receive time stamp of the newest segment a read
//             returned (SO_TIMESTAMPNS), so a frame never counts as earlier
//             than it was. This is when the server's work on the frame is
//             over.
//   read      when the client's thread had the bytes in hand; this adds the
//             time the client's own thread took to wake up and run.
//
// Both are CLOCK_MONOTONIC nanoseconds (bench::monotonic_ns). One thread of
// its own reads with blocking recvmsg and answers pings; frames of a
// fragmented message are joined and the message gets the stamps of the
// read that completed it.
//
//   bench::StampedWsClient client(port, "/ws",
//       [&](std::string_view text, std::int64_t arrival_ns, std::int64_t read_ns) {...});
//   ...
//   client.close();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "stamped_chunks.h"

namespace bench {

class StampedWsClient {
 public:
  // Called on the client's thread, in frame order, for every text or binary
  // message; `payload` lives until the call returns.
  using OnFrame =
      std::function<void(std::string_view payload, std::int64_t arrival_ns, std::int64_t read_ns)>;

  // Connects to 127.0.0.1:`port`, upgrades `target` and starts reading.
  // Throws std::system_error when the connection fails and
  // std::runtime_error when the server refuses the upgrade.
  StampedWsClient(std::uint16_t port, std::string target, OnFrame on_frame)
      : on_frame_(std::move(on_frame)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
      fail("SO_TIMESTAMPNS");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      fail("connect");
    }
    upgrade(port, target);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~StampedWsClient() {
    close();
    if (fd_ >= 0) ::close(fd_);
  }
  StampedWsClient(const StampedWsClient&) = delete;
  StampedWsClient& operator=(const StampedWsClient&) = delete;

  // Shuts the socket down without a close handshake (the server sees the
  // peer go) and waits for the reader: no frame is delivered afterwards.
  // Idempotent.
  void close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }

 private:
  // For the constructor's failures: the destructor does not run.
  void drop_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[noreturn]] void fail(const char* what) {
    const int error = errno;
    drop_socket();
    throw std::system_error(error, std::generic_category(), what);
  }

  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Sends the upgrade request and reads the answer's head; bytes after it
  // stay in `pending_` as the first frames.
  void upgrade(std::uint16_t port, const std::string& target) {
    send_all("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    for (;;) {
      const std::size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string_view head(pending_.data(), end);
        if (!head.starts_with("HTTP/1.1 101")) {
          drop_socket();
          throw std::runtime_error("the server refused the upgrade: " +
                                   std::string(head.substr(0, head.find("\r\n"))));
        }
        pending_.erase(0, end + 4);
        return;
      }
      char buffer[1024];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("upgrade answer");
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void read_loop() {
    // The kernel stamps in CLOCK_REALTIME; each read converts with the two
    // clocks' offset taken at that read.
    deliver(monotonic_ns(), monotonic_ns());
    char data[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (;;) {
      iovec iov{data, sizeof data};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &message, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      const std::int64_t read = monotonic_ns();
      std::int64_t arrival = read;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          timespec real{};
          ::clock_gettime(CLOCK_REALTIME, &real);
          const std::int64_t offset = to_ns(real) - monotonic_ns();
          arrival = std::min(read, to_ns(stamp) - offset);
        }
      }
      pending_.append(data, static_cast<std::size_t>(n));
      if (!deliver(arrival, read)) return;
    }
  }

  static std::int64_t to_ns(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }

  // Hands every whole frame in `pending_` on; false once the server closed
  // or sent a masked frame, which a server never may.
  bool deliver(std::int64_t arrival, std::int64_t read) {
    std::size_t at = 0;
    for (;;) {
      const std::string_view rest(pending_.data() + at, pending_.size() - at);
      if (rest.size() < 2) break;
      const auto b0 = static_cast<unsigned char>(rest[0]);
      const auto b1 = static_cast<unsigned char>(rest[1]);
      if ((b1 & 0x80) != 0) return false;
      std::size_t header = 2;
      std::uint64_t length = b1 & 0x7f;
      if (length == 126 || length == 127) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (rest.size() < 2 + bytes) break;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
          length = (length << 8) | static_cast<unsigned char>(rest[2 + i]);
        }
        header += bytes;
      }
      if (rest.size() - header < length) break;
      const std::string_view body = rest.substr(header, static_cast<std::size_t>(length));
      at += header + static_cast<std::size_t>(length);
      const int opcode = b0 & 0x0f;
      const bool fin = (b0 & 0x80) != 0;
      if (opcode == 0x8) return false;
      if (opcode == 0x9) {
        pong(body);
      } else if (opcode <= 0x2) {  // continuation, text, binary
        if (fin && message_.empty()) {
          // The usual case: a whole message in one frame, handed on in place.
          on_frame_(body, arrival, read);
        } else {
          message_ += body;
          if (fin) {
            on_frame_(message_, arrival, read);
            message_.clear();
          }
        }
      }
    }
    pending_.erase(0, at);
    return true;
  }

  // A client's frames are masked; the key need not be secret here.
  void pong(std::string_view payload) {
    if (payload.size() > 125) return;
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    std::string frame;
    frame.push_back(static_cast<char>(0x8a));
    frame.push_back(static_cast<char>(0x80 | payload.size()));
    frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ key[i % 4]);
    send_all(frame);
  }

  OnFrame on_frame_;
  int fd_ = -1;
  std::string pending_;
  std::string message_;
  std::thread reader_;
};

}  // namespace bench
