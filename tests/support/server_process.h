// The `pellixcore` binary as a child process, for black-box tests and
// benchmarks: started with chosen arguments, its port announcement awaited,
// spoken to over HTTP, stopped, its output collected.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"

namespace quroui::testkit {

class ServerProcess {
 public:
  // Starts `binary` with `args`, stdout and stderr captured, NO_COLOR=1 in
  // its environment. Throws std::system_error when it cannot be started.
  ServerProcess(std::string binary, std::vector<std::string> args);
  ServerProcess(ServerProcess&&) noexcept = default;
  ServerProcess& operator=(ServerProcess&&) = delete;
  // A server still running is killed (SIGKILL).
  ~ServerProcess() = default;

  // `extra` followed by the arguments of a server on an ephemeral port of
  // 127.0.0.1 over `data_dir`, in local mode (the desktop host's) or in
  // remote mode (every client must log in).
  static std::vector<std::string> local_arguments(const std::filesystem::path& data_dir,
                                                  std::vector<std::string> extra = {});
  static std::vector<std::string> remote_arguments(const std::filesystem::path& data_dir,
                                                   std::vector<std::string> extra = {});

  // Waits for the announcement line ("PELLIXCORE_LISTENING {...,"port":N}")
  // and takes the port from it; false when the process ended first or the
  // time ran out.
  bool wait_for_announcement(std::chrono::milliseconds limit = std::chrono::seconds(90));
  // wait_for_announcement() or std::runtime_error("no announcement: <stderr>").
  void require_announcement();
  // 0 until the announcement has been seen.
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

  // One request on a fresh connection (see http_request()).
  HttpResult request(const std::string& method, const std::string& target,
                     const HttpHeaders& headers = {}, const std::string& body = {});
  HttpResult get(const std::string& target) { return request("GET", target); }

  // Sends `signal` and waits for the exit status (nullopt on time-out).
  std::optional<int> stop(int signal = SIGTERM,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for the process to end by itself.
  std::optional<int> wait(std::chrono::milliseconds limit) { return child_.wait(limit); }

  // Reads output until `found(out())` holds (see ChildProcess).
  bool wait_for_output(const std::function<bool(const std::string& out)>& found,
                       std::chrono::milliseconds limit) {
    return child_.wait_for_output(found, limit);
  }

  // Everything read from stdout and stderr so far (see ChildProcess).
  const std::string& out() { return child_.out(); }
  const std::string& err() { return child_.err(); }

 private:
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

}  // namespace quroui::testkit
