#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <utility>

#include "base/queue.h"
#include "base/record.h"
#include "quroui_channel/plugins/weixin/api.h"
#include "quroui_channel/plugins/weixin/login.h"
#include "quroui_channel/plugins/weixin/plugin.h"
#include "support/fake_ilink_api.h"

namespace quroui::channel::weixin {
namespace {

using api_types::MessageContentType;
using api_types::PluginStatus;
using namespace std::chrono_literals;
using testkit::FakeIlinkApi;

TEST(WeixinRecords, WrittenRecordsAreCompactInDeclaredOrder) {
  EXPECT_EQ(base::write_json(GetUpdatesRequest{}), R"({"get_updates_buf":"","base_info":{}})");
  SendMessageRequest send;
  send.msg.to_user_id = "u";
  send.msg.client_id = "c";
  send.msg.item_list = {{1, SendTextItem{"hi"}}, {2, std::nullopt}};
  EXPECT_EQ(base::write_json(send),
            R"({"msg":{"to_user_id":"u","client_id":"c","message_type":2,"message_state":2,)"
            R"("item_list":[{"type":1,"text_item":{"text":"hi"}},{"type":2}]},"base_info":{}})");
  EXPECT_EQ(to_json_data(LoginScanned{}), "{}");
  EXPECT_EQ(to_json_data(LoginQr{"q"}), R"({"qrcodeData":"q"})");
  EXPECT_EQ(to_json_data(LoginDone{"a", "", "b"}),
            R"({"accountId":"a","botToken":"","baseUrl":"b"})");
  EXPECT_EQ(login_event_frame(LoginError{"x"}), "event: error\ndata: {\"message\":\"x\"}\n\n");
}

TEST(WeixinRecords, UpdatesAnswerIsReadMessageByMessage) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;  // the whole answer fails with this text
    std::vector<std::string> senders;
    std::vector<std::size_t> skipped;
  };
  const Case cases[] = {
      {"numeric msg_id beside a good message",
       R"({"ret":0,"msgs":[{"from_user_id":"a","msg_id":7},{"from_user_id":"b","msg_id":"8"}]})",
       nullptr,
       {"b"},
       {0}},
      {"a key twice inside one message",
       R"({"msgs":[{"from_user_id":"a","from_user_id":"x"},{"from_user_id":"b"}]})",
       nullptr,
       {"b"},
       {0}},
      {"a message that is no object",
       R"({"msgs":[3,{"from_user_id":"b","item_list":null}]})",
       nullptr,
       {"b"},
       {0}},
      {"nulls and unknown keys",
       R"({"ret":null,"errcode":0,"msgs":null,"extra":[1]})",
       nullptr,
       {},
       {}},
      {"not JSON", "<html>", "Platform API error: ilink/bot/getupdates parse failed: ", {}, {}},
      {"msgs not a list",
       R"({"msgs":{}})",
       "Platform API error: ilink/bot/getupdates parse failed: invalid type: map",
       {},
       {}},
      {"wrong envelope type",
       "[1]",
       "Platform API error: ilink/bot/getupdates parse failed: invalid",
       {},
       {}},
      {"envelope key twice",
       R"({"ret":0,"ret":1})",
       "Platform API error: ilink/bot/getupdates parse failed: duplicate field `ret`",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = read_updates_answer(c.body);
    if (c.error) {
      ASSERT_FALSE(batch);
      EXPECT_TRUE(batch.error().message().starts_with(c.error)) << batch.error().message();
      continue;
    }
    ASSERT_TRUE(batch) << batch.error().message();
    std::vector<std::string> senders;
    for (const auto& m : batch->messages) senders.push_back(m.from_user_id.value_or(""));
    EXPECT_EQ(senders, c.senders);
    std::vector<std::size_t> skipped;
    for (const auto& s : batch->skipped) skipped.push_back(s.first);
    EXPECT_EQ(skipped, c.skipped);
  }
  auto refused = read_updates_answer(R"({"errcode":-14,"msgs":[{"from_user_id":"a"}]})");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->api_error());
}

TEST(WeixinContent, ItemsAndDisplayNames) {
  auto text = [](int type, std::string t) {
    WeixinRawItem item;
    item.type = type;
    if (type == 1) item.text_item = TextItem{std::move(t)};
    if (type == 3) item.voice_item = VoiceItem{std::move(t)};
    return item;
  };
  struct Case {
    std::vector<WeixinRawItem> items;
    std::string text;
    MessageContentType type;
    bool media;
  };
  const Case cases[] = {
      {{text(1, "  hello \n"), text(3, "again")},
       "hello\n\nagain",
       MessageContentType::Text,
       false},
      {{text(1, "/new")}, "/new", MessageContentType::Command, false},
      {{text(2, ""), text(1, "   ")}, "", MessageContentType::Text, true},
      {{WeixinRawItem{}, text(9, "x"), text(4, "")}, "", MessageContentType::Text, true},
  };
  for (const auto& c : cases) {
    auto out = extract_content(c.items);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.content_type, c.type) << c.text;
    EXPECT_EQ(out.has_media, c.media) << c.text;
  }
  EXPECT_EQ(sender_display_name("abcd"), "abcd");
  EXPECT_EQ(sender_display_name("wxid_abcdefgh"), "cdefgh");
  // "é" is two bytes: a cut between them moves back to its first byte.
  EXPECT_EQ(sender_display_name("xx\xc3\xa9"
                                "abcde"),
            "\xc3\xa9"
            "abcde");
}

// The plugin or the login on an io_context of its own thread, against the
// loopback iLink.
class WeixinTest : public ::testing::Test {
 public:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
    auto [msg_tx, msg_rx] = base::bounded_queue<api_types::UnifiedIncomingMessage>(64);
    messages_.emplace(std::move(msg_rx));
    callbacks_.messages = std::move(msg_tx);
    WeixinLoopOptions options;
    options.sleep = [this](std::chrono::milliseconds d) -> base::Task<bool> {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      co_return true;
    };
    plugin_ = std::make_unique<WeixinPlugin>(std::move(options));
  }
  void TearDown() override {
    if (plugin_) run(plugin_->stop());
    plugin_.reset();
    work_.reset();
    io_.stop();
    runner_.join();
  }
  template <class T>
  T run(base::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  ChannelResult<void> init(std::optional<std::string> token, std::optional<std::string> account,
                           std::optional<base::Json> base_url) {
    api_types::PluginConfig config;
    config.credentials.bot_token = std::move(token);
    config.credentials.account_id = std::move(account);
    if (base_url) config.credentials.extra["baseUrl"] = *base_url;
    return run(plugin_->initialize(std::move(config), callbacks_));
  }
  ChannelResult<void> init_good() { return init("tok", "acc", api.base() + "//"); }
  std::optional<api_types::UnifiedIncomingMessage> next_message() {
    for (int i = 0; i < 1000; ++i) {
      if (auto m = messages_->try_recv()) return std::move(*m);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  static nlohmann::json body_of(const FakeIlinkApi::Call& call) {
    return nlohmann::json::parse(call.body);
  }

  FakeIlinkApi api;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread runner_;
  PluginCallbacks callbacks_;
  std::optional<base::QueueReceiver<api_types::UnifiedIncomingMessage>> messages_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  std::unique_ptr<WeixinPlugin> plugin_;
};

TEST_F(WeixinTest, MissingCredentialsFailInitialize) {
  struct Case {
    std::optional<std::string> token, account;
    const char* text;
  };
  const Case cases[] = {{std::nullopt, "acc", "Missing WeChat bot_token"},
                        {"", "acc", "Missing WeChat bot_token"},
                        {"tok", "", "Missing WeChat account_id"}};
  for (const auto& c : cases) {
    auto result = init(c.token, c.account, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), std::string("Invalid plugin configuration: ") + c.text);
    EXPECT_EQ(plugin_->last_error(), c.text);
    EXPECT_EQ(plugin_->status(), PluginStatus::Error);
  }
  EXPECT_TRUE(api.calls().empty());
}

TEST_F(WeixinTest, PollsWithCursorDeliversMessagesAndRepliesWithTheirToken) {
  api.push_updates({200, R"({"ret":0,"get_updates_buf":"c1"})"});
  api.push_updates({200, R"({"ret":0,"get_updates_buf":"c2","msgs":[)"
                         R"({"from_user_id":"wxid_abcdefgh","context_token":"ct1","msg_id":"m1",)"
                         R"("item_list":[{"type":1,"text_item":{"text":" hello "}}]},)"
                         R"({"from_user_id":"wxid_abcdefgh","context_token":"ct2","msg_id":"m2",)"
                         R"("item_list":[{"type":2,"image_item":{}}]}]})"});
  ASSERT_TRUE(init_good());
  EXPECT_EQ(plugin_->status(), PluginStatus::Ready);  // polling already
  EXPECT_EQ(plugin_->bot_info()->display_name, "WeChat Bot (acc)");
  ASSERT_TRUE(api.wait_for([](const auto& calls) { return calls.size() >= 3; }));

  auto polls = api.calls("getupdates");
  EXPECT_EQ(polls[0].target, "/ilink/bot/getupdates");  // one "/" after the base
  EXPECT_EQ(polls[0].body, R"({"get_updates_buf":"","base_info":{}})");
  EXPECT_EQ(body_of(polls[1])["get_updates_buf"], "c1");
  EXPECT_EQ(body_of(polls[2])["get_updates_buf"], "c2");
  const std::string& head = polls[0].head;
  EXPECT_EQ(FakeIlinkApi::header_value(head, "Content-Type"), "application/json");
  EXPECT_EQ(FakeIlinkApi::header_value(head, "AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(FakeIlinkApi::header_value(head, "Authorization"), "Bearer tok");
  EXPECT_TRUE(std::regex_match(FakeIlinkApi::header_value(head, "X-WECHAT-UIN"),
                               std::regex("[A-Za-z0-9+/]{6}==")));

  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, "m1");
  EXPECT_EQ(message->chat_id, "wxid_abcdefgh");
  EXPECT_EQ(message->user.display_name, "cdefgh");
  EXPECT_EQ(message->content.text, "hello");
  EXPECT_EQ(message->platform, api_types::PluginType::Weixin);

  // The image-only message gave no text but its token is the latest.
  api_types::UnifiedOutgoingMessage reply;
  reply.text = std::string(10000, 'r');
  auto sent = run(plugin_->send_message("wxid_abcdefgh", reply));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, "");
  ASSERT_TRUE(run(plugin_->edit_message("someone_else", "ignored", reply)));
  auto sends = api.calls("sendmessage");
  ASSERT_EQ(sends.size(), 2u);
  auto first = body_of(sends[0]);
  EXPECT_EQ(first["msg"]["to_user_id"], "wxid_abcdefgh");
  EXPECT_EQ(first["msg"]["message_type"], 2);
  EXPECT_EQ(first["msg"]["message_state"], 2);
  EXPECT_EQ(first["msg"]["context_token"], "ct2");
  EXPECT_EQ(first["msg"]["item_list"], nlohmann::json::parse(R"([{"type":1,"text_item":{"text":")" +
                                                             std::string(10000, 'r') + R"("}}])"));
  EXPECT_TRUE(std::regex_match(first["msg"]["client_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_EQ(first["base_info"], nlohmann::json::object());
  auto second = body_of(sends[1]);
  EXPECT_FALSE(second["msg"].contains("context_token"));
  EXPECT_NE(second["msg"]["client_id"], first["msg"]["client_id"]);
  EXPECT_EQ(FakeIlinkApi::header_value(sends[0].head, "Authorization"), "Bearer tok");
}

TEST_F(WeixinTest, FailuresWaitTwoTwoThirtyAndAnUnreadableMessageCostsOnlyItself) {
  api.push_updates({502, "<html>bad gateway</html>"});
  api.push_updates(
      {200,
       R"({"errcode":-14,"get_updates_buf":"lost",)"
       R"("msgs":[{"from_user_id":"u","item_list":[{"type":1,"text_item":{"text":"no"}}]}]})"});
  api.push_updates({200, "not json"});
  api.push_updates({200, R"({"ret":-1})"});
  api.push_updates(
      {200,
       R"({"ret":0,"get_updates_buf":"next","msgs":[)"
       R"({"from_user_id":"u","msg_id":12,"item_list":[{"type":1,"text_item":{"text":"bad"}}]},)"
       R"({"from_user_id":"u","msg_id":"ok","item_list":[{"type":1,"text_item":{"text":"good"}}]}]})"});
  ASSERT_TRUE(init_good());
  auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->content.text, "good");
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{2000ms, 2000ms, 30000ms, 2000ms}));
  ASSERT_TRUE(api.wait_for([](const auto& calls) { return calls.size() >= 6; }));
  auto polls = api.calls("getupdates");
  // The refused answer's cursor was dropped; the good one's taken.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(body_of(polls[i])["get_updates_buf"], "") << i;
  EXPECT_EQ(body_of(polls[5])["get_updates_buf"], "next");
  EXPECT_FALSE(messages_->try_recv());
}

TEST_F(WeixinTest, StopEndsAHeldPollAtOnce) {
  // The service holds the poll until the test ends; a stop that waited for
  // it would end only with the client's own poll time-out.
  api.set_poll_hold(600s);
  ASSERT_TRUE(init_good());
  ASSERT_TRUE(api.wait_for([](const auto& calls) { return !calls.empty(); }));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(plugin_->stop()));
  static_assert(kWeixinPollTimeout > 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(plugin_->status(), PluginStatus::Stopped);
  auto sent = run(plugin_->send_message("u", {}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Platform API error: Plugin not initialized");
}

// The credential check's plugin builds its client (a send goes out through
// it) but never polls: iLink hands an update to one pending getupdates, and
// the check's would take it from the bot running beside it.
TEST_F(WeixinTest, ACredentialCheckNeverPolls) {
  callbacks_.check_only = true;
  ASSERT_TRUE(init_good());
  EXPECT_EQ(plugin_->status(), PluginStatus::Ready);
  ASSERT_TRUE(run(plugin_->send_message("u", {})));
  ASSERT_TRUE(run(plugin_->stop()));
  EXPECT_TRUE(api.calls("getupdates").empty());
  EXPECT_EQ(api.calls("sendmessage").size(), 1u);
}

// The events of one login against the loopback iLink, polling every 10 ms.
std::vector<std::string> run_login(WeixinTest& t, FakeIlinkApi& api) {
  auto flow = [&api]() -> base::Task<std::vector<std::string>> {
    LoginFlowOptions options;
    options.base_url = api.base();
    options.poll_interval = 10ms;
    auto events = co_await weixin_login_stream(std::move(options));
    std::vector<std::string> out;
    while (auto event = co_await events.recv()) out.push_back(login_event_frame(*event));
    co_return out;
  };
  return t.run(flow());
}

TEST_F(WeixinTest, LoginStatusesBecomeEvents) {
  const std::string qr = "event: qr\ndata: {\"qrcodeData\":\"https://qr.example/ticket-1\"}\n\n";
  struct Case {
    const char* name;
    std::vector<FakeIlinkApi::Answer> statuses;
    std::optional<FakeIlinkApi::Answer> qrcode;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"scanned once, then done",
       {{200, R"({"status":"wait"})"},
        {200, R"({"status":"scaned"})"},
        {200, R"({"status":"scaned"})"},
        {200,
         R"({"status":"confirmed","bot_token":"t","ilink_bot_id":"b1","baseurl":"https://x"})"}},
       std::nullopt,
       {qr, "event: scanned\ndata: {}\n\n",
        "event: done\ndata: "
        "{\"accountId\":\"b1\",\"botToken\":\"t\",\"baseUrl\":\"https://x\"}\n\n"}},
      {"504 retried, envelope read, default base",
       {{504, "gateway"},
        {200, R"({"code":0,"data":{"status":"confirmed"}})"},
        {200, R"({"code":0,"data":{"status":"confirmed"}})"}},
       std::nullopt,
       {qr, "event: done\ndata: {\"accountId\":\"\",\"botToken\":\"\",\"baseUrl\":\"" + api.base() +
                "\"}\n\n"}},
      {"500 ends it",
       {{500, "boom"}},
       std::nullopt,
       {qr,
        "event: error\ndata: {\"message\":\"Status poll failed: Platform API error: "
        "ilink/bot/get_qrcode_status HTTP 500 Internal Server Error: boom\"}\n\n"}},
      {"expired",
       {{200, R"({"status":"expired"})"}},
       std::nullopt,
       {qr, "event: error\ndata: {\"message\":\"QR code expired\"}\n\n"}},
      {"QR envelope without data",
       {},
       FakeIlinkApi::Answer{200, R"({"code":1,"msg":"no"})"},
       {"event: error\ndata: {\"message\":\"Failed to fetch QR code: Platform API error: "
        "get_bot_qrcode returned no data\"}\n\n"}},
      {"QR without content",
       {},
       FakeIlinkApi::Answer{200, R"({"qrcode":"t"})"},
       {"event: error\ndata: {\"message\":\"QR code response missing qrcode_img_content\"}\n\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIlinkApi ilink;
    for (const auto& s : c.statuses) ilink.push_status(s);
    if (c.qrcode) ilink.set_qrcode(*c.qrcode);
    auto events = run_login(*this, ilink);
    std::vector<std::string> expected = c.events;
    // The default base of the 504 case is this case's own server.
    for (auto& e : expected) {
      const auto at = e.find(api.base());
      if (at != std::string::npos) e.replace(at, api.base().size(), ilink.base());
    }
    EXPECT_EQ(events, expected);
    for (const auto& call : ilink.calls()) {
      EXPECT_EQ(FakeIlinkApi::header_value(call.head, "iLink-App-ClientVersion"), "1");
      EXPECT_EQ(FakeIlinkApi::header_value(call.head, "Authorization"), "");
    }
  }
}

// Collects what a producer writes; the first keep-alive it gets fires
// `on_keep_alive`.
class CollectingSink final : public base::BodySink {
 public:
  base::Task<bool> write(std::string bytes) override {
    if (bytes == ":\n\n" && on_keep_alive) std::exchange(on_keep_alive, nullptr)();
    pieces.push_back(std::move(bytes));
    co_return true;
  }
  std::vector<std::string> pieces;
  std::function<void()> on_keep_alive;
};

// The flow stays quiet until the body has sent a keep-alive, then reports a
// scan and an error: the body ends with the flow's last event.
TEST_F(WeixinTest, LoginBodyKeepsAliveWhileQuietAndEndsWithTheFlow) {
  auto scenario = []() -> base::Task<std::vector<std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = base::bounded_queue<WeixinLoginEvent>(kLoginEventCapacity);
    auto body = login_event_body(std::move(rx), 30ms);
    boost::asio::steady_timer quiet(executor, boost::asio::steady_timer::time_point::max());
    auto feed = [](base::QueueSender<WeixinLoginEvent> events,
                   boost::asio::steady_timer& quiet) -> base::Task<void> {
      boost::system::error_code ignored;
      co_await quiet.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      WeixinLoginEvent scanned = LoginScanned{};
      (void)co_await events.send(std::move(scanned));
      WeixinLoginEvent failed = LoginError{"e"};
      (void)co_await events.send(std::move(failed));
    };
    boost::asio::co_spawn(executor, feed(std::move(tx), quiet), boost::asio::detached);
    CollectingSink sink;
    sink.on_keep_alive = [&quiet] { quiet.cancel(); };
    co_await body(sink);
    co_return sink.pieces;
  };
  auto pieces = run(scenario());
  ASSERT_GE(pieces.size(), 3u);
  for (std::size_t i = 0; i + 2 < pieces.size(); ++i) EXPECT_EQ(pieces[i], ":\n\n") << i;
  EXPECT_EQ(pieces[pieces.size() - 2], "event: scanned\ndata: {}\n\n");
  EXPECT_EQ(pieces.back(), "event: error\ndata: {\"message\":\"e\"}\n\n");
}

}  // namespace
}  // namespace quroui::channel::weixin
