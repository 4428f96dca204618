// The end-to-end tests' view of the test support: the `pellixcore` binary of
// this build, started over a scratch directory and driven from outside.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace e2e {

using quroui::testkit::HttpResult;
using quroui::testkit::TempDir;
using RunResult = quroui::testkit::ProcessResult;

// The path of the binary under test.
std::string server_binary();

// The binary under test as a child process (see quroui::testkit::ServerProcess).
class ServerProcess : public quroui::testkit::ServerProcess {
 public:
  // Starts the binary with `args`; stdout and stderr are captured.
  explicit ServerProcess(std::vector<std::string> args)
      : quroui::testkit::ServerProcess(server_binary(), std::move(args)) {}

  // Starts a server in local mode on an ephemeral port over `data_dir` and
  // waits for its announcement (std::runtime_error without one); the extra
  // arguments come first. Without a "--managed-resources-mode" among them
  // the server runs in mode bundled, so that its start-up preparation of
  // the Node runtime never downloads anything.
  static ServerProcess local(const std::filesystem::path& data_dir,
                             std::vector<std::string> extra = {});
  // The same in remote mode (no `--local`): every client must log in.
  static ServerProcess remote(const std::filesystem::path& data_dir,
                              std::vector<std::string> extra = {});

  // One request, `body` sent as JSON unless it is empty; the server's output
  // is read afterwards, so that its log lines never fill the pipes.
  HttpResult call(const std::string& method, const std::string& target,
                  const std::string& body = {});
};

// The `data` of a 200 success envelope; null, with a test failure, for any
// other answer. With `without_message`, a `message` key fails the test too.
nlohmann::json success_data(const HttpResult& r, bool without_message = false);

// The answer's body as JSON; discarded (not an exception) when it is none.
nlohmann::json body_of(const HttpResult& r);

// The error envelope with this status and code, and with this message when
// one is given (any other message must not be empty).
void expect_error(const HttpResult& r, int status, std::string_view code,
                  std::optional<std::string> error = std::nullopt);

// The exact bytes of an error envelope with this message and code.
std::string error_body(std::string_view error, std::string_view code = "BAD_REQUEST");

// The files under `dir` (the database, its WAL, the logs, ...) whose bytes
// hold `text`: for checking that a secret never lands on disk in clear.
std::vector<std::string> files_holding(const std::filesystem::path& dir, std::string_view text);

// Runs the binary to completion (for runs that fail early).
RunResult run_to_exit(std::vector<std::string> args,
                      std::chrono::milliseconds limit = std::chrono::seconds(120));

// A loopback port nothing listens on right now.
std::uint16_t unused_loopback_port();

}  // namespace e2e
