#include "quroui_realtime/outbound_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "quroui_realtime/test_support.h"

namespace quroui::realtime {
namespace {

OutboundItem item(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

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

// One step of a gap scenario, as "<op><text>":
//   +x  push x, accepted          !x  push x, refused: a new gap opens
//   ~x  push x, refused within the gap already open
//   -x  take x next (N: the notice)
//   M   mark a gap, a new one opens   m  mark a gap, one is already owed
//   *x  push x as a kept frame, accepted
void outbound_gap_step(const OutboundSender& tx, OutboundReceiver& rx, const std::string& step) {
  const std::string text = step.substr(1);
  switch (step[0]) {
    case '+':
      EXPECT_EQ(tx.try_push(item(text)), PushResult::Accepted) << step;
      break;
    case '!':
      EXPECT_EQ(tx.try_push(item(text)), PushResult::Full) << step;
      break;
    case '~':
      EXPECT_EQ(tx.try_push(item(text)), PushResult::FullInOpenGap) << step;
      break;
    case '-': {
      auto got = rx.try_pop();
      ASSERT_TRUE(got) << step;
      EXPECT_EQ(**got, text) << step;
      break;
    }
    case '*':
      EXPECT_EQ(tx.try_push(item(text), nullptr, Frame::Kept), PushResult::Accepted) << step;
      break;
    case 'M':
      EXPECT_TRUE(tx.mark_gap()) << step;
      break;
    case 'm':
      EXPECT_FALSE(tx.mark_gap()) << step;
      break;
    default:
      FAIL() << "bad step " << step;
  }
}

TEST(OutboundQueue, EachGapGivesOneNoticeWhereTheFeedSkipped) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::string> steps;
    std::vector<std::string> drained;  // what is left to take afterwards
    std::size_t dropped;               // refusals in the last notice's gap
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  };
  const Case cases[] = {
      {"nothing more comes", 2, {"+a", "+b", "!c"}, {"a", "b", "N"}, 1},
      {"many drops, one gap", 2, {"+a", "+b", "!c", "~d", "~e"}, {"a", "b", "N"}, 3},
      {"a later push follows the notice", 2, {"+a", "+b", "!c", "-a", "+d"}, {"b", "N", "d"}, 1},
      // The notice comes after the gap's last loss, so a client that
      // re-reads at the notice has missed nothing since.
      {"drops after a later push join the owed gap and move its notice",
       2,
       {"+a", "+b", "!c", "-a", "+d", "~e"},
       {"b", "d", "N"},
       2},
      {"a drop after the notice opens a second gap",
       1,
       {"+a", "!b", "-a", "-N", "+c", "!d"},
       {"c", "N"},
       1},
      {"marked on an empty queue", 4, {"M", "m"}, {"N"}, 0},
      {"marked between pushes", 4, {"+a", "M", "+b"}, {"a", "N", "b"}, 0},
      {"marked while a drop's notice is owed", 1, {"+a", "!b", "m"}, {"a", "N"}, 1},
      {"marked while an earlier notice is owed", 1, {"+a", "!b", "-a", "+c", "m"}, {"c", "N"}, 1},
      // A kept frame is never refused for want of room: it pushes out the
      // oldest droppable frame, the gap's notice where that one was, and
      // goes past the room when nothing can be pushed out.
      {"a kept frame pushes out the oldest droppable", 2, {"+a", "+b", "*K"}, {"N", "b", "K"}, 1},
      {"kept frames go past the room", 1, {"*a", "*b", "*c"}, {"a", "b", "c"}, 0},
      {"a kept frame after a refusal keeps the notice after the refusal",
       2,
       {"+a", "*K1", "!b", "*K2"},
       {"K1", "N", "K2"},
       2},
      {"kept frames push out droppable ones ahead of other kept ones",
       2,
       {"*K1", "+a", "*K2", "*K3"},
       {"K1", "N", "K2", "K3"},
       1},
      {"marked after the notice went out", 1, {"+a", "!b", "-a", "-N", "M"}, {"N"}, 0},
      // Bytes bound the queue as well as items: an empty queue takes any
      // one item, a fuller one only what still fits, and taking frees room.
      {"bytes: one oversized item, nothing behind it",
       8,
       {"+aaaaaaaaaaaa", "!b", "~c"},
       {"aaaaaaaaaaaa", "N"},
       2,
       10},
      {"bytes: fills to the bound exactly",
       8,
       {"+aaaa", "+bbbbbb", "!c", "-aaaa", "+dddd", "~eeeee"},
       {"bbbbbb", "dddd", "N"},
       2,
       10},
      {"bytes: a kept frame pushes out what holds the bytes",
       8,
       {"+aaaa", "+bbbbbb", "*KKKK"},
       {"N", "bbbbbb", "KKKK"},
       1,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_outbound_queue(c.capacity, item("N"), c.max_bytes);
    for (const auto& step : c.steps) outbound_gap_step(tx, rx, step);
    std::vector<std::string> drained;
    while (auto got = rx.try_pop()) drained.push_back(**got);
    EXPECT_EQ(drained, c.drained);
    EXPECT_EQ(rx.dropped_in_last_gap(), c.dropped);
  }
}

// A client that reads nothing at all: kept frames stop at their bound
// instead of growing the queue, and are lost from there in one gap, whose
// notice comes after everything that was kept.
TEST(OutboundQueue, KeptFramesPastTheirBoundAreLostInAGapWithItsNotice) {
  auto [tx, rx] = make_outbound_queue(2, item("N"));
  const std::size_t bound = 2 * kKeptOverCapacity;
  for (std::size_t i = 0; i < bound; ++i) {
    ASSERT_EQ(tx.try_push(item("k" + std::to_string(i)), nullptr, Frame::Kept),
              PushResult::Accepted)
        << i;
  }
  EXPECT_EQ(tx.try_push(item("lost"), nullptr, Frame::Kept), PushResult::Full);
  EXPECT_EQ(tx.try_push(item("lost too"), nullptr, Frame::Kept), PushResult::FullInOpenGap);
  EXPECT_EQ(tx.try_push(item("d")), PushResult::FullInOpenGap);
  std::vector<std::string> drained;
  while (auto got = rx.try_pop()) drained.push_back(**got);
  ASSERT_EQ(drained.size(), bound + 1);
  EXPECT_EQ(drained[bound - 1], "k" + std::to_string(bound - 1));
  EXPECT_EQ(drained.back(), "N");
  EXPECT_EQ(rx.dropped_in_last_gap(), 3u);
  EXPECT_EQ(tx.try_push(item("k"), nullptr, Frame::Kept), PushResult::Accepted);
}

TEST(OutboundQueue, OwedNoticeComesBeforeTheEndOfTheQueueAndNotAfterClose) {
  {
    auto [tx, rx] = make_outbound_queue(1, item("N"));
    auto receiver = std::move(rx);
    tx.try_push(item("a"));
    EXPECT_EQ(tx.try_push(item("b")), PushResult::Full);
    { auto gone = std::move(tx); }
    std::vector<std::string> seen;
    while (auto got = testing_support::run_task(receiver.pop())) seen.push_back(**got);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "N"}));
  }
  {
    auto [tx, rx] = make_outbound_queue(1, item("N"));
    tx.try_push(item("a"));
    tx.try_push(item("b"));
    rx.close();
    EXPECT_FALSE(rx.try_pop());
    EXPECT_FALSE(tx.mark_gap());
    EXPECT_EQ(tx.try_push(item("c")), PushResult::Closed);
  }
}

TEST(OutboundQueue, GapNoticeIsTheSharedBackpressureEvent) {
  EXPECT_EQ(*backpressure_notice(),
            R"({"name":"realtime.error","data":{"code":"REALTIME_BACKPRESSURE","details":{},)"
            R"("message":"Realtime connection is temporarily overloaded.","recoverable":true}})");
  auto [tx, rx] = make_outbound_queue(1);
  tx.try_push(item("a"));
  tx.try_push(item("b"));
  rx.try_pop();
  auto notice = rx.try_pop();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->get(), backpressure_notice().get());  // never re-serialised
}

TEST(OutboundQueue, WaitingReceiverWakesOnPushOrGapFromAnotherThread) {
  for (const bool by_gap : {false, true}) {
    auto [tx, rx] = make_outbound_queue(64, item("N"));
    boost::asio::io_context io;
    auto got = boost::asio::co_spawn(io, rx.pop(), boost::asio::use_future);
    std::thread runner([&] { io.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it park
    if (by_gap) {
      EXPECT_TRUE(tx.mark_gap());
    } else {
      EXPECT_EQ(tx.try_push(item("hello")), PushResult::Accepted);
    }
    auto value = got.get();
    runner.join();
    ASSERT_TRUE(value);
    EXPECT_EQ(**value, by_gap ? "N" : "hello");
  }
}

// The manager closes the queue of a connection whose session ended: what
// waits is never delivered, later pushes are refused, and a receiver parked
// on another thread learns the end at once.
TEST(OutboundQueue, SenderCloseEndsTheFeedAtOnce) {
  {
    auto [tx, rx] = make_outbound_queue(4);
    ASSERT_EQ(tx.try_push(item("queued before")), PushResult::Accepted);
    ASSERT_TRUE(tx.mark_gap());
    tx.close();
    EXPECT_EQ(tx.try_push(item("after")), PushResult::Closed);
    EXPECT_FALSE(rx.try_pop());
    EXPECT_FALSE(testing_support::run_task(rx.pop()));
  }
  auto [tx, rx] = make_outbound_queue(4);
  boost::asio::io_context io;
  auto got = boost::asio::co_spawn(io, rx.pop(), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it park
  tx.close();
  EXPECT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  runner.join();
  EXPECT_FALSE(got.get());
}

}  // namespace
}  // namespace quroui::realtime
