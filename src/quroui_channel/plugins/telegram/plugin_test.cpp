#include "quroui_channel/plugins/telegram/plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "quroui_ai_agent/protocol/events/payloads.h"
#include "quroui_channel/plugins/plugin_test_harness.h"
#include "quroui_channel/stream_relay.h"
#include "support/fake_bot_api.h"

namespace quroui::channel::telegram {
namespace {

using api_types::PluginStatus;
using namespace std::chrono_literals;
using testkit::FakeBotApi;

constexpr std::string_view kTgTestToken = "123:secret-token";

// The plugin against the loopback Bot API, in the harness (its own thread,
// the inbound queues and the back-off's waits recorded).
class TelegramPluginTest : public testing::PluginHarness<TelegramPlugin> {
 protected:
  void SetUp() override {
    PollLoopOptions options;
    options.sleep = recording_sleeper();
    plugin_ = std::make_unique<TelegramPlugin>(api.base(), std::move(options));
  }
  ChannelResult<void> init(std::optional<std::string> token) {
    api_types::PluginConfig config;
    config.credentials.token = std::move(token);
    return run(plugin_->initialize(std::move(config), callbacks_));
  }
  void start_good() {
    ASSERT_TRUE(init(std::string(kTgTestToken)));
    ASSERT_TRUE(run(plugin_->start()));
  }
  std::optional<api_types::UnifiedIncomingMessage> next_message() {
    for (int i = 0; i < 1000; ++i) {
      if (auto m = messages_->try_recv()) return std::move(*m);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  bool polled_with(std::string_view query) {
    return api.wait_for([&](const std::vector<FakeBotApi::Call>& calls) {
      return std::any_of(calls.begin(), calls.end(), [&](const auto& c) {
        return c.method == "getUpdates" && c.target.ends_with(query);
      });
    });
  }

  FakeBotApi api{std::string(kTgTestToken)};
};

TEST_F(TelegramPluginTest, InitializeChecksTheToken) {
  for (const auto& missing : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto r = init(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid plugin configuration: Missing Telegram bot token");
    EXPECT_EQ(plugin_->status(), PluginStatus::Error);
    EXPECT_EQ(plugin_->last_error(), "Missing Telegram bot token");
  }
  EXPECT_TRUE(api.calls().empty());

  const auto refused = init("999:wrong");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Plugin connection failed: Telegram getMe failed: Unauthorized");
  EXPECT_EQ(
      plugin_->last_error(),
      "Token validation failed: Plugin connection failed: Telegram getMe failed: Unauthorized");
  EXPECT_EQ(run(plugin_->start()).error().message(),
            "Platform API error: Telegram plugin not initialized");

  ASSERT_TRUE(init(std::string(kTgTestToken)));
  EXPECT_EQ(plugin_->status(), PluginStatus::Ready);
  ASSERT_TRUE(plugin_->bot_info());
  EXPECT_EQ(plugin_->bot_info()->id, "777");
  EXPECT_EQ(plugin_->bot_info()->username, "test_bot");
}

TEST_F(TelegramPluginTest, PollsFromTheOffsetAndSkipsUnreadableUpdates) {
  start_good();
  ASSERT_TRUE(run(plugin_->start()));  // a second start spawns no second loop
  ASSERT_TRUE(polled_with("/getUpdates?timeout=25"));
  api.push_text(100, 42, "hi");
  auto hi = next_message();
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->content.text, "hi");
  EXPECT_EQ(hi->chat_id, "42");
  EXPECT_EQ(hi->user.id, "42");
  EXPECT_EQ(hi->user.display_name, "User");
  ASSERT_TRUE(polled_with("?timeout=25&offset=101"));

  // A user without first_name fails its own update only.
  api.push_update(200, R"({"update_id":200,"message":{"message_id":5,"from":{"id":42},)"
                       R"("chat":{"id":42,"type":"private"},"date":1,"text":"broken"}})");
  api.push_text(201, 42, "good");
  auto good = next_message();
  ASSERT_TRUE(good);
  EXPECT_EQ(good->content.text, "good");
  ASSERT_TRUE(polled_with("&offset=202"));
  EXPECT_FALSE(messages_->try_recv());
  EXPECT_EQ(plugin_->status(), PluginStatus::Running);
  // One loop only: no two polls are ever in flight with the same offset
  // from two loops (each poll comes after the previous answer).
  const auto polls = api.calls("getUpdates");
  EXPECT_EQ(std::count_if(polls.begin(), polls.end(),
                          [](const auto& c) { return c.target.ends_with("timeout=25"); }),
            1);
}

// After a week without updates Telegram numbers them afresh, lower than
// before: they are new, each confirmed by the offset one past the last one
// received; an update that an answer holds twice is still handled once.
TEST_F(TelegramPluginTest, UpdatesNumberedAfreshLowerAreHandled) {
  start_good();
  api.push_text(900, 42, "before a quiet week");
  ASSERT_TRUE(next_message());
  ASSERT_TRUE(polled_with("&offset=901"));
  api.push_text(5, 42, "one");
  api.push_text(6, 42, "two");
  const nlohmann::json three = {{"update_id", 7},
                                {"message",
                                 {{"message_id", 7},
                                  {"from", {{"id", 42}, {"first_name", "User"}}},
                                  {"chat", {{"id", 42}, {"type", "private"}}},
                                  {"date", 1},
                                  {"text", "three"}}}};
  api.push_update(7, three.dump() + "," + three.dump());
  for (const std::string text : {"one", "two", "three"}) {
    auto message = next_message();
    ASSERT_TRUE(message) << "no " << text;
    EXPECT_EQ(message->content.text, text);
  }
  ASSERT_TRUE(polled_with("&offset=8"));
  EXPECT_FALSE(messages_->try_recv());
}

TEST_F(TelegramPluginTest, PressesAreAnsweredAndConfirmationsForwarded) {
  start_good();
  api.push_press(10, 42, "chat:system.confirm:callId=c1", 7);
  auto press = next_message();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->content.content_type, api_types::MessageContentType::Action);
  EXPECT_EQ(press->content.text, "chat:system.confirm:callId=c1");
  ASSERT_TRUE(press->action);
  EXPECT_EQ(press->action->action, "system.confirm");
  EXPECT_EQ(press->action->context.message_id, "7");
  EXPECT_EQ(press->action->context.chat_id, "42");
  auto confirmation = confirmations_->try_recv();
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(confirmation->call_id, "c1");
  EXPECT_EQ(confirmation->value, "");

  api.push_press(11, 42, "garbage");
  auto raw = next_message();
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->action);
  EXPECT_EQ(raw->content.text, "garbage");
  ASSERT_TRUE(api.wait_for([](const auto& calls) {
    return std::count_if(calls.begin(), calls.end(),
                         [](const auto& c) { return c.method == "answerCallbackQuery"; }) == 2;
  }));
  const auto answers = api.calls("answerCallbackQuery");
  EXPECT_EQ(answers[0].body, R"({"callback_query_id":"cb10"})");
}

// However long the polls fail (the network gone, Telegram's gateway
// failing, another client polling the token), the loop backs off to 30 s
// and goes on; the update Telegram kept meanwhile is delivered, and
// nothing reports the loop ended.
TEST_F(TelegramPluginTest, FailedPollsNeverEndTheLoop) {
  struct Case {
    const char* name;
    std::function<void(FakeBotApi&, bool)> fault;
  };
  const Case cases[] = {
      {"connection dropped", [](FakeBotApi& a, bool on) { a.drop_polls(on ? 1000 : 0); }},
      {"502 Bad Gateway", [](FakeBotApi& a, bool on) { a.answer_bad_gateway(on); }},
      {"409 Conflict", [](FakeBotApi& a, bool on) { a.answer_conflict(on); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::int64_t id = 300 + static_cast<std::int64_t>(&c - cases);
    {
      std::lock_guard lock(mu_);
      waits_.clear();
      loop_end_reasons_.clear();
      // Past the tenth failure, where the loop used to give up, the update
      // comes and the fault ends.
      on_wait_ = [&](std::size_t n) {
        if (n == 15) {
          api.push_text(id, 42, c.name);
          c.fault(api, false);
        }
        return true;
      };
    }
    start_good();
    c.fault(api, true);
    const auto message = next_message();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->content.text, c.name);
    EXPECT_EQ(plugin_->status(), PluginStatus::Running);
    // Confirmed, so that the next case's plugin does not get it again.
    EXPECT_TRUE(polled_with("&offset=" + std::to_string(id + 1)));
    run(plugin_->stop());
    std::lock_guard lock(mu_);
    on_wait_ = {};
    EXPECT_TRUE(loop_end_reasons_.empty());
    std::vector<long> seconds;
    for (auto w : waits_) seconds.push_back(static_cast<long>(w.count() / 1000));
    EXPECT_GE(seconds.size(), 15u);
    EXPECT_EQ(std::vector<long>(seconds.begin(), seconds.begin() + 5),
              (std::vector<long>{2, 4, 8, 16, 30}));
    EXPECT_TRUE(std::all_of(seconds.begin() + 4, seconds.end(), [](long s) { return s == 30; }));
  }
}

// Only a refusal of the token ends the poll loop: 401 for a revoked token,
// 404 for one that names no bot; a rival poller's 409 and a gateway's 502
// are failures that pass.
TEST(TelegramTokenRefusalTest, OnlyTheTokensRefusalsEndTheLoop) {
  struct Case {
    const char* body;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {R"({"ok":false,"error_code":401,"description":"Unauthorized"})", "Unauthorized"},
      {R"({"ok":false,"error_code":404,"description":"Not Found"})", "Not Found"},
      {R"({"ok":false,"error_code":404})", "Not Found"},
      {R"({"ok":false,"error_code":409,"description":"Conflict: terminated by other getUpdates request"})",
       std::nullopt},
      {R"({"ok":false,"error_code":502,"description":"Bad Gateway"})", std::nullopt},
      {R"({"ok":true,"result":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(telegram_token_refusal(c.body), c.refusal) << c.body;
  }
}

// Answers that cannot be read (a gateway's HTML page) are asked for again
// after the back-off however often they come, between failed requests
// too; the loop goes on and the next readable answer is delivered.
TEST_F(TelegramPluginTest, UnreadableAnswersNeverEndTheLoop) {
  api.fail_polls(12);
  api.drop_polls(2);
  start_good();
  api.push_text(7, 42, "still here");
  const auto message = next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->content.text, "still here");
  EXPECT_EQ(plugin_->status(), PluginStatus::Running);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(loop_end_reasons_.empty());
  std::vector<long> seconds;
  for (auto w : waits_) seconds.push_back(static_cast<long>(w.count() / 1000));
  EXPECT_EQ(seconds, (std::vector<long>{2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}));
}

TEST_F(TelegramPluginTest, SendsAndEditsReplies) {
  start_good();
  api_types::UnifiedOutgoingMessage thinking;
  thinking.text = "⏳ Thinking...";
  thinking.reply_to_message_id = "not-a-number";
  const auto id = run(plugin_->send_message("42", thinking));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "1000");
  EXPECT_EQ(api.calls("sendMessage").back().body, R"({"chat_id":42,"text":"⏳ Thinking..."})");

  // A long bold reply: the cut keeps the HTML whole, Telegram accepts it.
  api_types::UnifiedOutgoingMessage reply;
  reply.text = "<b>" + std::string(6000, 'x') + "</b>";
  reply.parse_mode = api_types::ParseMode::Html;
  reply.buttons = api_types::ButtonRows{
      {{"Regenerate", "chat.regenerate", std::nullopt}, {"New", "session.new", std::nullopt}}};
  const auto edited = run(plugin_->edit_message("42", *id, reply));
  ASSERT_TRUE(edited) << edited.error().message();
  const auto body = nlohmann::json::parse(api.calls("editMessageText").back().body);
  EXPECT_EQ(body["parse_mode"], "HTML");
  EXPECT_TRUE(body["text"].get<std::string>().ends_with("...</b>"));
  EXPECT_EQ(body["reply_markup"]["inline_keyboard"][0][1]["callback_data"], "system:session.new");

  // Markup Telegram refuses all the same: the text goes again, plain, as
  // the chat would have shown it.
  api_types::UnifiedOutgoingMessage broken;
  broken.text = "<b>open &amp; <i>shut</b>";
  broken.parse_mode = api_types::ParseMode::Html;
  const auto plain = run(plugin_->send_message("42", broken));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(api.shown(42, std::stoll(*plain)), "open & shut");
  const auto refusals = api.refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_TRUE(refusals[0].description.starts_with("Bad Request: can't parse entities: Unmatched"))
      << refusals[0].description;
  EXPECT_EQ(api.calls("sendMessage").back().body, R"({"chat_id":42,"text":"open & shut"})");
  // An edit the same way.
  api_types::UnifiedOutgoingMessage broken_edit = broken;
  broken_edit.text = "<b>open &amp; <i>closed</b>";
  ASSERT_TRUE(run(plugin_->edit_message("42", *plain, broken_edit)));
  EXPECT_EQ(api.refusals().size(), 2u);
  EXPECT_EQ(api.calls("editMessageText").back().body,
            R"({"chat_id":42,"message_id":)" + *plain + R"(,"text":"open & closed"})");
  // Refused once more, its plain text is what the message shows: the plain
  // edit is not sent.
  const std::size_t edits = api.calls("editMessageText").size();
  ASSERT_TRUE(run(plugin_->edit_message("42", *plain, broken_edit)));
  EXPECT_EQ(api.calls("editMessageText").size(), edits + 1);
  EXPECT_EQ(api.refusals().size(), 3u);

  // Any other refusal comes back with Telegram's description.
  api_types::UnifiedOutgoingMessage blank;
  blank.text = " \n";
  const auto refused = run(plugin_->send_message("42", blank));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Message send failed: sendMessage failed: Bad Request: message text is empty");
  EXPECT_EQ(run(plugin_->send_message("4x2", thinking)).error().message(),
            "Invalid plugin configuration: Invalid chat_id: 4x2");
}

// A streamed reply past the limit asks for edits that change nothing once
// cut: none of them is sent, and an edit that changes the text or only the
// buttons is. Telegram (and the stand-in) refuse an unchanged edit, even
// one written with other tags for the same formatting.
TEST_F(TelegramPluginTest, EditsThatChangeNothingAreNotSent) {
  start_good();
  api_types::UnifiedOutgoingMessage message;
  message.text = "⏳ Thinking...";
  const auto id = run(plugin_->send_message("42", message));
  ASSERT_TRUE(id) << id.error().message();
  auto edits = [&] { return api.calls("editMessageText").size(); };
  auto edit = [&](std::string text, bool buttons = false) {
    api_types::UnifiedOutgoingMessage m;
    m.text = std::move(text);
    m.parse_mode = api_types::ParseMode::Html;
    if (buttons) m.buttons = api_types::ButtonRows{{{"New", "session.new", std::nullopt}}};
    const auto done = run(plugin_->edit_message("42", *id, m));
    EXPECT_TRUE(done) << done.error().message();
  };
  edit("⏳ Thinking...");  // HTML without tags shows as the plain text sent
  EXPECT_EQ(edits(), 0u);
  edit("<b>" + std::string(5000, 'x') + "</b>");
  edit("<b>" + std::string(6000, 'x') + "</b>");
  edit("<b>" + std::string(7000, 'x') + " more</b>");
  EXPECT_EQ(edits(), 1u);
  edit("<b>" + std::string(7000, 'x') + "</b>", true);
  edit("<b>" + std::string(8000, 'x') + "</b>", true);
  EXPECT_EQ(edits(), 2u);
  edit("<b>short</b>", true);
  EXPECT_EQ(edits(), 3u);
  EXPECT_TRUE(api.refusals().empty()) << api.refusals().front().description;

  // Another bot's plugin (which never saw the message) sends it; the Bot
  // API refuses it.
  TelegramPlugin other(api.base());
  api_types::PluginConfig config;
  config.credentials.token = std::string(kTgTestToken);
  ASSERT_TRUE(run(other.initialize(std::move(config), callbacks_)));
  api_types::UnifiedOutgoingMessage same;
  same.text = "<strong>short</strong>";
  same.parse_mode = api_types::ParseMode::Html;
  same.buttons = api_types::ButtonRows{{{"New", "session.new", std::nullopt}}};
  const auto refused = run(other.edit_message("42", *id, same));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "Message send failed: editMessageText failed: Bad Request: message is not modified"))
      << refused.error().message();
}

// A stream whose chunks add only white space at an end changes nothing
// the chat shows (the Bot API trims the text): no edit is sent, so none
// is refused; the next words are.
TEST_F(TelegramPluginTest, WhiteSpaceAtTheEndsIsNoChange) {
  start_good();
  api_types::UnifiedOutgoingMessage first;
  first.text = "Para <b>one</b>.";
  first.parse_mode = api_types::ParseMode::Html;
  const auto id = run(plugin_->send_message("42", first));
  ASSERT_TRUE(id) << id.error().message();
  const auto edit = [&](std::string text) {
    api_types::UnifiedOutgoingMessage m;
    m.text = std::move(text);
    m.parse_mode = api_types::ParseMode::Html;
    const auto done = run(plugin_->edit_message("42", *id, m));
    EXPECT_TRUE(done) << done.error().message();
  };
  for (const char* same : {"Para <b>one</b>.\n\n", "Para <b>one</b>.\n\n   ", "\n Para <b>one</b>.",
                           "Para <b>one</b>.<i>\n</i>"}) {
    edit(same);
    EXPECT_EQ(api.calls("editMessageText").size(), 0u) << same;
  }
  edit("Para <b>one</b>.\n\nPara <b>two.</b>");
  EXPECT_EQ(api.calls("editMessageText").size(), 1u);
  // Trailing white space inside a tag at the end is trimmed as well.
  edit("Para <b>one</b>.\n\nPara <b>two.\n</b>");
  EXPECT_EQ(api.calls("editMessageText").size(), 1u);
  // A plain text the same.
  api_types::UnifiedOutgoingMessage plain;
  plain.text = "plain";
  const auto plain_id = run(plugin_->send_message("42", plain));
  ASSERT_TRUE(plain_id);
  plain.text = "plain \n";
  EXPECT_TRUE(run(plugin_->edit_message("42", *plain_id, plain)));
  EXPECT_EQ(api.calls("editMessageText").size(), 1u);
  EXPECT_TRUE(api.refusals().empty()) << api.refusals().front().description;
}

// Sends for several chats at once past Telegram's flood limit: every one
// is delivered after the waits it was told, and each chat's messages
// arrive in the order they were sent.
TEST_F(TelegramPluginTest, FloodWaitsAreWaitedOutInOrderPerChat) {
  start_good();
  api.set_flood_limit(2);
  const std::vector<std::pair<std::string, std::string>> sends = {
      {"41", "a1"}, {"42", "b1"}, {"41", "a2"}, {"42", "b2"}, {"41", "a3"}, {"42", "b3"}};
  auto futures = run([&]() -> base::Task<std::vector<std::future<ChannelResult<std::string>>>> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<std::future<ChannelResult<std::string>>> out;
    for (const auto& [chat, text] : sends) {
      api_types::UnifiedOutgoingMessage m;
      m.text = text;
      out.push_back(boost::asio::co_spawn(executor, plugin_->send_message(chat, std::move(m)),
                                          boost::asio::use_future));
    }
    co_return out;
  }());
  for (auto& f : futures) {
    const auto sent = f.get();
    EXPECT_TRUE(sent) << sent.error().message();
  }
  auto shown_in = [&](std::int64_t chat) {
    std::vector<std::string> texts;
    for (const auto id : api.messages_in(chat)) texts.push_back(api.shown(chat, id).value_or(""));
    return texts;
  };
  EXPECT_EQ(shown_in(41), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(shown_in(42), (std::vector<std::string>{"b1", "b2", "b3"}));
  const auto refusals = api.refusals();
  EXPECT_FALSE(refusals.empty());
  for (const auto& r : refusals) EXPECT_EQ(r.error_code, 429) << r.description;
}

// Attempts are bounded: a chat told to wait, and asking again at once each
// time, gets Telegram's refusal back after the last attempt.
TEST_F(TelegramPluginTest, FloodRefusalsEndAfterTheLastAttempt) {
  std::vector<std::chrono::seconds> flood_waits;
  FloodControlOptions flood;
  flood.max_attempts = 3;
  flood.sleep = [&flood_waits](std::chrono::seconds wait) -> base::Task<void> {
    flood_waits.push_back(wait);
    co_return;
  };
  plugin_ = std::make_unique<TelegramPlugin>(
      api.base(), PollLoopOptions{.sleep = recording_sleeper()}, std::move(flood));
  start_good();
  api.set_flood_limit(1);
  api_types::UnifiedOutgoingMessage m;
  m.text = "first";
  ASSERT_TRUE(run(plugin_->send_message("42", m)));
  m.text = "second";
  const auto refused = run(plugin_->send_message("42", m));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "Message send failed: sendMessage failed: Too Many Requests: retry after"))
      << refused.error().message();
  EXPECT_EQ(flood_waits, (std::vector<std::chrono::seconds>{1s, 1s}));
  EXPECT_EQ(api.refusals().size(), 3u);
  EXPECT_EQ(api.messages_in(42).size(), 1u);
}

// The stand-in's and the relay's clock for long flood waits: 1 s is 1 ms.
constexpr double kScale = 0.001;

// The core's way to the plugin, for a relay driven against it.
class TelegramPluginSender final : public ChannelSender {
 public:
  explicit TelegramPluginSender(TelegramPlugin& plugin) : plugin_(plugin) {}
  base::Task<ChannelResult<std::string>> send_message(
      std::string, std::string chat_id, api_types::UnifiedOutgoingMessage m) override {
    co_return co_await plugin_.send_message(std::move(chat_id), std::move(m));
  }
  base::Task<ChannelResult<void>> edit_message(std::string, std::string chat_id, std::string id,
                                               api_types::UnifiedOutgoingMessage m) override {
    co_return co_await plugin_.edit_message(std::move(chat_id), std::move(id), std::move(m));
  }

 private:
  TelegramPlugin& plugin_;
};

// A flood wait of 150 s (past what one request waits out in the chat's
// turn) on the reply's thinking message or on its first edit: the reply's
// last version still arrives, after the whole wait. The stand-in's wait
// and the relay's sleeps run on a clock scaled 1:1000, and the relay is
// asked to sleep the wait as Telegram gives it.
TEST_F(TelegramPluginTest, AFloodWaitOfAnyLengthIsWaitedOutForTheLastVersion) {
  using ai_agent::events::AgentStreamEvent;
  for (const std::string method : {"sendMessage", "editMessageText"}) {
    SCOPED_TRACE(method);
    FakeBotApi bot{std::string(kTgTestToken)};
    auto plugin = std::make_unique<TelegramPlugin>(
        bot.base(), PollLoopOptions{.sleep = recording_sleeper()}, FloodControlOptions{});
    api_types::PluginConfig config;
    config.credentials.token = std::string(kTgTestToken);
    ASSERT_TRUE(run(plugin->initialize(std::move(config), callbacks_)));
    bot.flood_next(method, 150s, kScale);

    ai_agent::AgentRuntime::EventChannel channel(4);
    auto events = channel.subscribe(base::Delivery::Lossless);
    channel.try_send(AgentStreamEvent::content("**a**"));
    channel.try_send(AgentStreamEvent::finish(std::nullopt));
    channel.close();
    std::vector<std::chrono::milliseconds> slept;
    ChannelStreamRelay relay{.plugin_id = "telegram",
                             .chat_id = "42",
                             .platform = api_types::PluginType::Telegram,
                             .sender = std::make_shared<TelegramPluginSender>(*plugin)};
    relay.sleep = [&slept](std::chrono::milliseconds wait) -> base::Task<void> {
      slept.push_back(wait);
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::duration_cast<std::chrono::microseconds>(
                                          wait * kScale));
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    run([](ChannelStreamRelay relay,
           ai_agent::AgentRuntime::EventReceiver events) -> base::Task<bool> {
      co_await run_stream_relay(std::move(relay), std::move(events));
      co_return true;
    }(std::move(relay), std::move(events)));

    std::chrono::milliseconds total{0};
    for (const auto wait : slept) total += wait;
    EXPECT_GT(total, 149s);
    EXPECT_LE(total, 150s);
    ASSERT_EQ(bot.messages_in(42).size(), 1u);
    EXPECT_EQ(bot.shown(42, bot.messages_in(42)[0]), "a");
    const auto last = bot.calls().back();
    EXPECT_EQ(last.status, 200);
    EXPECT_NE(last.body.find("chat.regenerate"), std::string::npos) << last.body;
    ASSERT_EQ(bot.refusals().size(), 1u);
    EXPECT_EQ(bot.refusals()[0].error_code, 429);
    run(plugin->stop());
  }
}

}  // namespace
}  // namespace quroui::channel::telegram
