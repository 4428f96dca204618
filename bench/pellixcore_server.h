// The `pellixcore` binary as the server of a benchmark that measures
// through it: started once, its announcement awaited, its output read all
// along by a thread of its own (a server that logs every request would soon
// stall on a pipe that nobody reads), stopped with SIGTERM when it goes.
// Any failure aborts the run with a message: a benchmark that went on
// after one would time something else.
//
//   bench::PellixcoreServer server(PELLIXCORE_BINARY, args, "my_bench");
//   auto answer = server.request("GET", "/health");
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"

namespace bench {

class PellixcoreServer {
 public:
  // `name` prefixes the failure messages.
  PellixcoreServer(std::string binary, std::vector<std::string> args, std::string name)
      : name_(std::move(name)), process_(std::move(binary), std::move(args)) {
    if (!process_.wait_for_announcement()) fail("no announcement: " + process_.err());
    port_ = process_.port();
    pump_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        process_.wait_for_output([&](const std::string&) { return stop.stop_requested(); },
                                 std::chrono::milliseconds(50));
      }
    });
  }
  ~PellixcoreServer() {
    pump_.request_stop();
    pump_.join();
    process_.stop(SIGTERM);
  }
  PellixcoreServer(const PellixcoreServer&) = delete;
  PellixcoreServer& operator=(const PellixcoreServer&) = delete;

  // One request on a fresh loopback connection; a failed connection ends
  // the run (it may be on a client thread, where an exception would end it
  // less legibly).
  quroui::testkit::HttpResult request(const std::string& method, const std::string& target,
                                      const quroui::testkit::HttpHeaders& headers = {},
                                      const std::string& body = {}) const {
    try {
      return quroui::testkit::http_request(port_, method, target, headers, body);
    } catch (const std::exception& e) {
      fail(fmt::format("{} {}: {}", method, target, e.what()));
    }
  }

  // For a client of its own (bodies beyond what http_request reads) and
  // for reading the server's memory figures.
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }

  [[noreturn]] void fail(const std::string& what) const {
    std::fprintf(stderr, "%s: %s\n", name_.c_str(), what.c_str());
    std::abort();
  }

 private:
  std::string name_;
  quroui::testkit::ServerProcess process_;
  std::uint16_t port_ = 0;
  std::jthread pump_;
};

}  // namespace bench
