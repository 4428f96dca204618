#include "quroui_realtime/broadcaster.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "quroui_realtime/test_support.h"

namespace quroui::realtime {
namespace {

api_types::WsMessage event(int n) {
  return api_types::WsMessage::make("test.event", base::Json{{"n", n}});
}

// A piece of a streamed answer: the only kind the bus may drop.
api_types::WsMessage piece(int n, std::string type = "content") {
  return api_types::WsMessage::make("message.stream",
                                    base::Json{{"n", n}, {"type", std::move(type)}});
}

int number(const std::expected<api_types::WsMessage, RecvError>& r) {
  return r ? r->data["n"].get<int>() : -1;
}

TEST(BroadcastEventBus, WithoutSubscribersDropsAndWarns) {
  testing_support::LogCapture logs;
  BroadcastEventBus bus(8);
  bus.broadcast(api_types::WsMessage::make("conversation.listChanged", nullptr));
  auto warnings = logs.with_message("broadcast failed: no active receivers");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, "warning");
  EXPECT_EQ(warnings[0].fields["event_name"], "conversation.listChanged");

  // A subscriber sees only what comes after it subscribed, and no warning.
  auto sub = bus.subscribe();
  logs.clear();
  bus.broadcast(event(1));
  EXPECT_TRUE(logs.with_message("broadcast failed: no active receivers").empty());
  EXPECT_EQ(number(sub.try_recv().value()), 1);
  EXPECT_FALSE(sub.try_recv());
}

TEST(BroadcastEventBus, LaggingSubscriberLearnsHowManyItMissed) {
  BroadcastEventBus bus(4);
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  for (int i = 1; i <= 6; ++i) {
    bus.broadcast(piece(i));
    EXPECT_EQ(number(fast.try_recv().value()), i);
  }
  auto lag = slow.try_recv().value();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, RecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 2u);
  for (int i = 3; i <= 6; ++i) EXPECT_EQ(number(slow.try_recv().value()), i);
  EXPECT_FALSE(slow.try_recv());
}

TEST(BroadcastEventBus, OnlyStreamPiecesAreDropped) {
  struct Case {
    api_types::WsMessage message;
    bool droppable;
  };
  const Case cases[] = {
      {piece(0, "content"), true},
      {piece(0, "thinking"), true},
      {piece(0, "finish"), false},
      {piece(0, "error"), false},
      {piece(0, "acp_permission"), false},
      {piece(0, "acp_tool_call"), false},
      {api_types::WsMessage::make("turn.completed", base::Json{{"type", "content"}}), false},
      {api_types::WsMessage::make("message.stream", base::Json("content")), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_droppable(c.message), c.droppable) << c.message.name << " " << c.message.data;
  }
}

// A subscriber far behind loses the oldest stream pieces, each loss
// reported where it happened, and none of the other events: a turn's end
// among a burst of pieces is still delivered, in its place.
TEST(BroadcastEventBus, ALaggingSubscriberKeepsEveryEventButStreamPieces) {
  BroadcastEventBus bus(3);
  auto slow = bus.subscribe();
  bus.broadcast(piece(1));
  bus.broadcast(event(100));
  for (int i = 2; i <= 6; ++i) bus.broadcast(piece(i));
  bus.broadcast(event(200));
  bus.broadcast(piece(7));
  // Held: the 3 newest pieces and both events; pieces 1 to 4 were dropped.
  std::vector<std::string> seen;
  while (auto got = slow.try_recv()) {
    if (*got) {
      seen.push_back(std::to_string(number(*got)));
    } else {
      ASSERT_EQ(got->error().kind, RecvError::Kind::Lagged);
      seen.push_back("lost " + std::to_string(got->error().missed));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"lost 1", "100", "lost 3", "5", "6", "200", "7"}));
}

TEST(BroadcastEventBus, SubscriptionsComeAndGoAndClosingEndsReceivers) {
  auto bus = std::make_unique<BroadcastEventBus>(4);
  EventSubscription kept = bus->subscribe();
  { auto temporary = bus->subscribe(); }
  EXPECT_EQ(bus->subscriber_count(), 1u);
  bus->broadcast(event(7));
  bus.reset();
  EXPECT_EQ(number(kept.try_recv().value()), 7);  // held events are still delivered
  auto closed = kept.try_recv().value();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, RecvError::Kind::Closed);
}

TEST(BroadcastEventBus, ReceiverWaitsForEventsFromOtherThreads) {
  BroadcastEventBus bus(256);
  auto sub = bus.subscribe();
  boost::asio::io_context io;
  auto collect = [&]() -> base::Task<std::vector<int>> {
    std::vector<int> seen;
    while (seen.size() < 100) seen.push_back(number(co_await sub.recv()));
    co_return seen;
  };
  auto future = boost::asio::co_spawn(io, collect(), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  std::thread publisher([&] {
    for (int i = 0; i < 100; ++i) bus.broadcast(event(i));
  });
  publisher.join();
  auto seen = future.get();
  runner.join();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace quroui::realtime
