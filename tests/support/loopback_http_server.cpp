#include "support/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <stdexcept>

namespace quroui::testkit {

LoopbackHttpServer::LoopbackHttpServer(Script script)
    : LoopbackHttpServer(std::move(script), "127.0.0.1") {}

LoopbackHttpServer::LoopbackHttpServer(Script script, const std::string& address,
                                       std::uint16_t port)
    : script_(std::move(script)) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    throw std::runtime_error("loopback HTTP server: not an address: " + address);
  }
  listener_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("loopback HTTP server cannot listen on " + address);
  }
  port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  // The acceptor has ended, so nothing adds connections any more.
  for (auto& t : connections_) t.join();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> LoopbackHttpServer::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void LoopbackHttpServer::wait_for_stop() {
  std::unique_lock lock(mu_);
  stop_cv_.wait(lock, [this] { return stopping_; });
}

void LoopbackHttpServer::send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LoopbackHttpServer::send_until_closed(int fd, std::string_view piece) {
  for (;;) {
    for (std::string_view rest = piece; !rest.empty();) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

bool LoopbackHttpServer::wait_for_close(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

std::string LoopbackHttpServer::head(int status, const std::vector<std::string>& extra,
                                     std::optional<std::size_t> content_length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\nConnection: close\r\n";
  for (const auto& line : extra) out += line + "\r\n";
  if (content_length) out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  return out + "\r\n";
}

void LoopbackHttpServer::accept_loop() {
  for (int index = 0;; ++index) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

namespace {

std::optional<std::size_t> content_length_of(const std::string& head) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const auto colon = head.find(':', at);
    const auto line_end = head.find("\r\n", at);
    if (colon == std::string::npos || (line_end != std::string::npos && colon > line_end)) continue;
    std::string name = head.substr(at, colon - at);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-length") continue;
    const std::string value = head.substr(
        colon + 1, line_end == std::string::npos ? std::string::npos : line_end - colon - 1);
    try {
      return static_cast<std::size_t>(std::stoull(value));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

void LoopbackHttpServer::serve(int fd, int index) {
  std::string received;
  char buffer[4096];
  while (received.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  const auto head_end = received.find("\r\n\r\n");
  Request request{received.substr(0, head_end), "", index, received.substr(head_end + 4)};
  auto first_space = request.head.find(' ');
  request.target = request.head.substr(first_space + 1,
                                       request.head.find(' ', first_space + 1) - first_space - 1);
  // The body, as far as a Content-Length announces one.
  if (auto length = content_length_of(request.head)) {
    while (request.body.size() < *length) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
  }
  {
    std::lock_guard lock(mu_);
    heads_.push_back(request.head);
  }
  script_(fd, request);
  // Let the client read everything before the socket goes away.
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace quroui::testkit
