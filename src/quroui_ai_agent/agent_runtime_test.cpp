#include "quroui_ai_agent/agent_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.h"
#include "base/json.h"
#include "quroui_common/timestamp.h"

namespace quroui::ai_agent {
namespace {

namespace asio = boost::asio;
using base::Delivery;
using base::SendStatus;
using common::ConversationStatus;
using events::AgentStreamEvent;
using events::EventType;

api_types::AgentStreamErrorData runtime_test_error(std::string message) {
  api_types::AgentStreamErrorData e;
  e.message = std::move(message);
  e.code = api_types::AgentErrorCode::QurouiInternalError;
  e.retryable = true;
  return e;
}

// The {"type","data"} texts of every event the receiver holds right now.
std::vector<std::string> runtime_test_drain(AgentRuntime::EventReceiver& r) {
  std::vector<std::string> out;
  while (auto got = r.try_recv()) {
    if (!*got) break;
    out.push_back((*got)->to_value().dump());
  }
  return out;
}

const std::string kFinishA = R"({"data":{"session_id":"s-a"},"type":"finish"})";
const std::string kFinishNull = R"({"data":{"session_id":null},"type":"finish"})";
const std::string kError =
    R"({"data":{"code":"QUROUI_INTERNAL_ERROR","message":"boom","retryable":true},"type":"error"})";

TEST(AgentRuntime, EachTurnEndsOnceWhicheverTerminalComesFirst) {
  using Step = std::function<void(AgentRuntime&)>;
  const Step finish_a = [](AgentRuntime& r) { r.emit_finish("s-a"); };
  const Step finish_null = [](AgentRuntime& r) { r.emit_finish(std::nullopt); };
  const Step error = [](AgentRuntime& r) { r.emit_error_data(runtime_test_error("boom")); };
  const Step running = [](AgentRuntime& r) { r.set_status(ConversationStatus::Running); };
  const Step pending = [](AgentRuntime& r) { r.mark_pending(); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"finish twice", {running, finish_a, finish_null}, {kFinishA}},
      {"error after finish", {running, finish_a, error}, {kFinishA}},
      {"finish after error", {running, error, finish_a}, {kError}},
      {"error twice", {running, error, error}, {kError}},
      {"a new turn re-arms", {running, finish_a, running, error, finish_a}, {kFinishA, kError}},
      {"no status yet", {finish_null, error}, {kFinishNull}},
      {"pending", {pending, finish_null}, {kFinishNull}},
      // Pending never replaces a status already set, a turn's end included.
      {"pending after the end", {running, finish_a, pending, error}, {kFinishA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRuntime runtime("c1", "/ws", AgentRuntime::kAcpEventCapacity);
    auto lossy = runtime.subscribe();
    auto lossless = runtime.subscribe(Delivery::Lossless);
    for (const auto& step : c.steps) step(runtime);
    EXPECT_EQ(runtime_test_drain(lossy), c.expected);
    EXPECT_EQ(runtime_test_drain(lossless), c.expected);
    EXPECT_EQ(runtime.status(), ConversationStatus::Finished);
  }
}

TEST(AgentRuntime, WithoutSubscribersTheTurnStillEnds) {
  AgentRuntime runtime("c1", "/ws", 8);
  EXPECT_EQ(runtime.status(), std::nullopt);
  runtime.set_status(ConversationStatus::Running);
  runtime.emit_finish("s-a");  // nobody hears it
  EXPECT_EQ(runtime.status(), ConversationStatus::Finished);

  auto late = runtime.subscribe();
  runtime.emit_error_data(runtime_test_error("boom"));  // same turn: suppressed
  EXPECT_TRUE(runtime_test_drain(late).empty());
  runtime.set_status(ConversationStatus::Running);
  runtime.emit_finish(std::nullopt);
  EXPECT_EQ(runtime_test_drain(late), std::vector<std::string>{kFinishNull});
}

TEST(AgentRuntime, TheTurnEndReachesAFullLosslessSubscriberWithoutWaiting) {
  base::async_test::SteppedLoop loop;
  AgentRuntime runtime("c1", "/ws", 2);
  auto relay = runtime.subscribe(Delivery::Lossless);
  runtime.set_status(ConversationStatus::Running);
  ASSERT_EQ(runtime.try_send(AgentStreamEvent::content("a")), SendStatus::Sent);
  ASSERT_EQ(runtime.try_send(AgentStreamEvent::content("b")), SendStatus::Sent);
  EXPECT_EQ(runtime.try_send(AgentStreamEvent::content("c")), SendStatus::Full);

  runtime.emit_finish("s-a");  // from a kill path: must not wait, must not be lost
  base::async_test::Spawned<SendStatus> next(loop, runtime.send(AgentStreamEvent::content("next")));
  loop.poll();
  EXPECT_FALSE(next.done());  // the next ordinary send waits for the reader

  auto first = relay.try_recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->get_if<EventType::Content>()->content, "a");
  loop.poll();
  EXPECT_FALSE(next.done());
  relay.try_recv();
  loop.poll();
  EXPECT_EQ(next.result, SendStatus::Sent);
  EXPECT_EQ(
      runtime_test_drain(relay),
      (std::vector<std::string>{kFinishA, R"({"data":{"content":"next"},"type":"content"})"}));
}

TEST(AgentRuntime, CopiesShareEverythingAndTheLastOneClosesTheChannel) {
  const auto before = common::steady_ms();
  std::optional<AgentRuntime> runtime(std::in_place, "conv-7", "/work/dir", 4);
  const auto after = common::steady_ms();
  EXPECT_GE(runtime->last_activity_at(), before);
  EXPECT_LE(runtime->last_activity_at(), after);

  std::optional<AgentRuntime> copy = *runtime;
  EXPECT_EQ(copy->conversation_id(), "conv-7");
  EXPECT_EQ(copy->workspace(), "/work/dir");
  auto r = runtime->subscribe();
  EXPECT_EQ(copy->subscriber_count(), 1u);
  copy->set_last_activity_at(42);
  EXPECT_EQ(runtime->last_activity_at(), 42);
  copy->emit_finish("s-a");
  EXPECT_EQ(runtime->status(), ConversationStatus::Finished);
  runtime->emit_finish("s-a");  // the copy ended this turn already

  runtime.reset();
  ASSERT_EQ(copy->try_send(AgentStreamEvent::content("x")), SendStatus::Sent);
  copy.reset();
  // What was sent is still read, then the stream ends.
  ASSERT_EQ(r.try_recv()->value().type(), EventType::Finish);
  ASSERT_EQ(r.try_recv()->value().type(), EventType::Content);
  auto end = r.try_recv();
  ASSERT_TRUE(end && !*end);
  EXPECT_EQ(end->error().kind, base::RecvError::Kind::Closed);
}

// A turn's own end, a cancel and a kill racing on several threads: one
// terminal event per turn, never two, never none.
TEST(AgentRuntime, RacingTerminalsSendExactlyOnePerTurn) {
  constexpr int kTurns = 60, kRacers = 4;
  AgentRuntime runtime("c1", "/ws", AgentRuntime::kAcpEventCapacity);
  auto relay = runtime.subscribe(Delivery::Lossless);
  int total = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    runtime.set_status(ConversationStatus::Running);
    std::latch start(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        start.arrive_and_wait();
        if (i % 2 == 0) {
          runtime.emit_finish(std::to_string(i));
        } else {
          runtime.emit_error_data(runtime_test_error("boom"));
        }
      });
    }
    for (auto& t : racers) t.join();
    const auto got = runtime_test_drain(relay);
    EXPECT_EQ(got.size(), 1u) << "turn " << turn;
    total += static_cast<int>(got.size());
  }
  EXPECT_EQ(total, kTurns);
}

// Ordinary events from several threads through a small channel: a lossless
// subscriber gets all of them, in each sender's order.
TEST(AgentRuntime, OrdinarySendsWaitOnlyForTheLosslessSubscriber) {
  constexpr int kSenders = 4, kPerSender = 200;
  asio::io_context io;
  AgentRuntime runtime("c1", "/ws", 4);
  auto relay = runtime.subscribe(Delivery::Lossless);
  auto monitor = runtime.subscribe();  // lossy: never holds anyone back

  auto collect = [](AgentRuntime::EventReceiver r) -> base::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    while (auto got = co_await r.recv()) seen.push_back(got->get_if<EventType::Content>()->content);
    co_return seen;
  };
  auto collected = asio::co_spawn(io, collect(std::move(relay)), asio::use_future);
  std::vector<std::future<int>> senders;
  for (int s = 0; s < kSenders; ++s) {
    auto send_all = [](AgentRuntime rt, int s) -> base::Task<int> {
      int sent = 0;
      for (int i = 0; i < kPerSender; ++i) {
        auto event = AgentStreamEvent::content(std::to_string(s) + ":" + std::to_string(i));
        if (co_await rt.send(std::move(event)) == SendStatus::Sent) ++sent;
      }
      co_return sent;
    };
    senders.push_back(asio::co_spawn(io, send_all(runtime, s), asio::use_future));
  }
  std::thread closer([&] {
    for (auto& f : senders) EXPECT_EQ(f.get(), kPerSender);
    runtime = AgentRuntime("other", "/ws", 1);  // the last copy of the first runtime goes
  });
  base::async_test::run_on_threads(io, 4);
  closer.join();

  const auto seen = collected.get();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kPerSender));
  std::vector<int> next(kSenders, 0);
  for (const auto& text : seen) {
    const int s = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(text, std::to_string(s) + ":" + std::to_string(next[s]));
    ++next[s];
  }
}

}  // namespace
}  // namespace quroui::ai_agent
