#include "quroui_channel/stream_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "base/watch.h"
#include "quroui_ai_agent/protocol/events/payloads.h"
#include "quroui_channel/code_blocks_test_support.h"
#include "support/code_replies.h"

namespace quroui::channel {
namespace {

using ai_agent::events::AgentStreamEvent;
using ai_agent::events::EventType;
using std::chrono::milliseconds;

std::size_t relay_button_count(const api_types::UnifiedOutgoingMessage& m) {
  std::size_t n = 0;
  if (m.buttons) {
    for (const auto& row : *m.buttons) n += row.size();
  }
  return n;
}

// Records every send and edit; a clock that moves 100 ms at every reading
// (and by `edit_cost` inside each edit) makes the throttle deterministic.
class RelayRecordingSender final : public ChannelSender {
 public:
  struct Call {
    std::string kind;  // "send" or "edit"
    std::string text;
    bool buttons = false;  // a button list, even empty: the last version
    std::optional<api_types::ParseMode> parse_mode;
    std::size_t button_count = 0;
    bool streamed = false;
  };
  std::vector<Call> calls;
  bool refuse_sends = false;
  // The outcome of the next sends and edits, in order (none: taken); once
  // used up, every call is taken.
  std::deque<std::optional<ChannelError>> send_failures;
  std::deque<std::optional<ChannelError>> edit_failures;
  milliseconds edit_cost{0};
  bool real_wait = false;
  std::chrono::steady_clock::time_point now{};

  RelayClock clock() {
    return [this] {
      now += milliseconds(100);
      return now;
    };
  }
  base::Task<ChannelResult<std::string>> send_message(
      std::string, std::string, api_types::UnifiedOutgoingMessage m) override {
    calls.push_back({"send", m.text.value_or(""), m.buttons.has_value(), m.parse_mode,
                     relay_button_count(m), m.streamed});
    if (refuse_sends) {
      co_return std::unexpected(ChannelError::make(ChannelError::Kind::SendFailed, "refused"));
    }
    if (auto failure = next_failure(send_failures)) co_return std::unexpected(std::move(*failure));
    co_return std::string("m1");
  }
  base::Task<ChannelResult<void>> edit_message(std::string, std::string, std::string id,
                                               api_types::UnifiedOutgoingMessage m) override {
    EXPECT_EQ(id, "m1");
    calls.push_back({"edit", m.text.value_or(""), m.buttons.has_value(), m.parse_mode,
                     relay_button_count(m), m.streamed});
    now += edit_cost;
    if (real_wait) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, edit_cost);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (auto failure = next_failure(edit_failures)) co_return std::unexpected(std::move(*failure));
    co_return ChannelResult<void>{};
  }

 private:
  static std::optional<ChannelError> next_failure(std::deque<std::optional<ChannelError>>& queue) {
    if (queue.empty()) return std::nullopt;
    auto next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
};

enum class RelayFault { Dropped, Flood150, NotModified, Lasting };

ChannelError relay_fault(RelayFault fault) {
  auto error = ChannelError::make(ChannelError::Kind::SendFailed, "scripted");
  switch (fault) {
    case RelayFault::Dropped:
      error.set_transient();
      break;
    case RelayFault::Flood150:
      error.set_retry_after(std::chrono::seconds(150));
      break;
    case RelayFault::NotModified:
      error.set_already_shown();
      break;
    case RelayFault::Lasting:
      break;
  }
  return error;
}

AgentStreamEvent relay_tool_event(std::string name) {
  ai_agent::events::ToolCallEventData tool;
  tool.name = std::move(name);
  return AgentStreamEvent::make<EventType::ToolCall>(tool);
}

AgentStreamEvent relay_error_event(std::string message) {
  api_types::AgentStreamErrorData e;
  e.message = std::move(message);
  return AgentStreamEvent::error(e);
}

struct RelayRun {
  std::shared_ptr<RelayRecordingSender> sender = std::make_shared<RelayRecordingSender>();
  // Every wait the relay asked for; each moves the sender's clock on.
  std::vector<milliseconds> slept;
  // Every permission answer the relay gave, as "call:option".
  std::vector<std::string> answers;
  bool answer_permissions = false;
  // Handed to the relay as its on_delivered.
  std::function<void()> on_delivered;

  // Runs a relay over `events`, then a closed broadcast when `close` is set.
  void run(api_types::PluginType platform, std::vector<AgentStreamEvent> events) {
    ai_agent::AgentRuntime::EventChannel channel(events.size() + 1);
    auto receiver = channel.subscribe(base::Delivery::Lossless);
    for (auto& e : events) channel.try_send(std::move(e));
    channel.close();
    ChannelStreamRelay relay{"telegram", "42",   kRelayEditInterval,
                             platform,   sender, sender->clock()};
    relay.sleep = [this](milliseconds wait) -> base::Task<void> {
      slept.push_back(wait);
      sender->now += wait;
      co_return;
    };
    relay.on_delivered = on_delivered;
    if (answer_permissions) {
      relay.answer_permission = [this](std::string call, std::string option)
          -> base::Task<std::expected<void, std::string>> {
        answers.push_back(call + ":" + option);
        co_return std::expected<void, std::string>{};
      };
    }
    base::testing::run_task(run_stream_relay(std::move(relay), std::move(receiver)));
  }
};

TEST(ChannelStreamRelayTest, EditsAtMostOncePerIntervalAndEndsWithTheButtons) {
  RelayRun r;
  std::vector<AgentStreamEvent> events;
  for (int i = 1; i <= 12; ++i) events.push_back(AgentStreamEvent::content(std::to_string(i % 10)));
  events.push_back(AgentStreamEvent::finish(std::nullopt));
  r.run(api_types::PluginType::Telegram, std::move(events));
  const auto& c = r.sender->calls;
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].kind, "send");
  EXPECT_EQ(c[0].text, "⏳ Thinking...");
  EXPECT_FALSE(c[0].parse_mode);
  // Only the thinking message is written into later.
  EXPECT_TRUE(c[0].streamed);
  for (std::size_t i = 1; i < c.size(); ++i) EXPECT_FALSE(c[i].streamed);
  // Clock: one reading per content event plus one after each edit, 100 ms
  // apart, so edits follow chunks 1, 6 and 11.
  EXPECT_EQ(c[1].text, "1");
  EXPECT_EQ(c[2].text, "123456");
  EXPECT_EQ(c[3].text, "12345678901");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(c[i].kind, "edit");
    EXPECT_FALSE(c[i].buttons);
    EXPECT_EQ(c[i].parse_mode, api_types::ParseMode::Html);
  }
  EXPECT_EQ(c[4].text, "123456789012");
  EXPECT_TRUE(c[4].buttons);
}

TEST(ChannelStreamRelayTest, TerminalEventsInEditMode) {
  struct Case {
    std::string name;
    std::vector<AgentStreamEvent> events;
    std::vector<std::string> texts;  // after the thinking message
    bool last_has_buttons;
    std::size_t last_button_count = 3;
  };
  std::vector<Case> cases;
  const std::string empty(kEmptyReplyText);
  cases.push_back({"finish without content closes the thinking message",
                   {AgentStreamEvent::finish(std::nullopt)},
                   {empty},
                   true});
  cases.push_back({"an empty chunk is never an edit",
                   {AgentStreamEvent::content(""), AgentStreamEvent::finish(std::nullopt)},
                   {empty},
                   true});
  cases.push_back({"after an empty first chunk the next one shows at once",
                   {AgentStreamEvent::content(""), AgentStreamEvent::content("a"),
                    AgentStreamEvent::finish(std::nullopt)},
                   {"a", "a"},
                   true});
  cases.push_back({"markup that shows nothing is no text either",
                   {AgentStreamEvent::content("` `\n"), relay_tool_event("ls")},
                   {"⏳ ls...", empty},
                   true});
  cases.push_back({"an error replaces the text",
                   {AgentStreamEvent::content("**a**"), relay_error_event("boom")},
                   {"<b>a</b>", "❌ boom"},
                   true,
                   0});
  cases.push_back({"a tool notice at once, then the reply again",
                   {AgentStreamEvent::content("a"), relay_tool_event("grep"),
                    relay_tool_event("grep"), AgentStreamEvent::content("b")},
                   {"a", "⏳ grep...", "⏳ grep...", "ab", "ab"},
                   true});
  cases.push_back({"a closed broadcast ends like a finish",
                   {AgentStreamEvent::content("x")},
                   {"x", "x"},
                   true});
  for (auto& c : cases) {
    RelayRun r;
    r.sender->edit_cost = milliseconds(1000);  // every content edit may show
    r.run(api_types::PluginType::Telegram, std::move(c.events));
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < r.sender->calls.size(); ++i)
      texts.push_back(r.sender->calls[i].text);
    EXPECT_EQ(texts, c.texts) << c.name;
    if (!texts.empty()) {
      EXPECT_EQ(r.sender->calls.back().buttons, c.last_has_buttons) << c.name;
      EXPECT_EQ(r.sender->calls.back().button_count, c.last_button_count) << c.name;
    }
  }
}

// A thinking message the platform does not take no longer loses the
// reply: it goes out whole, as a new message, once the turn ends.
TEST(ChannelStreamRelayTest, ThinkingMessageRefusedSendsTheReplyAtItsEnd) {
  RelayRun r;
  r.sender->refuse_sends = true;
  r.run(api_types::PluginType::Telegram,
        {AgentStreamEvent::content("a"), AgentStreamEvent::finish(std::nullopt)});
  ASSERT_EQ(r.sender->calls.size(), 2u);
  EXPECT_EQ(r.sender->calls[0].kind, "send");
  EXPECT_EQ(r.sender->calls[1].kind, "send");
  EXPECT_EQ(r.sender->calls[1].text, "a");
  EXPECT_EQ(r.sender->calls[1].button_count, 3u);
}

// How the reply's last version meets the platform's failures: the calls
// made ("send:TEXT" / "edit:TEXT", the thinking message left out) and the
// waits slept, in order.
TEST(ChannelStreamRelayTest, TheLastVersionIsSentUntilItIsTaken) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::vector<std::optional<RelayFault>> send_faults;
    std::vector<std::optional<RelayFault>> edit_faults;
    std::vector<std::string> calls;
    std::vector<milliseconds> slept;
  };
  const auto dropped = std::optional<RelayFault>(RelayFault::Dropped);
  const auto flood = std::optional<RelayFault>(RelayFault::Flood150);
  const std::vector<Case> cases = {
      {"a dropped final edit is sent again with a growing back-off",
       {},
       {std::nullopt, dropped, dropped, dropped},
       {"edit:a", "edit:ab", "edit:ab", "edit:ab", "edit:ab"},
       {milliseconds(1000), milliseconds(2000), milliseconds(4000)}},
      {"an edit taken before its answer was lost counts as taken",
       {},
       {std::nullopt, dropped, RelayFault::NotModified},
       {"edit:a", "edit:ab", "edit:ab"},
       {milliseconds(1000)}},
      {"a final edit refused for good goes once as a new message",
       {std::nullopt, RelayFault::Lasting},
       {std::nullopt, RelayFault::Lasting},
       {"edit:a", "edit:ab", "send:ab"},
       {}},
      {"a long flood wait skips the edits and is waited out for the last version",
       {},
       {flood},
       {"edit:a", "edit:ab"},
       // What is left of the wait (each clock reading moves 100 ms on).
       {milliseconds(149600)}},
      {"a flood-refused final edit waits as long as it is asked",
       {},
       {std::nullopt, flood, flood},
       {"edit:a", "edit:ab", "edit:ab", "edit:ab"},
       {seconds(150), seconds(150)}},
      {"a flood-refused thinking message: the reply goes out whole after the wait",
       {flood},
       {},
       {"send:ab"},
       {milliseconds(149700)}},
  };
  for (const auto& c : cases) {
    RelayRun r;
    r.sender->edit_cost = milliseconds(1000);  // every content edit may show
    for (const auto& f : c.send_faults)
      r.sender->send_failures.push_back(f ? std::optional(relay_fault(*f)) : std::nullopt);
    for (const auto& f : c.edit_faults)
      r.sender->edit_failures.push_back(f ? std::optional(relay_fault(*f)) : std::nullopt);
    r.run(api_types::PluginType::Telegram,
          {AgentStreamEvent::content("a"), AgentStreamEvent::content("b"),
           AgentStreamEvent::finish(std::nullopt)});
    std::vector<std::string> calls;
    for (std::size_t i = 1; i < r.sender->calls.size(); ++i)
      calls.push_back(r.sender->calls[i].kind + ":" + r.sender->calls[i].text);
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(r.slept, c.slept) << c.name;
    EXPECT_EQ(r.sender->calls.back().button_count, 3u) << c.name;
  }
}

// The chat's next turn waits for on_delivered, so it is told once, after
// the relay's last platform call, however the reply ends: a reply in
// parts whose later parts meet failures in passing, in either mode, an
// error, a last version refused for good, a plugin that stays stopped.
TEST(ChannelStreamRelayTest, DeliveredIsToldOnceAfterTheLastCall) {
  const std::string long_reply(9000, 'x');
  const auto dropped = std::optional<ChannelError>(relay_fault(RelayFault::Dropped));
  const auto lasting = std::optional<ChannelError>(relay_fault(RelayFault::Lasting));
  const auto stopped = std::optional<ChannelError>(
      ChannelError::make(ChannelError::Kind::PluginNotFound, "telegram"));
  struct Case {
    std::string name;
    api_types::PluginType platform;
    std::vector<AgentStreamEvent> events;
    std::deque<std::optional<ChannelError>> send_failures;
    std::deque<std::optional<ChannelError>> edit_failures;
    std::size_t calls;  // the thinking message included
  };
  std::vector<Case> cases;
  cases.push_back({"parts after the first dropped and sent again",
                   api_types::PluginType::Telegram,
                   {AgentStreamEvent::content(long_reply), AgentStreamEvent::finish(std::nullopt)},
                   {std::nullopt, dropped, std::nullopt, dropped, dropped},
                   {std::nullopt, dropped},
                   // thinking, one streaming edit, the first part twice,
                   // the second twice, the third three times
                   1 + 1 + 2 + 2 + 3});
  cases.push_back({"send-only parts dropped and sent again",
                   api_types::PluginType::Weixin,
                   {AgentStreamEvent::content(long_reply), AgentStreamEvent::finish(std::nullopt)},
                   {dropped, std::nullopt, std::nullopt, dropped},
                   {},
                   2 + 1 + 2});
  cases.push_back({"an error notice",
                   api_types::PluginType::Telegram,
                   {AgentStreamEvent::content("a"), relay_error_event("boom")},
                   {},
                   {std::nullopt, dropped},
                   1 + 1 + 2});
  cases.push_back({"a last version refused for good, as an edit and as a message",
                   api_types::PluginType::Telegram,
                   {AgentStreamEvent::content("a"), AgentStreamEvent::finish(std::nullopt)},
                   {std::nullopt, lasting},
                   {std::nullopt, lasting},
                   1 + 1 + 1 + 1});
  cases.push_back({"a plugin stopped for good: given up after its tries",
                   api_types::PluginType::Telegram,
                   {AgentStreamEvent::content("a"), AgentStreamEvent::finish(std::nullopt)},
                   {std::nullopt, stopped, stopped, stopped, stopped, stopped, stopped, stopped},
                   {std::nullopt, stopped, stopped, stopped, stopped, stopped, stopped, stopped},
                   // seven tries of the edit, then seven of a new message
                   1 + 1 + 7 + 7});
  for (auto& c : cases) {
    RelayRun r;
    r.sender->edit_cost = milliseconds(1000);  // every content edit may show
    r.sender->send_failures = std::move(c.send_failures);
    r.sender->edit_failures = std::move(c.edit_failures);
    std::vector<std::size_t> told_after;
    r.on_delivered = [&] { told_after.push_back(r.sender->calls.size()); };
    r.run(c.platform, std::move(c.events));
    EXPECT_EQ(r.sender->calls.size(), c.calls) << c.name;
    EXPECT_EQ(told_after, std::vector<std::size_t>{r.sender->calls.size()}) << c.name;
  }
}

// A relay that ends before its reply is delivered (the server stopping
// while it waits to send the last version again) lets go of on_delivered,
// so a watch published through it settles and nothing waits on it for
// ever.
TEST(ChannelStreamRelayTest, ARelayEndedUnfinishedSettlesItsDeliveredWatch) {
  auto [publisher, delivered] = base::make_watch<bool>();
  {
    boost::asio::io_context io;
    auto sender = std::make_shared<RelayRecordingSender>();
    sender->edit_failures = {relay_fault(RelayFault::Dropped)};
    ai_agent::AgentRuntime::EventChannel channel(4);
    auto receiver = channel.subscribe(base::Delivery::Lossless);
    channel.try_send(AgentStreamEvent::finish(std::nullopt));
    ChannelStreamRelay relay{
        "telegram", "42",           kRelayEditInterval, api_types::PluginType::Telegram,
        sender,     sender->clock()};
    // The real timer: the retry's wait of a second is still running when
    // the loop goes.
    relay.sleep = timer_relay_sleeper();
    relay.on_delivered = [held = std::make_shared<base::WatchPublisher<bool>>(
                              std::move(publisher))] { held->publish(true); };
    boost::asio::co_spawn(io, run_stream_relay(std::move(relay), std::move(receiver)),
                          boost::asio::detached);
    while (sender->calls.size() < 2 && io.poll() > 0) {
    }
    ASSERT_EQ(sender->calls.size(), 2u);  // the thinking message and the failed edit
    EXPECT_FALSE(delivered.settled());
  }
  EXPECT_TRUE(delivered.settled());
  EXPECT_EQ(delivered.get(), std::nullopt);
}

// While the last version waits to be sent again, the turn's lossless
// subscription is already gone: it would otherwise hold the chat's next
// turn back once its buffer filled.
TEST(ChannelStreamRelayTest, TheSubscriptionEndsBeforeTheLastVersionWaits) {
  auto sender = std::make_shared<RelayRecordingSender>();
  sender->edit_failures = {relay_fault(RelayFault::Dropped)};
  ai_agent::AgentRuntime::EventChannel channel(4);
  auto receiver = channel.subscribe(base::Delivery::Lossless);
  channel.try_send(AgentStreamEvent::finish(std::nullopt));  // left open
  ChannelStreamRelay relay{"telegram", "42", kRelayEditInterval, api_types::PluginType::Telegram,
                           sender, sender->clock()};
  std::vector<std::size_t> subscribers_while_waiting;
  relay.sleep = [&](milliseconds) -> base::Task<void> {
    subscribers_while_waiting.push_back(channel.subscriber_count());
    co_return;
  };
  base::testing::run_task(run_stream_relay(std::move(relay), std::move(receiver)));
  EXPECT_EQ(subscribers_while_waiting, std::vector<std::size_t>{0});
  EXPECT_EQ(sender->calls.back().text, kEmptyReplyText);
}

AgentStreamEvent relay_permission_event(
    std::vector<ai_agent::events::AcpPermissionOptionData> options) {
  ai_agent::events::AcpPermissionRequestData asked;
  asked.session_id = "s1";
  asked.tool_call.tool_call_id = "call-7";
  asked.tool_call.title = "Run ls";
  asked.options = std::move(options);
  return AgentStreamEvent::make<EventType::AcpPermission>(
      ai_agent::events::AcpPermissionEventData{std::move(asked)});
}

// A chat turn answers the agent's permission questions itself and says
// what it allowed, in either mode.
TEST(ChannelStreamRelayTest, PermissionQuestionsAreAnsweredAndShown) {
  using Kind = ai_agent::events::AcpPermissionOptionKind;
  using Option = ai_agent::events::AcpPermissionOptionData;
  struct Case {
    std::string name;
    std::vector<Option> options;
    std::string answer;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"allow once before allow always",
       {{"no", "Reject", Kind::RejectOnce, {}},
        {"always", "Always allow", Kind::AllowAlways, {}},
        {"once", "Allow", Kind::AllowOnce, {}}},
       "call-7:once",
       "🔓 Allowed: Run ls (Allow)"},
      {"allow always alone",
       {{"always", "Always allow", Kind::AllowAlways, {}}},
       "call-7:always",
       "🔓 Allowed: Run ls (Always allow)"},
      {"only refusals offered",
       {{"never", "Never", Kind::RejectAlways, {}}, {"no", "Reject", Kind::RejectOnce, {}}},
       "call-7:no",
       "🚫 Refused: Run ls (Reject)"},
  };
  for (const auto platform : {api_types::PluginType::Telegram, api_types::PluginType::Weixin}) {
    for (const auto& c : cases) {
      RelayRun r;
      r.answer_permissions = true;
      r.run(platform, {AgentStreamEvent::content("a"), relay_permission_event(c.options),
                       AgentStreamEvent::finish(std::nullopt)});
      EXPECT_EQ(r.answers, std::vector<std::string>{c.answer}) << c.name;
      const auto shown = std::count_if(r.sender->calls.begin(), r.sender->calls.end(),
                                       [&](const auto& call) {
                                         return call.kind == "send" && call.text == c.notice;
                                       });
      EXPECT_EQ(shown, 1) << c.name;
      EXPECT_EQ(r.sender->calls.back().text, "a") << c.name;
    }
  }
  // The confirmation form (what the desktop app is shown) is no question.
  RelayRun r;
  r.answer_permissions = true;
  common::Confirmation shown;
  shown.id = "call-7";
  r.run(api_types::PluginType::Telegram,
        {AgentStreamEvent::make<EventType::AcpPermission>(
             ai_agent::events::AcpPermissionEventData{shown}),
         AgentStreamEvent::finish(std::nullopt)});
  EXPECT_TRUE(r.answers.empty());
}

TEST(ChannelStreamRelayTest, SendOnlyModeSplitsAtTools) {
  RelayRun r;
  r.run(api_types::PluginType::Weixin,
        {AgentStreamEvent::content("A &amp; <b>x</b>"), relay_tool_event("t"),
         AgentStreamEvent::content("B"), AgentStreamEvent::finish(std::nullopt)});
  const auto& c = r.sender->calls;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].kind, "send");
  EXPECT_EQ(c[0].text, "A & x");
  EXPECT_FALSE(c[0].buttons);
  EXPECT_FALSE(c[0].parse_mode);
  EXPECT_EQ(c[1].text, "B");
  EXPECT_TRUE(c[1].buttons);

  RelayRun blank;
  blank.run(api_types::PluginType::Weixin,
            {AgentStreamEvent::content(" \u3000\n"), AgentStreamEvent::finish(std::nullopt)});
  ASSERT_EQ(blank.sender->calls.size(), 1u);
  EXPECT_EQ(blank.sender->calls[0].text, kEmptyReplyText);
  EXPECT_TRUE(blank.sender->calls[0].buttons);

  // A reply that went out at a tool call ends without another message.
  RelayRun split;
  split.run(api_types::PluginType::Weixin,
            {AgentStreamEvent::content("A"), relay_tool_event("t"), AgentStreamEvent::content(" "),
             AgentStreamEvent::finish(std::nullopt)});
  ASSERT_EQ(split.sender->calls.size(), 1u);
  EXPECT_EQ(split.sender->calls[0].text, "A");

  RelayRun failed;
  failed.run(api_types::PluginType::Weixin,
             {AgentStreamEvent::content("gathered"), relay_error_event("gone")});
  ASSERT_EQ(failed.sender->calls.size(), 1u);
  EXPECT_EQ(failed.sender->calls[0].text, "❌ gone");

  RelayRun closed;
  closed.run(api_types::PluginType::Weixin, {AgentStreamEvent::content("left")});
  ASSERT_EQ(closed.sender->calls.size(), 1u);
  EXPECT_TRUE(closed.sender->calls[0].buttons);
}

// A slow platform (50 ms per edit, real time) under a fast agent: the
// lossless subscription holds the agent back instead of losing chunks, so
// the last edit shows the whole reply.
TEST(ChannelStreamRelayTest, SlowEditsLoseNoChunks) {
  auto sender = std::make_shared<RelayRecordingSender>();
  sender->edit_cost = milliseconds(50);
  sender->real_wait = true;
  std::string expected;
  auto produce = [](std::shared_ptr<ai_agent::AgentRuntime::EventChannel> channel,
                    std::string* expected) -> base::Task<void> {
    for (int i = 0; i < 10000; ++i) {
      const std::string chunk = std::to_string(i % 10);
      *expected += chunk;
      co_await channel->send(AgentStreamEvent::content(chunk));
    }
    co_await channel->send(AgentStreamEvent::finish(std::nullopt));
  };
  auto channel = std::make_shared<ai_agent::AgentRuntime::EventChannel>(16);
  auto receiver = channel->subscribe(base::Delivery::Lossless);
  boost::asio::io_context io;
  ChannelStreamRelay relay{
      "telegram",          "42", kRelayEditInterval, api_types::PluginType::Telegram, sender,
      steady_relay_clock()};
  boost::asio::co_spawn(io, run_stream_relay(std::move(relay), std::move(receiver)),
                        boost::asio::detached);
  boost::asio::co_spawn(io, produce(channel, &expected), boost::asio::detached);
  io.run();
  ASSERT_FALSE(sender->calls.empty());
  // Too long for one message: the closing parts (each with a button list,
  // the last one with the buttons) hold the whole reply.
  std::string closing;
  std::size_t parts = 0;
  for (const auto& call : sender->calls) {
    if (!call.buttons) continue;
    closing += call.text;
    ++parts;
  }
  EXPECT_EQ(parts, 3u);
  EXPECT_EQ(closing, expected);
  EXPECT_EQ(sender->calls.back().button_count, 3u);
}

// The code blocks of a message as its platform shows them: Telegram's
// <pre> elements; elsewhere the blocks of the Markdown (shown as written
// on WeChat) as CommonMark reads them.
std::vector<std::string> relay_code_blocks(api_types::PluginType platform,
                                           const std::string& text) {
  if (platform == api_types::PluginType::Telegram) return testing::telegram_pre_blocks(text);
  return testing::commonmark_code_blocks(text);
}

// A reply whose code block is too long for one message, on every
// platform: each closing part shows a block of whole lines of the agent's
// code, and the parts' code joined is the agent's, byte for byte (indents,
// blank lines and a README's own fences among it). A block that goes on in
// the next part ends with a line that is neither blank nor ends in white
// space, since Telegram trims a message's end.
TEST(ChannelStreamRelayTest, CodeCutIntoPartsArrivesAsTheAgentWroteIt) {
  using api_types::PluginType;
  const testkit::CodeReply replies[] = {testkit::python_class_reply(15000),
                                        testkit::yaml_reply(12000), testkit::readme_reply(12000)};
  for (const auto& reply : replies) {
    for (const auto platform :
         {PluginType::Telegram, PluginType::Lark, PluginType::Dingtalk, PluginType::Weixin}) {
      SCOPED_TRACE(reply.name + " on platform " + std::to_string(static_cast<int>(platform)));
      RelayRun r;
      r.run(platform,
            {AgentStreamEvent::content(reply.reply), AgentStreamEvent::finish(std::nullopt)});
      std::vector<std::string> pieces;
      for (const auto& call : r.sender->calls) {
        if (!call.buttons) continue;
        const auto blocks = relay_code_blocks(platform, call.text);
        EXPECT_EQ(blocks.size(), 1u) << call.text.substr(0, 200);
        pieces.insert(pieces.end(), blocks.begin(), blocks.end());
      }
      ASSERT_GE(pieces.size(), 3u);
      std::string joined;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 < pieces.size()) {
          EXPECT_FALSE(pieces[i].ends_with("\n\n") || pieces[i].ends_with(" \n"))
              << "piece " << i << " ends with: "
              << pieces[i].substr(pieces[i].size() > 20 ? pieces[i].size() - 20 : 0);
        }
        joined += pieces[i];
      }
      EXPECT_EQ(testkit::first_difference(joined, reply.code), "");
    }
  }
}

}  // namespace
}  // namespace quroui::channel
