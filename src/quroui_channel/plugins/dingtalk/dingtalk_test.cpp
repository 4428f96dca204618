#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http.h"
#include "base/http_response.h"
#include "base/http_server.h"
#include "base/queue.h"
#include "base/websocket.h"
#include "quroui_channel/plugins/dingtalk/api.h"
#include "quroui_channel/plugins/dingtalk/plugin.h"
#include "quroui_channel/plugins/lark/plugin.h"

namespace quroui::channel::dingtalk {
namespace {

using api_types::PluginStatus;
using namespace std::chrono_literals;

constexpr std::string_view kDtAck =
    R"({"code":200,"headers":{"contentType":"application/json","messageId":"m1"},"message":"OK",)"
    R"("data":"{\"response\":\"SUCCESS\"}"})";

std::string dt_bot_frame(std::string message_id, std::string payload) {
  return nlohmann::json{{"specVersion", "1.0"},
                        {"type", "CALLBACK"},
                        {"headers",
                         {{"topic", std::string(kBotMessageTopic)},
                          {"messageId", std::move(message_id)},
                          {"contentType", "application/json"}}},
                        {"data", std::move(payload)}}
      .dump();
}

TEST(DingtalkCallbacks, WrittenAndReadBack) {
  using Params = std::map<std::string, std::string>;
  EXPECT_EQ(format_dingtalk_callback("system.confirm", Params{{"callId", "c1"}}),
            "chat:system.confirm:callId=c1");
  EXPECT_EQ(format_dingtalk_callback("pairing.approve", std::nullopt), "platform:pairing.approve");
  EXPECT_EQ(format_dingtalk_callback("help", std::nullopt), "system:help");
  EXPECT_EQ(format_dingtalk_callback("action.copy", Params{}), "chat:action.copy");
  struct Case {
    const char* data;
    bool reads;
    const char* category;
    const char* action;
    std::optional<Params> params;
  };
  const Case cases[] = {
      {"chat:session.new", true, "chat", "session.new", std::nullopt},
      {"chat:x:a=1,b,c=2=3", true, "chat", "x", Params{{"a", "1"}, {"c", "2=3"}}},
      {"chat:x:b", true, "chat", "x", std::nullopt},
      {"other:x", false, "", "", std::nullopt},
      {"chat", false, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_dingtalk_callback(c.data);
    ASSERT_EQ(parsed.has_value(), c.reads) << c.data;
    if (!parsed) continue;
    EXPECT_EQ(parsed->category, c.category);
    EXPECT_EQ(parsed->action, c.action);
    EXPECT_EQ(parsed->params, c.params) << c.data;
  }
  EXPECT_EQ(truncate_dingtalk_text(std::string(4000, 'a')), std::string(4000, 'a'));
  EXPECT_EQ(truncate_dingtalk_text(std::string(4001, 'a')), std::string(3997, 'a') + "...");
}

// The 4000-character cuts of DingTalk and Lark keep a character a reader
// sees as one (seven code points each here) whole, or leave it out whole.
TEST(DingtalkCodec, TheCutsKeepClustersWhole) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  const std::string scotland =
      "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F";
  const std::pair<const char*, std::string (*)(std::string_view)> cuts[] = {
      {"dingtalk", &truncate_dingtalk_text}, {"lark", &lark::truncate_message}};
  for (const auto& [platform, cut] : cuts) {
    for (const auto& cluster : {family, scotland}) {
      // Characters 3996 to 4002: the cut after the 3997th falls inside.
      EXPECT_EQ(cut(std::string(3995, 'a') + cluster + "bbbbbbbbbb"),
                std::string(3995, 'a') + "...")
          << platform;
      // Characters 3991 to 3997: the cut falls right after it.
      EXPECT_EQ(cut(std::string(3990, 'a') + cluster + "bbbbbbbbbb"),
                std::string(3990, 'a') + cluster + "...")
          << platform;
      const std::string fits = std::string(3993, 'a') + cluster;
      EXPECT_EQ(cut(fits), fits) << platform;
    }
  }
}

// The callbacks' two queues, read by the tests.
struct DtInbound {
  DtInbound() {
    auto [m_tx, m_rx] = base::bounded_queue<api_types::UnifiedIncomingMessage>(64);
    auto [c_tx, c_rx] = base::bounded_queue<ToolConfirmation>(64);
    callbacks.messages = std::move(m_tx);
    callbacks.confirmations = std::move(c_tx);
    messages.emplace(std::move(m_rx));
    confirmations.emplace(std::move(c_rx));
  }
  PluginCallbacks callbacks;
  plugins::RecentMessageIds seen;
  std::optional<base::QueueReceiver<api_types::UnifiedIncomingMessage>> messages;
  std::optional<base::QueueReceiver<ToolConfirmation>> confirmations;
};

TEST(DingtalkFrames, RepliesAndDeliveries) {
  boost::asio::io_context io;
  auto handle = [&](std::string frame, DtInbound& in) {
    auto f = boost::asio::co_spawn(io, handle_stream_frame(std::move(frame), in.callbacks, in.seen),
                                   boost::asio::use_future);
    io.run();
    io.restart();
    return f.get();
  };
  struct Case {
    const char* name;
    std::string frame;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"no type", "{}", std::nullopt},
      {"not JSON", "ping", std::nullopt},
      {"event", R"({"type":"EVENT","headers":{"messageId":"m1","topic":"x"}})",
       std::string(kDtAck)},
      {"ping with data",
       R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"m1"},"data":"{\"opaque\":\"D\"}"})",
       R"({"code":200,"headers":{"contentType":"application/json","messageId":"m1"},"message":"OK","data":"{\"opaque\":\"D\"}"})"},
      {"ping without data", R"({"type":"SYSTEM","headers":{"topic":"ping"}})",
       R"({"code":200,"headers":{"contentType":"application/json","messageId":""},"message":"OK","data":"{}"})"},
      {"disconnect", R"({"type":"SYSTEM","headers":{"topic":"disconnect"},"data":"{\"code\":1}"})",
       std::nullopt},
      {"unknown type", R"({"type":"OTHER"})", std::nullopt},
      {"unhandled topic", R"({"type":"CALLBACK","headers":{"topic":"/x","messageId":"m1"}})",
       std::string(kDtAck)},
      {"unreadable bot message", dt_bot_frame("m1", "[1]"), std::string(kDtAck)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtInbound in;
    EXPECT_EQ(handle(c.frame, in), c.reply);
    EXPECT_FALSE(in.messages->try_recv());
  }

  // A bot message from staff u1, one from a group, and a confirm press.
  DtInbound in;
  EXPECT_EQ(handle(dt_bot_frame("m1", R"({"msgId":"x1","msgtype":"text","text":{"content":"/new"},)"
                                      R"("senderStaffId":"u1","senderId":"s","senderNick":"Ann",)"
                                      R"("conversationType":"1","createAt":1700000000999})"),
                   in),
            kDtAck);
  auto first = in.messages->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "x1");
  EXPECT_EQ(first->chat_id, "user:u1");
  EXPECT_EQ(first->user.id, "u1");
  EXPECT_EQ(first->user.display_name, "Ann");
  EXPECT_EQ(first->content.text, "/new");
  EXPECT_EQ(first->content.content_type, api_types::MessageContentType::Command);
  EXPECT_EQ(first->timestamp, 1700000000);
  EXPECT_EQ(first->platform, api_types::PluginType::Dingtalk);
  (void)handle(dt_bot_frame("m2", R"({"msgtype":"picture","conversationType":"2"})"), in);
  auto group = in.messages->try_recv();
  ASSERT_TRUE(group);
  EXPECT_EQ(group->chat_id, "group:");
  EXPECT_EQ(group->user.id, "unknown");
  EXPECT_EQ(group->content.text, "");
  EXPECT_EQ(group->not_passed, std::vector<std::string>{"a picture"});
  EXPECT_TRUE(group->group_chat);
  const std::string press = nlohmann::json{
      {"type", "CALLBACK"},
      {"headers", {{"topic", std::string(kCardCallbackTopic)}, {"messageId", "m1"}}},
      {"data",
       nlohmann::json{{"userId", "u1"},
                      {"content", R"({"action":"chat:system.confirm:callId=c1,value=yes"})"}}
           .dump()}}.dump();
  EXPECT_EQ(handle(press, in), kDtAck);
  auto confirmation = in.confirmations->try_recv();
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(confirmation->call_id, "c1");
  EXPECT_EQ(confirmation->value, "yes");
  auto pressed = in.messages->try_recv();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->chat_id, "user:u1");
  ASSERT_TRUE(pressed->action);
  EXPECT_EQ(pressed->action->action, "system.confirm");
  EXPECT_EQ(pressed->content.content_type, api_types::MessageContentType::Action);
}

// A loopback DingTalk on the server of base: the REST calls (recorded) and
// the Stream socket, where the test scripts frames and reads the replies.
class FakeDingtalk {
 public:
  struct Call {
    std::string method;
    std::string path;
    std::string token_header;
    std::string body;
  };

  FakeDingtalk() {
    base::http::Router router;
    auto record = [this](base::http::Request& r) {
      std::lock_guard lock(mu_);
      calls_.push_back({r.method, r.path,
                        std::string(r.headers.get("x-acs-dingtalk-access-token").value_or("")),
                        r.body});
      cv_.notify_all();
    };
    auto json = [](std::string body) {
      base::HttpResponse res;
      res.headers.emplace_back("content-type", "application/json");
      res.body = std::move(body);
      return res;
    };
    router.post("/v1.0/oauth2/accessToken",
                [=](base::http::Request& r) -> base::Task<base::HttpResponse> {
                  record(r);
                  co_return json(R"({"accessToken":"tok1","expireIn":7200})");
                });
    router.post("/v1.0/im/robot/info",
                [=](base::http::Request& r) -> base::Task<base::HttpResponse> {
                  record(r);
                  co_return json(R"({"nick":"Bot","robotUserId":"r1"})");
                });
    router.post(
        "/v1.0/gateway/connections/open",
        [=, this](base::http::Request& r) -> base::Task<base::HttpResponse> {
          record(r);
          co_return json(
              nlohmann::json{{"endpoint", ws_base() + "/stream"}, {"ticket", "tk1"}}.dump());
        });
    router.post("/v1.0/robot/oToMessages/batchSend",
                [=, this](base::http::Request& r) -> base::Task<base::HttpResponse> {
                  record(r);
                  // DingTalk's refusal of a call over its QPS limit.
                  if (throttled_.fetch_sub(1) > 0) {
                    auto refused =
                        json(R"({"code":"Forbidden.AccessDenied.QpsLimitForApi","requestid":"r",)"
                             R"("message":"QPS limit of this API exceeded"})");
                    refused.status = 403;
                    co_return refused;
                  }
                  co_return json(R"({"processQueryKey":"pq1"})");
                });
    router.post("/v1.0/card/instances",
                [=, this](base::http::Request& r) -> base::Task<base::HttpResponse> {
                  record(r);
                  co_return json(card_refused_ ? R"({"success":false})" : R"({"success":true})");
                });
    for (const char* path : {"/v1.0/card/instances", "/v1.0/card/streaming"}) {
      router.put(path, [=](base::http::Request& r) -> base::Task<base::HttpResponse> {
        record(r);
        co_return json(R"({"success":true})");
      });
    }
    router.post("/v1.0/card/instances/deliver",
                [=](base::http::Request& r) -> base::Task<base::HttpResponse> {
                  record(r);
                  co_return json(R"({"success":true,"result":{}})");
                });
    router.get("/stream", [this](base::http::Request& r) -> base::Task<base::HttpResponse> {
      {
        std::lock_guard lock(mu_);
        stream_targets_.push_back(r.target);
      }
      base::HttpResponse res;
      res.upgrade = [this](std::shared_ptr<base::http::WebSocket> ws) -> base::Task<void> {
        co_await run_socket(std::move(ws));
      };
      co_return res;
    });
    auto bound = base::http::HttpServer::bind(io_, "127.0.0.1", 0);
    server_ = *bound;
    server_->start(std::make_shared<const base::http::Router>(std::move(router)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeDingtalk() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    auto done = boost::asio::co_spawn(io_, server_->shutdown(500ms), boost::asio::use_future);
    done.get();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::string ws_base() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }

  // Frames the socket sends, in order; an empty text sends a close frame.
  void send(std::string frame) {
    std::lock_guard lock(mu_);
    outgoing_.push_back(std::move(frame));
    cv_.notify_all();
  }
  // The n-th text the plugin wrote on the socket, waiting for it.
  std::optional<std::string> reply(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return replies_.size() > n; })) return std::nullopt;
    return replies_[n];
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> stream_targets() {
    std::lock_guard lock(mu_);
    return stream_targets_;
  }
  bool wait_calls(std::string_view path, std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
               return c.path == path;
             }) >= static_cast<std::ptrdiff_t>(count);
    });
  }

 private:
  // Writes what the test queued (polling briefly) and reads the replies.
  base::Task<void> run_socket(std::shared_ptr<base::http::WebSocket> ws) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto reader = [](std::shared_ptr<base::http::WebSocket> ws,
                     FakeDingtalk* self) -> base::Task<void> {
      while (auto message = co_await ws->read()) {
        std::lock_guard lock(self->mu_);
        self->replies_.push_back(std::move(message->data));
        self->cv_.notify_all();
      }
    };
    boost::asio::co_spawn(executor, reader(ws, this), boost::asio::detached);
    boost::asio::steady_timer tick(executor);
    while (true) {
      std::optional<std::string> next;
      {
        std::lock_guard lock(mu_);
        if (stopping_) co_return;
        if (!outgoing_.empty()) {
          next = std::move(outgoing_.front());
          outgoing_.pop_front();
        }
      }
      if (!next) {
        tick.expires_after(10ms);
        co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        continue;
      }
      if (next->empty()) {
        co_await ws->close(1000, "bye");
        co_return;
      }
      if (!co_await ws->write_text(std::move(*next))) co_return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<base::http::HttpServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<std::string> stream_targets_;
  std::deque<std::string> outgoing_;
  std::vector<std::string> replies_;
  bool stopping_ = false;

 public:
  std::atomic<bool> card_refused_{false};
  // The next this many robot messages are refused for the rate.
  std::atomic<int> throttled_{0};
};

// A robot message refused for the rate is sent again after a back-off (the
// refusal's body would otherwise read as a sent message without an id);
// one still refused after the policy's attempts fails with the refusal.
TEST(DingtalkApiTest, RateLimitedCallsAreRetriedThenFail) {
  FakeDingtalk fake;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto run = [&](auto task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  };
  plugins::RateLimitPolicy quick;
  quick.first_backoff = 100ms;
  auto client = base::http::Client::create({});
  ASSERT_TRUE(client);
  const DingtalkApi api(std::move(*client), fake.base(), "cid", "sec", quick);
  auto batch_sends = [&] {
    auto calls = fake.calls();
    return std::count_if(calls.begin(), calls.end(), [](const FakeDingtalk::Call& c) {
      return c.path == "/v1.0/robot/oToMessages/batchSend";
    });
  };

  fake.throttled_ = 2;
  auto sent = run(api.send_robot_message("user:u1", "hi"));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, "pq1");
  EXPECT_EQ(batch_sends(), 3);

  fake.throttled_ = 100;
  auto refused = run(api.send_robot_message("user:u1", "hi"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ChannelError::Kind::SendFailed);
  EXPECT_TRUE(refused.error().text().starts_with(
      "DingTalk robot message send failed: rate limited (HTTP 403): "))
      << refused.error().text();
  EXPECT_EQ(batch_sends(), 3 + static_cast<std::ptrdiff_t>(quick.max_attempts));
  work.reset();
  io.stop();
  runner.join();
}

TEST(DingtalkApiTest, RateLimitAnswers) {
  EXPECT_TRUE(dingtalk_rate_limited(429, ""));
  EXPECT_TRUE(dingtalk_rate_limited(403, R"({"code":"Forbidden.AccessDenied.QpsLimitForApi"})"));
  EXPECT_TRUE(dingtalk_rate_limited(200, R"({"errcode":90018,"errmsg":"busy"})"));
  EXPECT_FALSE(dingtalk_rate_limited(200, R"({"errcode":90001})"));
  EXPECT_FALSE(dingtalk_rate_limited(200, R"({"processQueryKey":"9000"})"));
  EXPECT_FALSE(dingtalk_rate_limited(400, R"({"code":"InvalidParameter"})"));
}

TEST(DingtalkPluginTest, RegistersStreamsAcksRepliesAndReconnectsAfterAClose) {
  FakeDingtalk fake;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto run = [&](auto task) {
    return boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task),
                                 boost::asio::use_future)
        .get();
  };
  DtInbound in;
  std::mutex mu;
  std::vector<std::string> ended;
  in.callbacks.loop_ended = [&](std::string reason) -> base::Task<void> {
    std::lock_guard lock(mu);
    ended.push_back(std::move(reason));
    co_return;
  };
  auto plugin = std::make_unique<DingtalkPlugin>(fake.base());

  api_types::PluginConfig missing;
  missing.credentials.client_secret = "cs";
  auto refused = run(plugin->initialize(missing, in.callbacks));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid plugin configuration: Missing DingTalk client_id");

  api_types::PluginConfig config;
  config.credentials.client_id = "cid";
  config.credentials.client_secret = "cs";
  auto initialized = run(plugin->initialize(config, in.callbacks));
  ASSERT_TRUE(initialized) << initialized.error().message();
  EXPECT_EQ(plugin->bot_info()->display_name, "Bot");
  ASSERT_TRUE(fake.wait_calls("/v1.0/gateway/connections/open", 1)) << [&] {
    std::string seen;
    for (const auto& c : fake.calls()) seen += c.method + " " + c.path + "\n";
    return seen;
  }();
  fake.send(dt_bot_frame(
      "m1", R"({"msgId":"x1","msgtype":"text","text":{"content":"hello"},"senderStaffId":"u1"})"));
  EXPECT_EQ(fake.reply(0), kDtAck);
  fake.send(R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"p1"},"data":"D"})");
  EXPECT_EQ(
      fake.reply(1),
      R"({"code":200,"headers":{"contentType":"application/json","messageId":"p1"},"message":"OK","data":"D"})");
  EXPECT_EQ(fake.stream_targets(), std::vector<std::string>{"/stream?ticket=tk1"});
  std::optional<api_types::UnifiedIncomingMessage> delivered;
  for (int i = 0; i < 500 && !delivered; ++i) {
    if (auto got = in.messages->try_recv()) {
      delivered = std::move(*got);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->chat_id, "user:u1");
  EXPECT_EQ(delivered->content.text, "hello");

  // A reply: an AI card opened streaming, filled, then finished with its
  // buttons.
  api_types::UnifiedOutgoingMessage opening;
  opening.text = "";
  opening.streamed = true;
  auto card = run(plugin->send_message("user:u1", opening));
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_TRUE(card->starts_with("quro_")) << *card;
  api_types::UnifiedOutgoingMessage partial;
  partial.text = "hel";
  ASSERT_TRUE(run(plugin->edit_message("user:u1", *card, partial)));
  // The same write again changes nothing the card shows: not sent.
  ASSERT_TRUE(run(plugin->edit_message("user:u1", *card, partial)));
  api_types::UnifiedOutgoingMessage final_reply;
  final_reply.text = "hello there";
  final_reply.buttons = api_types::ButtonRows{{{"🔄 Regenerate", "chat.regenerate", std::nullopt}}};
  ASSERT_TRUE(run(plugin->edit_message("user:u1", *card, final_reply)));

  // A notice nothing will edit: a card created with its text, finished,
  // and delivered.
  api_types::UnifiedOutgoingMessage notice;
  notice.text = "❌ Failed to process: busy";
  auto notice_card = run(plugin->send_message("user:u1", notice));
  ASSERT_TRUE(notice_card) << notice_card.error().message();

  // DingTalk refuses the card: the reply goes out as a robot message.
  fake.card_refused_ = true;
  api_types::UnifiedOutgoingMessage reply;
  reply.text = "hi there";
  auto sent = run(plugin->send_message("user:u1", reply));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, "pq1");

  const auto calls = fake.calls();
  auto bodies = [&](std::string_view method, std::string_view path) {
    std::vector<nlohmann::json> out;
    for (const auto& c : calls) {
      if (c.method == method && c.path == path) {
        EXPECT_EQ(c.token_header, "tok1") << path;
        out.push_back(nlohmann::json::parse(c.body));
      }
    }
    return out;
  };
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/v1.0/oauth2/accessToken");
  EXPECT_EQ(calls[0].body, R"({"appKey":"cid","appSecret":"cs"})");
  EXPECT_EQ(calls[1].path, "/v1.0/im/robot/info");
  EXPECT_EQ(calls[1].token_header, "tok1");
  EXPECT_EQ(
      calls[2].body,
      R"({"clientId":"cid","clientSecret":"cs","subscriptions":[{"type":"EVENT","topic":"*"},)"
      R"({"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"},)"
      R"({"type":"CALLBACK","topic":"/v1.0/card/instances/callback"}],"ua":"qurocore"})");
  const auto creates = bodies("POST", "/v1.0/card/instances");
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(creates[0]["callbackType"], "STREAM");
  EXPECT_EQ(creates[0]["outTrackId"], *card);
  EXPECT_EQ(creates[0]["cardData"], nlohmann::json::parse(R"({"cardParamMap":{}})"));
  EXPECT_EQ(creates[1]["outTrackId"], *notice_card);
  EXPECT_EQ(creates[1]["cardData"]["cardParamMap"],
            nlohmann::json::parse(R"({"flowStatus":"3","msgContent":"❌ Failed to process: busy",)"
                                  R"("staticMsgContent":"",)"
                                  R"("sys_full_json_obj":"{\"order\":[\"msgContent\"]}"})"));
  const auto delivers = bodies("POST", "/v1.0/card/instances/deliver");
  ASSERT_EQ(delivers.size(), 2u);
  EXPECT_EQ(delivers[1]["outTrackId"], *notice_card);
  EXPECT_EQ(delivers[0]["openSpaceId"], "dtv1.card//IM_ROBOT.u1");
  EXPECT_EQ(delivers[0]["userIdType"], 1);
  EXPECT_EQ(delivers[0]["imRobotOpenDeliverModel"]["spaceType"], "IM_ROBOT");
  EXPECT_FALSE(delivers[0].contains("imGroupOpenDeliverModel"));
  const auto updates = bodies("PUT", "/v1.0/card/instances");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]["cardData"]["cardParamMap"]["flowStatus"], "2");
  EXPECT_EQ(updates[1]["cardData"]["cardParamMap"]["flowStatus"], "3");
  EXPECT_EQ(updates[1]["cardData"]["cardParamMap"]["msgContent"], "hello there");
  EXPECT_EQ(updates[1]["cardData"]["cardParamMap"]["sys_full_json_obj"],
            R"({"order":["msgContent"]})");
  EXPECT_EQ(updates[1]["cardData"]["cardParamMap"]["actions"],
            nlohmann::json::parse(R"([{"action":"chat:chat.regenerate","label":"🔄 Regenerate"}])"));
  const auto writes = bodies("PUT", "/v1.0/card/streaming");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["content"], "hel");
  EXPECT_EQ(writes[0]["key"], "msgContent");
  EXPECT_EQ(writes[0]["isFull"], true);
  EXPECT_EQ(writes[0]["isFinalize"], false);
  EXPECT_EQ(writes[1]["isFinalize"], true);
  EXPECT_NE(writes[0]["guid"], writes[1]["guid"]);
  const auto robots = bodies("POST", "/v1.0/robot/oToMessages/batchSend");
  ASSERT_EQ(robots.size(), 1u);
  EXPECT_EQ(robots[0]["userIds"], nlohmann::json::array({"u1"}));
  EXPECT_EQ(robots[0]["msgKey"], "sampleMarkdown");
  EXPECT_EQ(robots[0]["robotCode"], "cid");
  EXPECT_EQ(robots[0]["msgParam"], R"({"text":"hi there","title":"Message"})");
  EXPECT_FALSE(robots[0].contains("openConversationId"));
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const auto& c) { return c.path == "/v1.0/oauth2/accessToken"; }),
            1);

  // DingTalk closes the stream: the loop backs off, registers and opens a
  // stream again, as after a drop, and the bot goes on running.
  const auto streams = fake.stream_targets().size();
  const auto status = plugin->status();
  fake.send("");
  for (int i = 0; i < 1000 && fake.stream_targets().size() <= streams; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fake.stream_targets().size(), streams + 1);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(ended.empty());
  }
  EXPECT_EQ(plugin->status(), status);
  EXPECT_NE(status, PluginStatus::Error);
  ASSERT_TRUE(run(plugin->stop()));
  plugin.reset();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
// A rich text reaches the agent as its text parts in order, a voice note
// as its recognition text (marked as such); what cannot be passed on is
// named.
TEST(DingtalkFrames, RichTextAndVoiceReadAsTheirWords) {
  struct Case {
    std::string callback;
    std::string text;
    std::vector<std::string> not_passed;
    bool from_voice = false;
  };
  const std::vector<Case> cases = {
      {R"({"msgtype":"richText","content":{"richText":[{"text":"look at "},{"downloadCode":"d","type":"picture"},{"text":"this"}]}})",
       "look at this", {"a picture"}},
      {R"({"msgtype":"audio","content":{"duration":3000,"downloadCode":"d","recognition":"turn the lights on"}})",
       "turn the lights on", {}, true},
      {R"({"msgtype":"audio","content":{"duration":3000,"downloadCode":"d"}})", "", {"a voice note"}},
      {R"({"msgtype":"file","content":{"downloadCode":"d","fileName":"a.pdf"}})", "", {"a file"}},
      {R"({"msgtype":"video","content":{"downloadCode":"d"}})", "", {"a video"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callback);
    auto read = base::read_json<BotMessageCallback>(c.callback);
    ASSERT_TRUE(read);
    std::vector<std::string> not_passed;
    bool from_voice = false;
    const auto out = extract_message_content(read->msgtype.value_or(""), *read, &not_passed,
                                             &from_voice);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(not_passed, c.not_passed);
    EXPECT_EQ(from_voice, c.from_voice);
  }
}

}  // namespace quroui::channel::dingtalk
