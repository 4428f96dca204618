// The real MCP "everything" server (the npm test peer) over one of its HTTP
// transports, on a free loopback port, for the MCP HTTP transport tests.
//
//   EverythingServer server("sse");   // or "streamableHttp"
//   if (auto why = server.unavailable()) GTEST_SKIP() << *why;
//   connect(server.url("/sse"));
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/loopback_http_server.h"

namespace quroui::testkit {

// A loopback port that was free a moment ago and has no listener now.
inline std::uint16_t unused_loopback_port() {
  LoopbackHttpServer probe([](int, const LoopbackHttpServer::Request&) {});
  return probe.port();
}

class EverythingServer {
 public:
  // Starts the server with `transport` ("sse" or "streamableHttp") and
  // waits until its port accepts connections.
  explicit EverythingServer(std::string transport) {
    const auto program = std::filesystem::path(QUROUI_SOURCE_DIR) / ".node-peers" /
                         "node_modules" / "@modelcontextprotocol" / "server-everything" /
                         "dist" / "index.js";
    if (!find_executable("node")) {
      why_ = "node is not on PATH";
      return;
    }
    if (!std::filesystem::exists(program)) {
      why_ = program.string() + " is not installed";
      return;
    }
    port_ = unused_loopback_port();
    ProcessOptions options{.env = {"PORT=" + std::to_string(port_)},
                           .stderr_path = "/dev/null",
                           .new_process_group = true};
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", program.string(), transport}, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepts(port_)) {
      if (std::chrono::steady_clock::now() > deadline || child_->wait(std::chrono::milliseconds(100))) {
        why_ = "the everything server did not start";
        return;
      }
    }
  }
  ~EverythingServer() {
    if (child_) child_->stop(SIGTERM, std::chrono::seconds(5));
  }

  // Why the server is not there (for GTEST_SKIP), or nullopt.
  const std::optional<std::string>& unavailable() const { return why_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  std::optional<std::string> why_;
};

}  // namespace quroui::testkit
