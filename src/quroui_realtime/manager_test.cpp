#include "quroui_realtime/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "quroui_realtime/router.h"
#include "quroui_realtime/test_support.h"

namespace quroui::realtime {
namespace {

api_types::WsMessage event(std::string_view name) {
  return api_types::WsMessage::make(name, base::Json{{"b", 2}, {"a", 1}});
}

// A piece of a streamed answer, tagged: the kind of event a client that
// falls behind may lose.
api_types::WsMessage piece(std::string_view tag) {
  return api_types::WsMessage::make("message.stream",
                                    base::Json{{"type", "content"}, {"tag", std::string(tag)}});
}
std::string piece_text(std::string_view tag) {
  return R"({"name":"message.stream","data":{"tag":")" + std::string(tag) +
         R"(","type":"content"}})";
}

// Connections whose receiving ends the test holds.
class ManagerTest : public testing::Test {
 protected:
  ConnectionId connect(std::size_t capacity = kOutboundQueueCapacity) {
    auto [tx, rx] = make_outbound_queue(capacity);
    auto id = manager_.add_client(std::move(tx));
    receivers_.emplace(id.value, std::move(rx));
    return id;
  }
  OutboundReceiver& rx(ConnectionId id) { return receivers_.at(id.value); }
  std::vector<std::string> drain(ConnectionId id) {
    std::vector<std::string> out;
    while (auto item = rx(id).try_pop()) out.push_back(**item);
    return out;
  }

  // Runs the bridge over events e<from>..e<from+count-1>, all held by the
  // bus before it starts, beside a send loop for `client` that takes what
  // waits once per pass of the executor (as a socket write's completion
  // does), after being held up for `held_up` first. Answers what the send
  // loop took.
  std::vector<std::string> burst_to(ConnectionId client, int from, int count,
                                    std::chrono::milliseconds held_up = {}) {
    auto bus = std::make_unique<BroadcastEventBus>();
    auto subscription = bus->subscribe();
    for (int i = from; i < from + count; ++i) bus->broadcast(piece("e" + std::to_string(i)));
    bus.reset();
    std::vector<std::string> received;
    bool stop = false;
    bool done = false;
    auto send_loop = [&]() -> base::Task<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer held(executor, held_up);
      co_await held.async_wait(boost::asio::use_awaitable);
      for (;;) {
        while (auto next = rx(client).try_pop()) received.push_back(**next);
        if (stop) break;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
      done = true;
    };
    auto both = [&]() -> base::Task<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, send_loop(), boost::asio::detached);
      co_await run_event_bridge(std::move(subscription), shared_manager_);
      stop = true;
      while (!done) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    };
    testing_support::run_task(both());
    return received;
  }
  // Whether `received` is exactly e<from>..e<from+count-1>, in order.
  static void expect_events(const std::vector<std::string>& received, int from, int count) {
    ASSERT_EQ(received.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(received[i], piece_text("e" + std::to_string(from + i)));
    }
  }

  testing_support::LogCapture logs_;
  std::shared_ptr<WebSocketManager> shared_manager_ = std::make_shared<WebSocketManager>();
  WebSocketManager& manager_ = *shared_manager_;
  std::map<std::uint64_t, OutboundReceiver> receivers_;
};

TEST_F(ManagerTest, IdsStartAtOneAndAreNeverReused) {
  auto first = connect();
  EXPECT_EQ(first.value, 1u);
  auto added = logs_.with_message("client added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].fields["id"], "conn-1");
  manager_.remove_client(first);
  EXPECT_EQ(logs_.with_message("client removed")[0].fields["conn_id"], "conn-1");
  EXPECT_EQ(connect().value, 2u);
  EXPECT_EQ(manager_.client_count(), 1u);
}

TEST_F(ManagerTest, BroadcastSerialisesOnceAndReachesEveryClient) {
  auto a = connect();
  auto b = connect();
  manager_.broadcast_all(event("conversation.listChanged"));
  auto from_a = rx(a).try_pop();
  auto from_b = rx(b).try_pop();
  ASSERT_TRUE(from_a && from_b);
  EXPECT_EQ(**from_a, R"({"name":"conversation.listChanged","data":{"a":1,"b":2}})");
  EXPECT_EQ(from_a->get(), from_b->get());  // the very same text, not a re-serialisation
}

TEST_F(ManagerTest, FullQueueOpensOneGapForThatClientOnly) {
  const std::string notice = *backpressure_notice();
  auto slow = connect();
  auto fast = connect();
  for (int i = 0; i < 64; ++i) manager_.broadcast_all(piece("e"));
  drain(fast);
  EXPECT_TRUE(logs_.with_message("outbound channel full, broadcast message dropped").empty());

  for (int i = 0; i < 3; ++i) manager_.broadcast_all(piece("dropped"));
  auto warnings = logs_.with_message("outbound channel full, broadcast message dropped");
  ASSERT_EQ(warnings.size(), 1u);  // one gap, one warning
  EXPECT_EQ(warnings[0].level, "warning");
  EXPECT_EQ(warnings[0].fields["conn_id"], slow.to_string());
  EXPECT_EQ(warnings[0].fields["code"], "REALTIME_BACKPRESSURE");
  auto fast_got = drain(fast);
  EXPECT_EQ(fast_got.size(), 3u);
  EXPECT_EQ(std::count(fast_got.begin(), fast_got.end(), notice), 0);
  EXPECT_TRUE(manager_.contains(slow));

  // The notice follows the 64 accepted frames and precedes later ones.
  for (int i = 0; i < 10; ++i) rx(slow).try_pop();
  manager_.broadcast_all(piece("after"));
  auto slow_got = drain(slow);
  ASSERT_EQ(slow_got.size(), 56u);
  EXPECT_EQ(std::count(slow_got.begin(), slow_got.end(), notice), 1);
  EXPECT_EQ(slow_got[54], notice);
  EXPECT_NE(slow_got[55].find("\"after\""), std::string::npos);

  // Overflowing again after the notice went out is a new gap.
  drain(fast);
  for (int i = 0; i < 64; ++i) manager_.broadcast_all(piece("again"));
  drain(fast);
  manager_.broadcast_all(piece("again"));
  EXPECT_EQ(logs_.with_message("outbound channel full, broadcast message dropped").size(), 2u);
  slow_got = drain(slow);
  EXPECT_EQ(slow_got.size(), 65u);
  EXPECT_EQ(slow_got.back(), notice);
}

TEST_F(ManagerTest, ClosedQueueIsRemovedAfterTheFanOut) {
  auto gone = connect();
  auto alive = connect();
  rx(gone).close();  // its send loop ended
  manager_.broadcast_all(event("e"));
  EXPECT_FALSE(manager_.contains(gone));
  EXPECT_TRUE(manager_.contains(alive));
  EXPECT_EQ(drain(alive).size(), 1u);
}

TEST_F(ManagerTest, DirectSends) {
  auto a = connect(1);
  auto b = connect();
  manager_.send_to(b, event("show-open-request"));
  EXPECT_EQ(drain(b).size(), 1u);
  EXPECT_TRUE(drain(a).empty());  // only the addressee

  // Unknown ids: nothing happens, nothing is logged.
  logs_.clear();
  manager_.send_to(ConnectionId{999}, event("x"));
  manager_.remove_client(ConnectionId{999});
  EXPECT_TRUE(logs_.events().empty());

  // A reply is never dropped, not even on a full queue; a closed one
  // removes the connection.
  manager_.send_raw_to(a, "one");
  manager_.send_raw_to(a, "two");
  manager_.send_raw_to(a, "three");
  EXPECT_TRUE(logs_.with_message("outbound channel full, raw message dropped").empty());
  EXPECT_EQ(drain(a), (std::vector<std::string>{"one", "two", "three"}));
  rx(a).close();
  manager_.send_raw_to(a, "four");
  EXPECT_FALSE(manager_.contains(a));
}

// A bridge that falls behind a bus of room 2: five events are published
// before it runs, so it misses three.
TEST_F(ManagerTest, BridgeLagGivesEveryClientOneNotice) {
  const std::string notice = *backpressure_notice();
  auto idle = connect();
  auto busy = connect();
  auto full = connect(1);
  manager_.send_raw_to(busy, "queued");
  manager_.send_raw_to(full, "queued");  // no room for what follows

  auto bus = std::make_unique<BroadcastEventBus>(2);
  auto subscription = bus->subscribe();
  for (int i = 0; i < 5; ++i) bus->broadcast(piece("e" + std::to_string(i)));
  bus.reset();  // the bridge ends once it has read what is held
  testing_support::run_task(run_event_bridge(std::move(subscription), shared_manager_));

  auto lagged = logs_.with_message("event bridge lagged behind the bus, events dropped");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].fields["missed"], 3);
  EXPECT_EQ(drain(idle), (std::vector<std::string>{notice, piece_text("e3"), piece_text("e4")}));
  EXPECT_EQ(drain(busy),
            (std::vector<std::string>{"queued", notice, piece_text("e3"), piece_text("e4")}));
  EXPECT_EQ(drain(full), (std::vector<std::string>{"queued", notice}));
}

// A client far behind a stream still gets every other event: a turn's end
// pushes out the oldest piece queued, and the client is told where.
TEST_F(ManagerTest, ATurnsEndReachesAClientWhoseQueueIsFullOfStreamPieces) {
  const std::string notice = *backpressure_notice();
  auto slow = connect();
  for (int i = 0; i < 64; ++i) manager_.broadcast_all(piece("p" + std::to_string(i)));
  manager_.broadcast_all(event("turn.completed"));
  manager_.broadcast_all(piece("lost"));
  const auto got = drain(slow);
  ASSERT_EQ(got.size(), 65u);
  EXPECT_EQ(got[0], piece_text("p1"));
  EXPECT_EQ(got[62], piece_text("p63"));
  EXPECT_EQ(got[63], R"({"name":"turn.completed","data":{"a":1,"b":2}})");
  EXPECT_EQ(got[64], notice);  // after every loss
}

// A client that reads nothing at all: once even the events that are never
// dropped no longer fit, it loses them too, without its queue growing, and
// is told where when it reads again; its connection stays.
TEST_F(ManagerTest, AClientThatStopsReadingIsToldOfTheKeptEventsItLost) {
  const std::string notice = *backpressure_notice();
  auto stopped = connect(1);
  auto reader = connect();
  for (std::size_t i = 0; i < kKeptOverCapacity; ++i) {
    manager_.broadcast_all(event("conversation.listChanged"));
    drain(reader);
  }
  EXPECT_TRUE(logs_.with_message("outbound channel full, broadcast message dropped").empty());
  for (int i = 0; i < 3; ++i) manager_.broadcast_all(event("workspaceOfficeWatch.fileAdded"));
  EXPECT_TRUE(manager_.contains(stopped));
  EXPECT_EQ(drain(reader).size(), 3u);
  auto dropped = logs_.with_message("outbound channel full, broadcast message dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].fields["conn_id"], stopped.to_string());
  const auto got = drain(stopped);
  ASSERT_EQ(got.size(), kKeptOverCapacity + 1);
  EXPECT_EQ(got[kKeptOverCapacity - 1],
            R"({"name":"conversation.listChanged","data":{"a":1,"b":2}})");
  EXPECT_EQ(got.back(), notice);
  EXPECT_EQ(rx(stopped).dropped_in_last_gap(), 3u);

  // Read again, it gets what comes next.
  manager_.broadcast_all(event("conversation.listChanged"));
  EXPECT_EQ(drain(stopped).size(), 1u);
}

// A burst already held by the bus when the bridge runs: 100 events, more
// than a client's queue holds. A client whose send loop takes what waits
// once per pass of the executor (as a socket write's completion does)
// still gets every one of them, in order, and no gap.
TEST_F(ManagerTest, ABurstHeldByTheBusReachesAClientThatKeepsUp) {
  auto client = connect();
  expect_events(burst_to(client, 0, 100), 0, 100);
  EXPECT_TRUE(logs_.with_message("outbound channel full, broadcast message dropped").empty());
}

// A send loop held up for a moment (a busy thread, a preempted CPU) while a
// burst larger than its queue arrives: the bridge waits for it to drain
// instead of dropping what does not fit.
TEST_F(ManagerTest, ABurstReachesAClientWhoseSendLoopIsHeldUpForAMoment) {
  auto client = connect();
  expect_events(burst_to(client, 0, 200, std::chrono::milliseconds(5)), 0, 200);
  EXPECT_TRUE(logs_.with_message("outbound channel full, broadcast message dropped").empty());
  EXPECT_TRUE(logs_.with_message("client did not drain in time, no longer waited for").empty());
}

// A client that does not read costs the bridge one wait per stall, then
// loses events as before, while a client beside it gets every event. Once
// it has drained, it is waited for again.
TEST_F(ManagerTest, AClientThatDoesNotReadIsWaitedForOncePerStall) {
  const std::string notice = *backpressure_notice();
  auto stalled = connect();
  auto reader = connect();
  const auto waits = [&] {
    return logs_.with_message("client did not drain in time, no longer waited for");
  };

  expect_events(burst_to(reader, 0, 200), 0, 200);
  ASSERT_EQ(waits().size(), 1u);
  EXPECT_EQ(waits()[0].fields["conn_id"], stalled.to_string());
  auto kept = drain(stalled);
  ASSERT_EQ(kept.size(), kOutboundQueueCapacity + 1);  // what fitted, then the notice
  EXPECT_EQ(kept.back(), notice);
  EXPECT_EQ(logs_.with_message("outbound channel full, broadcast message dropped").size(), 1u);

  // Drained, the client takes part again: the next stall costs one more wait.
  expect_events(burst_to(reader, 200, 100), 200, 100);
  EXPECT_EQ(waits().size(), 2u);
}

}  // namespace
}  // namespace quroui::realtime
