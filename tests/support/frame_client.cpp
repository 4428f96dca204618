#include "support/frame_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace support {

FrameClient::FrameClient(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

FrameClient::~FrameClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FrameClient::header(std::uint32_t length) {
  std::string h(4, '\0');
  h[0] = static_cast<char>((length >> 24) & 0xff);
  h[1] = static_cast<char>((length >> 16) & 0xff);
  h[2] = static_cast<char>((length >> 8) & 0xff);
  h[3] = static_cast<char>(length & 0xff);
  return h;
}

bool FrameClient::send_raw(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FrameClient::send_json(std::string_view payload) {
  return send_raw(header(static_cast<std::uint32_t>(payload.size()))) && send_raw(payload);
}

FrameClient::Wait FrameClient::read_some(std::string& out,
                                         std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return Wait::kClosed;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::kTimeout;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Wait::kTimeout;
    if (r < 0) return Wait::kClosed;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Wait::kClosed;
    out.append(buf, static_cast<std::size_t>(n));
    return Wait::kData;
  }
}

std::optional<std::string> FrameClient::read_frame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pending_.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(pending_.data());
      const std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                                 (std::size_t{b[2]} << 8) | std::size_t{b[3]};
      if (pending_.size() >= 4 + length) {
        std::string payload = pending_.substr(4, length);
        pending_.erase(0, 4 + length);
        return payload;
      }
    }
    if (read_some(pending_, deadline) != Wait::kData) return std::nullopt;
  }
}

bool FrameClient::closed_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  const Wait w = read_some(got, deadline);
  return w == Wait::kClosed && got.empty() && pending_.empty();
}

std::optional<std::string> FrameClient::read_to_close(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got = std::move(pending_);
  pending_.clear();
  for (;;) {
    const Wait w = read_some(got, deadline);
    if (w == Wait::kClosed) return got;
    if (w == Wait::kTimeout) return std::nullopt;
  }
}

bool FrameClient::silent_for(std::chrono::milliseconds quiet) {
  std::string got;
  return read_some(got, std::chrono::steady_clock::now() + quiet) == Wait::kTimeout &&
         pending_.empty();
}

std::optional<std::string> FrameClient::call(std::uint64_t id, std::string_view method,
                                             std::string_view params_json) {
  std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")";
  req += method;
  req += '"';
  if (!params_json.empty()) {
    req += R"(,"params":)";
    req += params_json;
  }
  req += '}';
  if (!send_json(req)) return std::nullopt;
  return read_frame(std::chrono::seconds(5));
}

}  // namespace support
