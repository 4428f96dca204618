#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quroui::testkit {

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(std::uint16_t target_port) : target_port_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("relay: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listener_);
    throw std::runtime_error("relay: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  for (auto& t : forwarders_) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string TcpRelay::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TcpRelay::set_dropping(bool on) {
  std::lock_guard lock(mu_);
  dropping_ = on;
  if (on) {
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
}

std::size_t TcpRelay::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool TcpRelay::wait_for_dropped(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return stopping_ || dropped_ >= count; }) &&
         dropped_ >= count;
}

void TcpRelay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(client);
        return;
      }
      if (dropping_) {
        ::close(client);
        ++dropped_;
        cv_.notify_all();
        continue;
      }
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(target_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    live_.insert(client);
    live_.insert(server);
    forwarders_.emplace_back([this, client, server] { forward(client, server); });
  }
}

void TcpRelay::forward(int client, int server) {
  char buffer[16384];
  for (bool open = true; open;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const int from = fds[i].fd;
      const int to = from == client ? server : client;
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // Either side closing (or the relay cutting) ends the connection.
      if (n <= 0 || !write_all(to, buffer, static_cast<std::size_t>(n))) open = false;
    }
  }
  std::lock_guard lock(mu_);
  live_.erase(client);
  live_.erase(server);
  ::close(client);
  ::close(server);
}

}  // namespace quroui::testkit
