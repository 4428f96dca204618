// The Lark bot through the `pellixcore` binary against the Node mock of the
// platform (tests/support/lark_mock.mjs, QUROUI_LARK_HOST pointing at it):
// enabling, the long connection's endpoint request, pings, acks, the
// bounded reassembly, the loop's end on the platform's close frame, and
// the log free of the connection's secrets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server_process.h"
#include "support/lark_mock.h"
#include "support/process_memory.h"
#include "support/scoped_env.h"
#include "ws_client.h"

namespace e2e {
namespace lark_bot_e2e {

using Json = nlohmann::json;
using quroui::testkit::LarkMock;
using namespace std::chrono_literals;

Json lark_e2e_data(const std::string& message_id, const std::string& payload,
                   const std::string& sum, const std::string& seq) {
  return {{"method", 1},
          {"service", 42},
          {"headers",
           Json::array({Json::array({"type", "event"}), Json::array({"message_id", message_id}),
                        Json::array({"sum", sum}), Json::array({"seq", seq})})},
          {"payload", payload}};
}

Json lark_e2e_pong(int interval) {
  return {{"method", 0},
          {"headers", Json::array({Json::array({"type", "pong"})})},
          {"payload", Json{{"PingInterval", interval},
                           {"ReconnectCount", -1},
                           {"ReconnectInterval", 120},
                           {"ReconnectNonce", 30}}
                          .dump()}};
}

class LarkBotE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    mock_ = LarkMock::start(QUROUI_SOURCE_DIR);
    if (!mock_) GTEST_SKIP() << "node, ws or protobufjs is not installed";
    host_.emplace("QUROUI_LARK_HOST", mock_->host());
  }
  void send(const std::vector<Json>& frames) {
    Json body = Json::object();
    body["frames"] = Json(frames);
    auto sent = mock_->control("send", body);
    ASSERT_TRUE(sent.contains("sent")) << sent.dump();
  }
  std::size_t count(const std::string& type) {
    return LarkMock::frames_of_type(mock_->log(), type).size();
  }
  bool wait_count(const std::string& type, std::size_t n) {
    return mock_->wait_for(
        [&](const Json& log) { return LarkMock::frames_of_type(log, type).size() >= n; });
  }
  double last_ping_gap() {
    auto pings = LarkMock::frames_of_type(mock_->log(), "ping");
    if (pings.size() < 2) return 0;
    return (pings.back()["at"].get<double>() - pings[pings.size() - 2]["at"].get<double>()) / 1000;
  }

  std::unique_ptr<LarkMock> mock_;
  std::optional<quroui::testkit::ScopedEnv> host_;
  TempDir data_{"lark-e2e"};
};

TEST_F(LarkBotE2E, LongConnectionThroughTheBinary) {
  auto server = ServerProcess::local(data_.path());
  auto ws = registered_ws_client(server.port());

  auto enabled = server.call(
      "POST", "/api/channel/plugins/enable",
      R"({"plugin_id":"lark","config":{"credentials":{"app_id":"a","app_secret":"s"}}})");
  ASSERT_EQ(enabled.status, 200);
  EXPECT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  ASSERT_TRUE(wait_count("ping", 2)) << "no pings";
  auto endpoint = LarkMock::requests(mock_->log(), "POST", "/callback/ws/endpoint");
  ASSERT_EQ(endpoint.size(), 1u);
  EXPECT_EQ(endpoint[0]["body"], R"({"AppID":"a","AppSecret":"s"})");
  for (const auto& ping : LarkMock::frames_of_type(mock_->log(), "ping")) {
    EXPECT_EQ(ping["frame"]["service"], 42);
  }
  EXPECT_NEAR(last_ping_gap(), 1.0, 0.5);

  // Three parts in the order 2, 0, 1: three acks. The whole event again,
  // with the same event id: acked once more.
  const std::string event =
      Json{{"header", {{"event_id", "ev_e2e"}, {"event_type", "im.message.receive_v1"}}},
           {"event",
            {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
             {"message",
              {{"message_id", "om_in"},
               {"chat_id", "oc_chat"},
               {"message_type", "text"},
               {"content", R"({"text":"hi"})"}}}}}}
          .dump();
  const std::size_t third = event.size() / 3;
  send({lark_e2e_data("m1", event.substr(2 * third), "3", "2"),
        lark_e2e_data("m1", event.substr(0, third), "3", "0"),
        lark_e2e_data("m1", event.substr(third, third), "3", "1"),
        lark_e2e_data("m2", event, "1", "0")});
  ASSERT_TRUE(wait_count("event", 4));

  // Absurd part counts are acknowledged and dropped: the server's memory
  // stays flat.
  const auto rss_before = quroui::testkit::process_memory_kib(server.pid(), "VmRSS");
  std::vector<Json> huge;
  for (int i = 0; i < 200; ++i) {
    huge.push_back(
        lark_e2e_data("h" + std::to_string(i), std::string(4096, 'x'), "4000000000", "0"));
  }
  send(huge);
  ASSERT_TRUE(wait_count("event", 204));
  const auto rss_after = quroui::testkit::process_memory_kib(server.pid(), "VmRSS");
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << rss_before << " -> " << rss_after << " KiB";

  // PingInterval 0 keeps 1 s; 2 slows the pings.
  send({lark_e2e_pong(0)});
  std::size_t before = count("ping");
  ASSERT_TRUE(wait_count("ping", before + 2));
  EXPECT_NEAR(last_ping_gap(), 1.0, 0.5);
  send({lark_e2e_pong(2)});
  before = count("ping");
  ASSERT_TRUE(wait_count("ping", before + 2));
  EXPECT_NEAR(last_ping_gap(), 2.0, 0.5);

  // The platform's close frame ends the loop: status error, and the event.
  mock_->control("close");
  auto changed = await_event(
      ws, "channel.plugin-status-changed",
      [](const Json& data) {
        return data.value("plugin_id", "") == "lark" &&
               data["status"].value("status", "") == "error";
      },
      10s);
  ASSERT_TRUE(changed.has_value()) << ws.error();
  auto list = server.get("/api/channel/plugins");
  const Json plugins = success_data(list, true);
  bool found = false;
  for (const auto& p : plugins) {
    if (p["plugin_id"] != "lark") continue;
    found = true;
    EXPECT_EQ(p["status"], "error") << p.dump();
  }
  EXPECT_TRUE(found);

  (void)server.stop();
  EXPECT_FALSE(files_holding(data_.path(), "Lark WS loop exited").empty());
  // The tenant token, the connection ticket and the request bodies with
  // the secret appear nowhere, in the log files or the console.
  for (const std::string secret :
       {"t-mock-tenant-token", "tk-mock-ticket", "AppSecret", "\"app_secret\":\"s\""}) {
    EXPECT_TRUE(files_holding(data_.path(), secret).empty()) << secret;
    EXPECT_EQ(server.err().find(secret), std::string::npos) << secret;
    EXPECT_EQ(server.out().find(secret), std::string::npos) << secret;
  }
}

}  // namespace lark_bot_e2e
}  // namespace e2e
