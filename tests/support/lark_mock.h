// The Node mock of the Lark/Feishu open platform (lark_mock.mjs) as a
// child process, and its control calls. Tests skip when node or the npm
// peers (ws, protobufjs) are not installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"

namespace quroui::testkit {

class LarkMock {
 public:
  // Nothing when node or the packages are missing.
  static std::unique_ptr<LarkMock> start(
      const std::string& source_dir,
      std::optional<std::pair<std::string, std::string>> cert_and_key = std::nullopt) {
    const std::string modules = source_dir + "/.node-peers/node_modules";
    if (!std::filesystem::exists("/usr/bin/node") ||
        !std::filesystem::exists(modules + "/protobufjs/package.json") ||
        !std::filesystem::exists(modules + "/ws/package.json")) {
      return nullptr;
    }
    std::vector<std::string> argv = {"/usr/bin/node", source_dir + "/tests/support/lark_mock.mjs",
                                     modules};
    if (cert_and_key) {
      argv.push_back(cert_and_key->first);
      argv.push_back(cert_and_key->second);
    }
    auto mock = std::unique_ptr<LarkMock>(new LarkMock(std::move(argv)));
    if (!mock->child_.wait_for_output(
            [](const std::string& out) { return out.find('\n') != std::string::npos; },
            std::chrono::seconds(20))) {
      return nullptr;
    }
    mock->port_ = static_cast<std::uint16_t>(
        nlohmann::json::parse(mock->child_.out().substr(0, mock->child_.out().find('\n')))
            .at("port")
            .get<int>());
    return mock;
  }

  std::uint16_t port() const { return port_; }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }

  nlohmann::json control(const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) const {
    auto result = http_request(port_, "POST", "/mock/" + path,
                               {{"Content-Type", "application/json"}}, body.dump());
    return nlohmann::json::parse(result.body.empty() ? std::string("{}") : result.body);
  }
  nlohmann::json log() const {
    return nlohmann::json::parse(http_request(port_, "GET", "/mock/log").body);
  }
  // The log entries with "event" == `event`.
  std::vector<nlohmann::json> events(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (const auto& entry : log()) {
      if (entry.value("event", "") == event) out.push_back(entry);
    }
    return out;
  }
  // Polls the log until `done` holds or `limit` passes.
  bool wait_for(const std::function<bool(const nlohmann::json& log)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done(log())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Frames the client sent whose "type" header is `type`.
  static std::vector<nlohmann::json> frames_of_type(const nlohmann::json& log,
                                                    const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : log) {
      if (entry.value("event", "") != "frame") continue;
      for (const auto& h : entry["frame"]["headers"]) {
        if (h[0] == "type" && h[1] == type) {
          out.push_back(entry);
          break;
        }
      }
    }
    return out;
  }
  // The HTTP requests whose method and path (before "?") match.
  static std::vector<nlohmann::json> requests(const nlohmann::json& log, const std::string& method,
                                              const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : log) {
      if (entry.value("event", "") != "http" || entry["method"] != method) continue;
      const std::string url = entry["url"];
      if (url.substr(0, url.find('?')) == path) out.push_back(entry);
    }
    return out;
  }

 private:
  explicit LarkMock(std::vector<std::string> argv)
      : child_(std::move(argv), ProcessOptions{.stderr_path = "/dev/null"}) {}
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

}  // namespace quroui::testkit
