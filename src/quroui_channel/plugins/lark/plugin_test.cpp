#include "quroui_channel/plugins/lark/plugin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "quroui_channel/plugins/plugin_test_harness.h"
#include "support/child_process.h"
#include "support/lark_mock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::channel::lark {
namespace {

using api_types::PluginStatus;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::LarkMock;

// The plugin against the Node mock of the platform, in the harness (its own
// thread, the inbound queues and the back-off's waits recorded).
class LarkPluginTest : public testing::PluginHarness<LarkPlugin> {
 protected:
  void SetUp() override {
    mock_ = LarkMock::start(QUROUI_SOURCE_DIR, tls_files());
    if (!mock_) GTEST_SKIP() << "node, ws or protobufjs is not installed";
    LarkLoopOptions options;
    options.sleep = recording_sleeper();
    plugin_ = std::make_unique<LarkPlugin>(mock_->host(), std::move(options));
  }
  virtual std::optional<std::pair<std::string, std::string>> tls_files() { return std::nullopt; }

  ChannelResult<void> init(std::optional<std::string> app_id, std::optional<std::string> secret) {
    api_types::PluginConfig config;
    config.credentials.app_id = std::move(app_id);
    config.credentials.app_secret = std::move(secret);
    return run(plugin_->initialize(std::move(config), callbacks_));
  }
  void start_good() {
    ASSERT_TRUE(init("a", "s"));
    ASSERT_TRUE(run(plugin_->start()));
    ASSERT_TRUE(mock_->wait_for([](const Json& log) {
      for (const auto& e : log) {
        if (e["event"] == "upgrade") return true;
      }
      return false;
    })) << "no WebSocket upgrade";
  }
  std::vector<api_types::UnifiedIncomingMessage> messages_within(std::chrono::milliseconds limit,
                                                                 std::size_t want) {
    std::vector<api_types::UnifiedIncomingMessage> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && out.size() < want) {
      if (auto m = messages_->try_recv()) {
        out.push_back(std::move(*m));
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return out;
  }
  // A vector, not a Json: a braced list of one object would be that object.
  void send_frames(const std::vector<Json>& frames) {
    Json body = Json::object();
    body["frames"] = Json(frames);
    auto sent = mock_->control("send", body);
    ASSERT_TRUE(sent.contains("sent")) << sent.dump();
  }
  std::size_t count_of(const std::string& type) {
    return LarkMock::frames_of_type(mock_->log(), type).size();
  }
  bool wait_count(const std::string& type, std::size_t n) {
    return mock_->wait_for(
        [&](const Json& log) { return LarkMock::frames_of_type(log, type).size() >= n; });
  }
  // Seconds between the last two pings.
  double last_ping_gap() {
    auto pings = LarkMock::frames_of_type(mock_->log(), "ping");
    if (pings.size() < 2) return 0;
    return (pings.back()["at"].get<double>() - pings[pings.size() - 2]["at"].get<double>()) / 1000;
  }

  std::unique_ptr<LarkMock> mock_;
};

std::string lark_event_text(const std::string& event_id, const std::string& text) {
  return Json{{"schema", "2.0"},
              {"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
                {"message",
                 {{"message_id", "om_in"},
                  {"chat_id", "oc_chat"},
                  {"message_type", "text"},
                  {"content", Json{{"text", text}}.dump()},
                  {"create_time", "1700000000000"}}}}}}
      .dump();
}

Json lark_data(const std::string& message_id, const std::string& type, const std::string& payload,
               std::optional<std::pair<std::string, std::string>> sum_seq = std::nullopt) {
  Json headers = Json::array({Json::array({"type", type}), Json::array({"message_id", message_id}),
                              Json::array({"trace_id", "tr_" + message_id})});
  if (sum_seq) {
    headers.push_back(Json::array({"sum", sum_seq->first}));
    headers.push_back(Json::array({"seq", sum_seq->second}));
  }
  return {
      {"method", 1}, {"service", 42}, {"seq_id", 7}, {"headers", headers}, {"payload", payload}};
}

Json lark_pong(int interval) {
  return {{"method", 0},
          {"service", 42},
          {"headers", Json::array({Json::array({"type", "pong"})})},
          {"payload", Json{{"PingInterval", interval},
                           {"ReconnectCount", -1},
                           {"ReconnectInterval", 120},
                           {"ReconnectNonce", 30}}
                          .dump()}};
}

TEST_F(LarkPluginTest, CredentialsAndLifecycle) {
  auto missing = init("", "s");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ChannelError::Kind::InvalidConfig);
  EXPECT_EQ(plugin_->last_error(), std::optional<std::string>("Missing Lark app_id"));
  EXPECT_EQ(plugin_->status(), PluginStatus::Error);
  EXPECT_FALSE(init("a", std::nullopt));
  EXPECT_EQ(plugin_->last_error(), std::optional<std::string>("Missing Lark app_secret"));
  EXPECT_TRUE(
      LarkMock::requests(mock_->log(), "POST", "/open-apis/auth/v3/tenant_access_token/internal")
          .empty());

  ASSERT_TRUE(init("a", "s"));
  EXPECT_EQ(plugin_->status(), PluginStatus::Ready);
  ASSERT_TRUE(plugin_->bot_info().has_value());
  EXPECT_EQ(plugin_->bot_info()->id, "ou_bot");
  EXPECT_EQ(plugin_->bot_info()->display_name, "Mock Bot");
  const auto log = mock_->log();
  auto token = LarkMock::requests(log, "POST", "/open-apis/auth/v3/tenant_access_token/internal");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["body"], R"({"app_id":"a","app_secret":"s"})");
  auto info = LarkMock::requests(log, "GET", "/open-apis/bot/v3/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["headers"]["authorization"], "Bearer t-mock-tenant-token");

  ASSERT_TRUE(run(plugin_->start()));
  EXPECT_EQ(plugin_->status(), PluginStatus::Running);
  auto again = run(plugin_->start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ChannelError::Kind::ConnectionFailed);
  EXPECT_EQ(again.error().text(), "Plugin not initialized");
  EXPECT_EQ(plugin_->status(), PluginStatus::Error);
  ASSERT_TRUE(run(plugin_->stop()));
  EXPECT_EQ(plugin_->status(), PluginStatus::Stopped);
  auto after = run(plugin_->send_message("oc_chat", {}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ChannelError::Kind::PlatformApi);
  EXPECT_EQ(after.error().text(), "Plugin not initialized");
}

TEST_F(LarkPluginTest, RepliesAreCardsWithExactBodies) {
  ASSERT_TRUE(init("a", "s"));
  api_types::UnifiedOutgoingMessage pairing;
  pairing.text = "Pair with code 123456";
  pairing.buttons = api_types::ButtonRows{
      {{"Refresh", "pairing.refresh", std::nullopt}, {"Check", "pairing.check", std::nullopt}},
      {{"Help", "pairing.help", std::nullopt}}};
  auto sent = run(plugin_->send_message("oc_chat", pairing));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, "om_1");
  auto to_user = run(plugin_->send_message("ou_user", {}));
  ASSERT_TRUE(to_user);
  api_types::UnifiedOutgoingMessage final_text;
  final_text.text = "**x**";
  ASSERT_TRUE(run(plugin_->edit_message("oc_chat", "om_1", final_text)));
  // The same card again, and a reply that grows past the cut, change
  // nothing the chat shows: not sent.
  ASSERT_TRUE(run(plugin_->edit_message("oc_chat", "om_1", final_text)));
  api_types::UnifiedOutgoingMessage growing;
  for (const std::size_t size : {5000, 6000, 7000}) {
    growing.text = std::string(size, 'y');
    ASSERT_TRUE(run(plugin_->edit_message("oc_chat", "om_1", growing)));
  }

  const std::string expected_card =
      R"({"config":{"update_multi":true},"elements":[{"content":"Pair with code 123456","tag":"markdown"},{"actions":[)"
      R"({"tag":"button","text":{"content":"Refresh","tag":"plain_text"},"type":"primary","value":{"action":"platform:pairing.refresh"}},)"
      R"({"tag":"button","text":{"content":"Check","tag":"plain_text"},"type":"primary","value":{"action":"platform:pairing.check"}},)"
      R"({"tag":"button","text":{"content":"Help","tag":"plain_text"},"type":"primary","value":{"action":"platform:pairing.help"}}],"tag":"action"}]})";
  const auto log = mock_->log();
  auto posts = LarkMock::requests(log, "POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["url"], "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>())["content"], expected_card);
  EXPECT_EQ(posts[0]["body"], R"({"receive_id":"oc_chat","msg_type":"interactive","content":)" +
                                  Json(expected_card).dump() + "}");
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer t-mock-tenant-token");
  EXPECT_EQ(posts[1]["url"], "/open-apis/im/v1/messages?receive_id_type=open_id");
  auto patches = LarkMock::requests(log, "PATCH", "/open-apis/im/v1/messages/om_1");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(
      patches[0]["body"],
      R"({"content":"{\"config\":{\"update_multi\":true},\"elements\":[{\"content\":\"**x**\",\"tag\":\"markdown\"}]}"})");
  // One token serves every call.
  EXPECT_EQ(
      LarkMock::requests(log, "POST", "/open-apis/auth/v3/tenant_access_token/internal").size(),
      1u);
}

// The card calls the platform answered (not those it refused for the
// rate), in order: (method, card text).
std::vector<std::pair<std::string, std::string>> lark_answered_cards(const Json& log) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& e = log[i];
    if (e["event"] != "http" || e["url"].get<std::string>().rfind("/open-apis/im/v1/messages", 0))
      continue;
    if (i + 1 < log.size() && log[i + 1]["event"] == "rate-limited") continue;
    const Json card =
        Json::parse(Json::parse(e["body"].get<std::string>())["content"].get<std::string>());
    out.emplace_back(e["method"], card["elements"][0]["content"]);
  }
  return out;
}

// Lark's rate-limit answer (HTTP 429, code 99991400, x-ogw-ratelimit-reset)
// is waited out and the call made again; while it waits, the later calls
// of the same chat queue behind it, so the reply's edits keep their order.
TEST_F(LarkPluginTest, RateLimitedCardsWaitTheResetInTheChatsOrder) {
  ASSERT_TRUE(init("a", "s"));
  mock_->control("config", {{"rate_limits", 1}, {"rate_limit_reset", 1}});
  auto message = [](const std::string& text) {
    api_types::UnifiedOutgoingMessage m;
    m.text = text;
    return m;
  };
  // Asked at once, in this order; the first is refused and must wait.
  auto sent = start_task(plugin_->send_message("oc_chat", message("one")));
  auto second = start_task(plugin_->edit_message("oc_chat", "om_1", message("two")));
  auto third = start_task(plugin_->edit_message("oc_chat", "om_1", message("three")));
  auto first_result = sent.get();
  ASSERT_TRUE(first_result) << first_result.error().message();
  EXPECT_EQ(*first_result, "om_1");
  auto second_result = second.get();
  EXPECT_TRUE(second_result) << second_result.error().message();
  auto third_result = third.get();
  EXPECT_TRUE(third_result) << third_result.error().message();
  const auto log = mock_->log();
  EXPECT_EQ(mock_->events("rate-limited").size(), 1u);
  EXPECT_EQ(lark_answered_cards(log), (std::vector<std::pair<std::string, std::string>>{
                                          {"POST", "one"}, {"PATCH", "two"}, {"PATCH", "three"}}));
}

// A platform that keeps refusing: the attempts are bounded, and the last
// refusal is the call's error, code and message.
TEST_F(LarkPluginTest, ACallStillRateLimitedAfterItsAttemptsFails) {
  ASSERT_TRUE(init("a", "s"));
  mock_->control("config", {{"rate_limits", 100}, {"rate_limit_reset", 1}});
  api_types::UnifiedOutgoingMessage m;
  m.text = "lost?";
  auto sent = run(plugin_->send_message("oc_chat", m));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ChannelError::Kind::SendFailed);
  EXPECT_EQ(sent.error().text(),
            "Lark send card error (code=99991400): request trigger frequency limit");
  EXPECT_EQ(LarkMock::requests(mock_->log(), "POST", "/open-apis/im/v1/messages").size(),
            plugins::RateLimitPolicy{}.max_attempts);
}

TEST_F(LarkPluginTest, FragmentsAcksDuplicatesAndPresses) {
  start_good();
  auto endpoint = LarkMock::requests(mock_->log(), "POST", "/callback/ws/endpoint");
  ASSERT_EQ(endpoint.size(), 1u);
  EXPECT_EQ(endpoint[0]["body"], R"({"AppID":"a","AppSecret":"s"})");
  EXPECT_EQ(endpoint[0]["headers"]["locale"], "zh");

  const std::string event = lark_event_text("ev_1", "hello");
  const std::size_t third = event.size() / 3;
  send_frames({lark_data("m1", "event", event.substr(2 * third), std::pair{"3", "2"}),
               lark_data("m1", "event", event.substr(0, third), std::pair{"3", "0"}),
               lark_data("m1", "event", event.substr(third, third), std::pair{"3", "1"})});
  ASSERT_TRUE(wait_count("event", 3));
  auto got = messages_within(30s, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content.text, "hello");
  EXPECT_EQ(got[0].chat_id, "oc_chat");
  EXPECT_EQ(got[0].timestamp, 1700000000);
  auto acks = LarkMock::frames_of_type(mock_->log(), "event");
  ASSERT_EQ(acks.size(), 3u);
  for (const auto& ack : acks) {
    EXPECT_EQ(ack["frame"]["method"], 1);
    EXPECT_EQ(ack["frame"]["service"], 42);
    EXPECT_EQ(ack["frame"]["seq_id"], "7");
    EXPECT_EQ(ack["frame"]["payload"], R"({"code":200})");
    EXPECT_EQ(ack["frame"]["headers"],
              Json::parse(
                  R"([["type","event"],["message_id","m1"],["trace_id","tr_m1"],["biz_rt","0"]])"));
  }

  // The same event id again, an absurd part count, a text frame: acked
  // (the data frames), nothing delivered.
  send_frames({lark_data("m2", "event", event),
               lark_data("m3", "event", event, std::pair{"4000000000", "0"})});
  ASSERT_TRUE(wait_count("event", 5));
  // A card press answering a permission question: the pair, then the action.
  send_frames({lark_data(
      "m4", "card",
      R"({"operator":{"open_id":"ou_user"},"open_chat_id":"oc_chat","action":{"tag":"button","value":{"action":"chat:system.confirm:callId=c9,value=allow"}}})")});
  auto press = messages_within(30s, 1);
  ASSERT_EQ(press.size(), 1u);
  ASSERT_TRUE(press[0].action.has_value());
  EXPECT_EQ(press[0].action->action, "system.confirm");
  auto confirmation = confirmations_->try_recv();
  ASSERT_TRUE(confirmation.has_value());
  EXPECT_EQ(confirmation->call_id, "c9");
  EXPECT_TRUE(messages_within(300ms, 1).empty());
}

TEST_F(LarkPluginTest, PingsFollowThePlatformsInterval) {
  start_good();
  ASSERT_TRUE(wait_count("ping", 2));
  auto pings = LarkMock::frames_of_type(mock_->log(), "ping");
  EXPECT_EQ(pings[0]["frame"]["service"], 42);
  EXPECT_EQ(pings[0]["frame"]["method"], 0);
  EXPECT_NEAR(last_ping_gap(), 1.0, 0.5);
  // 0 would be a busy loop: the interval stays at 1 s.
  send_frames({lark_pong(0)});
  const std::size_t before = count_of("ping");
  ASSERT_TRUE(wait_count("ping", before + 2));
  EXPECT_NEAR(last_ping_gap(), 1.0, 0.5);
  send_frames({lark_pong(2)});
  const std::size_t slowed = count_of("ping");
  ASSERT_TRUE(wait_count("ping", slowed + 2));
  EXPECT_NEAR(last_ping_gap(), 2.0, 0.5);
}

// The platform closing the connection is met as a drop is: a back-off,
// a new endpoint and a new socket; the bot keeps running.
TEST_F(LarkPluginTest, ACloseFrameIsMetAsADrop) {
  start_good();
  mock_->control("close");
  ASSERT_TRUE(mock_->wait_for([](const Json& log) {
    return std::count_if(log.begin(), log.end(),
                         [](const Json& e) { return e["event"] == "upgrade"; }) >= 2;
  })) << "no second WebSocket upgrade";
  std::lock_guard lock(mu_);
  EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
  EXPECT_TRUE(loop_end_reasons_.empty());
  EXPECT_EQ(plugin_->status(), PluginStatus::Running);
  EXPECT_EQ(LarkMock::requests(mock_->log(), "POST", "/callback/ws/endpoint").size(), 2u);
}

// The platform asks to be connected to without limit: the back-off
// doubles to thirty seconds and the loop never gives up by itself (here
// it is told to stop at the twelfth wait).
TEST_F(LarkPluginTest, BackOffDoublesToThirtyAndNeverGivesUp) {
  mock_->control("config", {{"endpoint_failures", 100}});
  on_wait_ = [](std::size_t n) { return n < 12; };
  ASSERT_TRUE(init("a", "s"));
  ASSERT_TRUE(run(plugin_->start()));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      if (waits_.size() >= 12) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(run(plugin_->stop()));
  std::lock_guard lock(mu_);
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(waits_, (std::vector<ms>{ms(2000), ms(4000), ms(8000), ms(16000), ms(30000), ms(30000),
                                     ms(30000), ms(30000), ms(30000), ms(30000), ms(30000),
                                     ms(30000)}));
  EXPECT_TRUE(loop_end_reasons_.empty());
  EXPECT_EQ(LarkMock::requests(mock_->log(), "POST", "/callback/ws/endpoint").size(), 12u);
}

// Endpoint failure, endpoint success with a connect that fails, endpoint
// failure again: 2, 2, 4 — the success reset the count.
TEST_F(LarkPluginTest, AnEndpointSuccessResetsTheBackOff) {
  mock_->control("config",
                 {{"endpoint_failures", 1}, {"ws_url", "ws://127.0.0.1:1/ws?service_id=1"}});
  on_wait_ = [this](std::size_t n) {
    if (n == 2) mock_->control("config", {{"endpoint_failures", 1}});
    return n < 3;
  };
  ASSERT_TRUE(init("a", "s"));
  ASSERT_TRUE(run(plugin_->start()));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      if (waits_.size() >= 3) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(mu_);
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(waits_, (std::vector<ms>{ms(2000), ms(2000), ms(4000)}));
  // Ended by the sleeper (a stop): no report.
  EXPECT_TRUE(loop_end_reasons_.empty());
}

// While the platform fails in passing (the endpoint and the token endpoint
// answering 500) the loop backs off and tries again; once the token
// endpoint refuses the secret, the loop ends at once with its reason.
TEST_F(LarkPluginTest, OnlyARefusedSecretEndsTheLoop) {
  ASSERT_TRUE(init("a", "s"));
  mock_->control("config", {{"endpoint_failures", 100}, {"token_failures", 2}});
  on_wait_ = [this](std::size_t n) {
    if (n == 3) mock_->control("config", {{"revoked", true}});
    return n < 10;
  };
  ASSERT_TRUE(run(plugin_->start()));
  const std::string reason = "Lark refused the app credentials: app secret invalid (code 10014)";
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && plugin_->status() != PluginStatus::Error) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(plugin_->status(), PluginStatus::Error);
  EXPECT_EQ(plugin_->last_error(), std::optional<std::string>(reason));
  ASSERT_TRUE(run(plugin_->stop()));
  std::lock_guard lock(mu_);
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(waits_, (std::vector<ms>{ms(2000), ms(4000), ms(8000)}));
  EXPECT_EQ(loop_end_reasons_, std::vector<std::string>{reason});
  EXPECT_EQ(LarkMock::requests(mock_->log(), "POST", "/callback/ws/endpoint").size(), 4u);
}

// Over wss with a throwaway CA in SSL_CERT_FILE: the client offers ALPN
// "http/1.1" and settles on TLS 1.2 or later.
class LarkPluginTlsTest : public LarkPluginTest {
 protected:
  std::optional<std::pair<std::string, std::string>> tls_files() override {
    if (!std::filesystem::exists("/usr/bin/openssl")) return std::nullopt;
    const std::string d = dir_.path().string();
    std::ofstream(d + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
         "/CN=lark test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"},
        {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
         "-keyout", d + "/server.key", "-out", d + "/server.csr"},
        {"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem",
         "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "1", "-extfile", d + "/san.ext",
         "-out", d + "/server.pem"},
    };
    for (const auto& step : steps) {
      if (testkit::run_process(step, 60s).status != 0) return std::nullopt;
    }
    trust_.emplace("SSL_CERT_FILE", d + "/ca.pem");
    return std::pair{d + "/server.pem", d + "/server.key"};
  }
  testkit::TempDir dir_{"lark-tls"};
  std::optional<testkit::ScopedEnv> trust_;
};

TEST_F(LarkPluginTlsTest, WssOffersHttp11OverTls12OrLater) {
  if (!trust_) GTEST_SKIP() << "openssl is not installed";
  start_good();
  ASSERT_TRUE(wait_count("ping", 1));
  auto tls = mock_->events("tls");
  ASSERT_FALSE(tls.empty());
  EXPECT_EQ(tls[0]["alpn"], "http/1.1");
  EXPECT_TRUE(tls[0]["protocol"] == "TLSv1.3" || tls[0]["protocol"] == "TLSv1.2") << tls[0].dump();
}

}  // namespace
}  // namespace quroui::channel::lark
