// The DingTalk plugin through the real binary, against the loopback open
// platform of dingtalk_mock.mjs (Node http and `ws`), reached through
// QUROUI_DINGTALK_API_BASE.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/child_process.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<nlohmann::json> dingtalk_mock_log(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

TEST(DingtalkE2E, EnableRegistersStreamsAnswersAndReportsTheClose) {
  const fs::path ws_dir = fs::path(QUROUI_SOURCE_DIR) / ".node-peers/node_modules/ws";
  if (!fs::exists("/usr/bin/node") || !fs::exists(ws_dir / "wrapper.mjs")) {
    GTEST_SKIP() << "node or the ws package is not installed";
  }
  TempDir data;
  const fs::path log = data.path() / "dingtalk.jsonl";
  quroui::testkit::ChildProcess mock(
      {"/usr/bin/node", std::string(QUROUI_SOURCE_DIR) + "/tests/e2e/dingtalk_mock.mjs",
       ws_dir.string(), log.string()});
  ASSERT_TRUE(mock.wait_for_output(
      [](const std::string& out) { return out.find('\n') != std::string::npos; }, 10s))
      << mock.err();
  const int mock_port = nlohmann::json::parse(mock.out().substr(0, mock.out().find('\n')))["port"];
  quroui::testkit::ScopedEnv base("QUROUI_DINGTALK_API_BASE",
                                  "http://127.0.0.1:" + std::to_string(mock_port));
  auto server = ServerProcess::local(data.path() / "home");

  auto enabled = server.call("POST", "/api/channel/plugins/enable",
                             R"({"plugin_id":"dingtalk","config":{"credentials":)"
                             R"({"client_id":"cid","client_secret":"cs"}}})");
  EXPECT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");

  // Both frames answered, then DingTalk closes: the row turns to error.
  std::string status;
  for (int i = 0; i < 300 && status != "error"; ++i) {
    std::this_thread::sleep_for(50ms);
    for (const auto& p : success_data(server.get("/api/channel/plugins"))) {
      if (p.value("type", "") == "dingtalk") status = p.value("status", "");
    }
  }
  EXPECT_EQ(status, "error");

  std::vector<nlohmann::json> requests;
  std::vector<std::string> frames;
  std::vector<std::string> upgrades;
  for (const auto& event : dingtalk_mock_log(log)) {
    if (event["kind"] == "request") requests.push_back(event);
    if (event["kind"] == "frame") frames.push_back(event["text"]);
    if (event["kind"] == "upgrade") upgrades.push_back(event["url"]);
  }
  // The enable checks the credentials with a plugin of its own first,
  // which launches (and stops) a loop too: every connection must look
  // alike, and the kept plugin's must have seen both frames answered.
  auto first_of = [&](std::string_view path) {
    for (const auto& r : requests) {
      if (r["path"] == path) return r;
    }
    ADD_FAILURE() << "no request to " << path;
    return nlohmann::json::object();
  };
  EXPECT_EQ(first_of("/v1.0/oauth2/accessToken")["body"], R"({"appKey":"cid","appSecret":"cs"})");
  EXPECT_EQ(first_of("/v1.0/im/robot/info")["headers"]["x-acs-dingtalk-access-token"],
            "at-secret-1");
  for (const auto& r : requests) {
    if (r["path"] != "/v1.0/gateway/connections/open") continue;
    EXPECT_EQ(
        r["body"],
        R"({"clientId":"cid","clientSecret":"cs","subscriptions":[{"type":"EVENT","topic":"*"},)"
        R"({"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"},)"
        R"({"type":"CALLBACK","topic":"/v1.0/card/instances/callback"}],"ua":"qurocore"})");
  }
  ASSERT_FALSE(upgrades.empty());
  for (const auto& u : upgrades) EXPECT_EQ(u, "/stream?ticket=tk-secret-1");
  const std::string ack =
      R"({"code":200,"headers":{"contentType":"application/json","messageId":"m1"},)"
      R"("message":"OK","data":"{\"response\":\"SUCCESS\"}"})";
  const std::string pong =
      R"({"code":200,"headers":{"contentType":"application/json","messageId":"p1"},)"
      R"("message":"OK","data":"D-1"})";
  EXPECT_NE(std::find(frames.begin(), frames.end(), ack), frames.end());
  EXPECT_NE(std::find(frames.begin(), frames.end(), pong), frames.end());
  for (const auto& f : frames) EXPECT_TRUE(f == ack || f == pong) << f;

  EXPECT_EQ(server.stop(), 0);
  for (const std::string secret : {"tk-secret-1", "at-secret-1", "clientSecret", "appSecret"}) {
    EXPECT_EQ(server.out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(server.err().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace e2e
