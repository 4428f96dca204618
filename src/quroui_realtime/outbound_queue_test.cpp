#include "quroui_realtime/outbound_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "quroui_realtime/test_support.h"

namespace quroui::realtime {
namespace {

OutboundItem item(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

TEST(OutboundQueue, RefusesBeyondCapacityAndDrainsInOrder) {
  auto [tx, rx] = make_outbound_queue(2);
  EXPECT_EQ(tx.try_push(item("a")), PushResult::Accepted);
  EXPECT_EQ(tx.try_push(item("b")), PushResult::Accepted);
  EXPECT_EQ(tx.try_push(item("c")), PushResult::Full);
  EXPECT_EQ(*rx.try_pop().value(), "a");
  EXPECT_EQ(tx.try_push(item("d")), PushResult::Accepted);
  EXPECT_EQ(*rx.try_pop().value(), "b");
  EXPECT_EQ(*rx.try_pop().value(), "d");
  EXPECT_FALSE(rx.try_pop());
}

TEST(OutboundQueue, ClosedReceiverRefusesAndDroppedSenderEndsTheStream) {
  {
    auto [tx, rx] = make_outbound_queue(4);
    rx.close();
    EXPECT_EQ(tx.try_push(item("x")), PushResult::Closed);
  }
  {
    auto [tx, rx] = make_outbound_queue(4);
    auto receiver = std::move(rx);
    tx.try_push(item("last"));
    { auto gone = std::move(tx); }  // the only sender goes
    auto first = testing_support::run_task(receiver.pop());
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, "last");  // what was queued is still delivered
    EXPECT_FALSE(testing_support::run_task(receiver.pop()));
  }
}

TEST(OutboundQueue, WaitingReceiverWakesOnPushFromAnotherThread) {
  auto [tx, rx] = make_outbound_queue(64);
  boost::asio::io_context io;
  auto got = boost::asio::co_spawn(io, rx.pop(), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it park
  EXPECT_EQ(tx.try_push(item("hello")), PushResult::Accepted);
  auto value = got.get();
  runner.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(**value, "hello");
}

}  // namespace
}  // namespace quroui::realtime
