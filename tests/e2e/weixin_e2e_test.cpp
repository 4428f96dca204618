// The WeChat plugin and the QR-code login through the real binary, against
// a loopback iLink that the process reaches through QUROUI_WEIXIN_API_BASE
// (the login) and the enable request's "baseUrl" (the plugin).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/child_process.h"
#include "support/fake_ilink_api.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

using quroui::testkit::FakeIlinkApi;
using namespace std::chrono_literals;

// What `curl -N` prints for the whole login stream.
std::string weixin_curl_login(std::uint16_t port) {
  quroui::testkit::ChildProcess curl(
      {"curl", "-N", "-s", "-S", "--max-time", "90",
       "http://127.0.0.1:" + std::to_string(port) + "/api/channel/weixin/login"});
  curl.wait_for_output([](const std::string&) { return false; }, 95s);
  EXPECT_EQ(curl.wait(5s), 0) << curl.err();
  return curl.out();
}

TEST(WeixinE2E, EnablePollsWithTheCursorAndTheTokenStaysOutOfTheLog) {
  FakeIlinkApi ilink;
  ilink.push_updates({200, R"({"ret":0,"get_updates_buf":"cur-1"})"});
  TempDir data;
  auto server = ServerProcess::local(data.path());
  const nlohmann::json enable = {{"plugin_id", "weixin"},
                                 {"config",
                                  {{"credentials",
                                    {{"bot_token", "tok-e2e-secret"},
                                     {"account_id", "acc"},
                                     {"baseUrl", ilink.base() + "/"}}}}}};
  auto enabled = server.call("POST", "/api/channel/plugins/enable", enable.dump());
  EXPECT_EQ(enabled.status, 200);
  EXPECT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})")
      << enabled.body;
  ASSERT_TRUE(ilink.wait_for([](const auto& calls) { return calls.size() >= 2; }));
  auto polls = ilink.calls("getupdates");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].target, "/ilink/bot/getupdates");
  EXPECT_EQ(polls[0].body, R"({"get_updates_buf":"","base_info":{}})");
  EXPECT_EQ(FakeIlinkApi::header_value(polls[0].head, "Content-Type"), "application/json");
  EXPECT_EQ(FakeIlinkApi::header_value(polls[0].head, "AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(FakeIlinkApi::header_value(polls[0].head, "Authorization"), "Bearer tok-e2e-secret");
  EXPECT_EQ(FakeIlinkApi::header_value(polls[0].head, "X-WECHAT-UIN").size(), 8u);
  EXPECT_EQ(polls[1].body, R"({"get_updates_buf":"cur-1","base_info":{}})");

  const auto listed = success_data(server.get("/api/channel/plugins"));
  bool seen = false;
  for (const auto& p : listed) {
    if (p.value("type", "") != "weixin") continue;
    seen = true;
    EXPECT_EQ(p.value("status", ""), "running") << p.dump();
  }
  EXPECT_TRUE(seen) << listed.dump();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.out().find("tok-e2e-secret"), std::string::npos);
  EXPECT_EQ(server.err().find("tok-e2e-secret"), std::string::npos);
  EXPECT_TRUE(files_holding(data.path(), "tok-e2e-secret").empty());
}

TEST(WeixinE2E, QrLoginStreamsStatusesKeepAliveAndErrors) {
  FakeIlinkApi ilink;
  quroui::testkit::ScopedEnv base("QUROUI_WEIXIN_API_BASE", ilink.base());
  TempDir data;
  auto server = ServerProcess::local(data.path());
  const std::string qr = "event: qr\ndata: {\"qrcodeData\":\"https://qr.example/ticket-1\"}\n\n";

  // wait, scaned, scaned, confirmed: one scanned event, then done.
  ilink.push_status({200, R"({"status":"wait"})"});
  ilink.push_status({200, R"({"status":"scaned"})"});
  ilink.push_status({200, R"({"status":"scaned"})"});
  ilink.push_status({200, R"({"status":"confirmed","bot_token":"t","ilink_bot_id":"b1"})"});
  EXPECT_EQ(weixin_curl_login(server.port()),
            qr + "event: scanned\ndata: {}\n\n" +
                "event: done\ndata: {\"accountId\":\"b1\",\"botToken\":\"t\",\"baseUrl\":\"" +
                ilink.base() + "\"}\n\n");
  const auto statuses = ilink.calls("get_qrcode_status");
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0].target, "/ilink/bot/get_qrcode_status?qrcode=ticket-1");
  EXPECT_EQ(ilink.calls("get_bot_qrcode").at(0).target, "/ilink/bot/get_bot_qrcode?bot_type=3");

  // A status held 17 s: the stream says ":" meanwhile; a 504 is retried;
  // "expired" ends it.
  ilink.push_status({200, R"({"status":"wait"})", 17s});
  ilink.push_status({504, "upstream slow"});
  ilink.push_status({200, R"({"status":"expired"})"});
  EXPECT_EQ(weixin_curl_login(server.port()),
            qr + ":\n\n" + "event: error\ndata: {\"message\":\"QR code expired\"}\n\n");

  // A 500 ends the flow with the platform's answer.
  ilink.push_status({500, "broken"});
  EXPECT_EQ(weixin_curl_login(server.port()),
            qr + "event: error\ndata: {\"message\":\"Status poll failed: Platform API error: "
                 "ilink/bot/get_qrcode_status HTTP 500 Internal Server Error: broken\"}\n\n");
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace e2e
