// What the Bedrock tests share: Debian's python3 with botocore, the
// reference scripts beside this file, running them, and the Bedrock mock
// (bedrock_mock.py) as a child process over a directory of its own.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace quroui::testkit::bedrock {

inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Empty when /usr/bin/python3 with botocore can run; else why not (the
// reason a test skips with).
inline std::string botocore_missing() {
  if (!std::filesystem::exists(kSystemPython)) return "/usr/bin/python3 is not installed";
  auto probe = run_process({kSystemPython, "-c", "import botocore.auth, botocore.eventstream"},
                           std::chrono::seconds(30));
  if (probe.status != 0) return "python3-botocore is not installed: " + probe.err;
  return {};
}

// A script of tests/providers.
inline std::string bedrock_script(const std::string& name) {
  return std::string(QUROUI_SOURCE_DIR) + "/tests/providers/" + name;
}

// A LoopbackHttpServer script answering every request 200 "{}": an
// endpoint that would take anything, for tests that show nothing reaches it.
inline void answer_anything(int fd, const LoopbackHttpServer::Request&) {
  LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, 2) + "{}");
}

// The mock over a fresh directory, signing checked against these keys.
// The runtime's answers come from `scenarios` (scenarios.json), the control
// plane's from `control` (control.json); see bedrock_mock.py.
//
//   BedrockMock mock({.access_key = "AK", .secret_key = "SK", .region = "us-west-2"});
//   if (!mock.skip_reason().empty()) GTEST_SKIP() << mock.skip_reason();
//   ASSERT_TRUE(mock.failure().empty()) << mock.failure();
//   ... mock.endpoint(), mock.ca_file() ...
//   for (const auto& seen : mock.requests()) ... seen["path"], seen["signature_ok"] ...
class BedrockMock {
 public:
  struct Keys {
    std::string access_key;
    std::string secret_key;
    std::optional<std::string> token;
    std::string region;
  };

  explicit BedrockMock(Keys keys, const nlohmann::json& scenarios = nlohmann::json::object(),
                       const nlohmann::json& control = nlohmann::json::object()) {
    skip_reason_ = botocore_missing();
    if (skip_reason_.empty() && !find_executable("openssl"))
      skip_reason_ = "openssl is not installed";
    if (!skip_reason_.empty()) return;
    dir_ = std::make_unique<TempDir>("bedrock_mock");
    std::ofstream(dir_->path() / "scenarios.json") << scenarios.dump();
    set_control(control);
    std::vector<std::string> args = {kSystemPython,  bedrock_script("bedrock_mock.py"),
                                     "--dir",        dir_->path().string(),
                                     "--access-key", keys.access_key,
                                     "--secret-key", keys.secret_key,
                                     "--region",     keys.region};
    if (keys.token) args.insert(args.end(), {"--token", *keys.token});
    process_ = std::make_unique<ChildProcess>(std::move(args));
    const bool up = process_->wait_for_output(
        [](const std::string& out) { return out.find('\n') != std::string::npos; },
        std::chrono::seconds(60));
    const std::string out = process_->out();
    if (!up || !out.starts_with("PORT ")) {
      failure_ = "the mock did not start: " + out + process_->err();
      return;
    }
    port_ = std::stoi(out.substr(5));
  }
  ~BedrockMock() {
    if (process_) process_->stop();
  }
  BedrockMock(const BedrockMock&) = delete;
  BedrockMock& operator=(const BedrockMock&) = delete;

  // Why the mock cannot run here (a missing tool): the test skips.
  const std::string& skip_reason() const { return skip_reason_; }
  // Why it did not start although it could: the test fails.
  const std::string& failure() const { return failure_; }

  int port() const { return port_; }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The CA the client must trust.
  std::string ca_file() const { return (dir_->path() / "ca.pem").string(); }
  // The control plane's answers from now on (read anew for every request).
  void set_control(const nlohmann::json& control) const {
    std::ofstream(dir_->path() / "control.json") << control.dump();
  }

  // The requests the mock saw, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    if (!dir_) return out;
    std::ifstream in(dir_->path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string skip_reason_;
  std::string failure_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace quroui::testkit::bedrock
