// Starts the real `pellixcore` binary for black-box tests: reads its port
// announcement, talks HTTP to it, stops it and collects its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The path of the binary under test.
std::string server_binary();

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

class ServerProcess {
 public:
  // Starts the binary with `args`; stdout and stderr are captured.
  explicit ServerProcess(std::vector<std::string> args);
  ~ServerProcess();
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&&) = delete;

  // Starts a server in local mode on an ephemeral port over `data_dir` and
  // waits for its announcement; the extra arguments come first.
  static ServerProcess local(const std::filesystem::path& data_dir,
                             std::vector<std::string> extra = {});
  // The same in remote mode (no `--local`): every client must log in.
  static ServerProcess remote(const std::filesystem::path& data_dir,
                              std::vector<std::string> extra = {});

  // Waits for the announcement line; false when the process ended first or
  // the time ran out.
  bool wait_for_announcement(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  HttpResult request(const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     const std::string& body = {});
  HttpResult get(const std::string& target) { return request("GET", target); }

  // Sends `signal` and waits for the exit status (nullopt on time-out).
  std::optional<int> stop(int signal = 15,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the process to end by itself.
  std::optional<int> wait(std::chrono::milliseconds limit);

  // Everything read from stdout and stderr so far (drains the pipes).
  const std::string& out();
  const std::string& err();

 private:
  void drain(bool block_until_eof);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::uint16_t port_ = 0;
  std::optional<int> exit_status_;
};

// Runs the binary to completion (for runs that fail early).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run_to_exit(std::vector<std::string> args,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace e2e
