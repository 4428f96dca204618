#include "base/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/async_test_support.h"

namespace base {
namespace {

namespace asio = boost::asio;
using async_test::Spawned;
using async_test::SteppedLoop;
using QueueSendKind = QueueSendError<std::string>::Kind;
using QueueSendResult = std::expected<void, QueueSendError<std::string>>;

// Every value the receiver holds right now.
std::vector<std::string> queue_drain(QueueReceiver<std::string>& rx) {
  std::vector<std::string> out;
  while (auto got = rx.try_recv()) out.push_back(*got);
  return out;
}

TEST(BoundedQueue, WaitingSendersGoInInArrivalOrderAndTriesNeverOvertake) {
  SteppedLoop loop;
  auto [tx, rx] = bounded_queue<std::string>(2);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, QueueSendKind::Full);
  EXPECT_EQ(full.error().value, "c");  // handed back

  auto other = tx;  // a second producer
  Spawned<QueueSendResult> first(loop, tx.send("1"));
  loop.poll();
  Spawned<QueueSendResult> second(loop, other.send("2"));
  loop.poll();
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());

  // One read makes room for one: it goes to the longest waiting send, not
  // to a try that comes meanwhile.
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(tx.try_send("late").error().kind, QueueSendKind::Full);
  loop.poll();
  EXPECT_TRUE(first.done() && *first.result);
  EXPECT_FALSE(second.done());
  EXPECT_EQ(rx.try_recv().value(), "b");
  loop.poll();
  EXPECT_TRUE(second.done() && *second.result);
  EXPECT_EQ(queue_drain(rx), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(rx.try_recv().error(), QueueRecvError::Empty);
}

TEST(BoundedQueue, EndsForTheReceiverOnlyWhenEverySenderIsGoneAndAllIsRead) {
  SteppedLoop loop;
  auto ends = bounded_queue<std::string>(1);
  auto& rx = ends.receiver;
  std::optional<QueueSender<std::string>> a(std::move(ends.sender));
  std::optional<QueueSender<std::string>> b(*a);
  ASSERT_TRUE(a->try_send("x"));
  // A send still waiting when its sender object goes is delivered.
  Spawned<QueueSendResult> waiting(loop, b->send("y"));
  loop.poll();
  ASSERT_FALSE(waiting.done());
  a.reset();
  b.reset();

  Spawned<std::optional<std::string>> r1(loop, rx.recv());
  loop.poll();
  EXPECT_EQ(r1.result, std::optional<std::string>("x"));
  loop.poll();
  EXPECT_TRUE(waiting.done() && *waiting.result);
  Spawned<std::optional<std::string>> r2(loop, rx.recv());
  loop.poll();
  EXPECT_EQ(r2.result, std::optional<std::string>("y"));
  Spawned<std::optional<std::string>> r3(loop, rx.recv());
  loop.poll();
  ASSERT_TRUE(r3.done());
  EXPECT_EQ(*r3.result, std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), QueueRecvError::Closed);

  // A receive already waiting learns of the end when the last sender goes.
  auto [tx2, rx2] = bounded_queue<std::string>(4);
  Spawned<std::optional<std::string>> parked(loop, rx2.recv());
  loop.poll();
  ASSERT_FALSE(parked.done());
  { auto sink = std::move(tx2); }
  loop.poll();
  ASSERT_TRUE(parked.done());
  EXPECT_EQ(*parked.result, std::nullopt);
}

TEST(BoundedQueue, SendersLearnWhenTheReceiverIsClosedOrGone) {
  struct Case {
    const char* name;
    bool drop;  // drop the receiver rather than close it
    std::vector<std::string> still_readable;
  };
  const Case cases[] = {
      {"closed: what was queued is still read", false, {"held"}},
      {"dropped: what was queued is discarded", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedLoop loop;
    auto ends = bounded_queue<std::string>(1);
    auto& tx = ends.sender;
    std::optional<QueueReceiver<std::string>> rx(std::move(ends.receiver));
    ASSERT_TRUE(tx.try_send("held"));
    Spawned<QueueSendResult> waiting(loop, tx.send("waiting"));
    loop.poll();
    ASSERT_FALSE(waiting.done());
    EXPECT_FALSE(tx.is_closed());

    if (c.drop) {
      rx.reset();
    } else {
      rx->close();
    }
    loop.poll();
    ASSERT_TRUE(waiting.done());
    ASSERT_FALSE(*waiting.result);
    EXPECT_EQ(waiting.result->error().kind, QueueSendKind::Closed);
    EXPECT_EQ(waiting.result->error().value, "waiting");
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send("after").error().kind, QueueSendKind::Closed);
    Spawned<QueueSendResult> late(loop, tx.send("late"));
    loop.poll();
    EXPECT_EQ(late.result->error().kind, QueueSendKind::Closed);
    if (rx) {
      EXPECT_EQ(queue_drain(*rx), c.still_readable);
      EXPECT_EQ(rx->try_recv().error(), QueueRecvError::Closed);
    }
  }

  // A move-only value comes back whole.
  auto [tx, rx] = bounded_queue<std::unique_ptr<int>>(1);
  { auto gone = std::move(rx); }
  auto refused = tx.try_send(std::make_unique<int>(7));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().value);
  EXPECT_EQ(*refused.error().value, 7);
}

TEST(BoundedQueue, CancelledWaitsTakeNothingAndSendNothing) {
  SteppedLoop loop;
  auto [tx, rx] = bounded_queue<std::string>(1);

  // A cancelled receive gives nullopt; the next value is still there.
  Spawned<std::optional<std::string>> recv(loop, rx.recv());
  loop.poll();
  recv.cancel_now();
  loop.poll();
  ASSERT_TRUE(recv.done());
  EXPECT_EQ(*recv.result, std::nullopt);
  ASSERT_TRUE(tx.try_send("1"));

  // A cancelled send hands its value back; the send behind it moves up.
  Spawned<QueueSendResult> cancelled(loop, tx.send("2"));
  loop.poll();
  Spawned<QueueSendResult> behind(loop, tx.send("3"));
  loop.poll();
  cancelled.cancel_now();
  loop.poll();
  ASSERT_TRUE(cancelled.done());
  EXPECT_EQ(cancelled.result->error().kind, QueueSendKind::Cancelled);
  EXPECT_EQ(cancelled.result->error().value, "2");
  EXPECT_FALSE(behind.done());
  EXPECT_EQ(rx.try_recv().value(), "1");
  loop.poll();
  EXPECT_TRUE(behind.done() && *behind.result);

  // Cancelled after the receiver let it in, before it resumed: it was sent
  // and says so.
  Spawned<QueueSendResult> admitted(loop, tx.send("4"));
  loop.poll();
  EXPECT_EQ(rx.try_recv().value(), "3");
  admitted.cancel_now();
  loop.poll();
  EXPECT_TRUE(admitted.done() && *admitted.result);
  EXPECT_EQ(queue_drain(rx), std::vector<std::string>{"4"});

  // The last sender gone while its only waiting send is cancelled: the end.
  auto [tx2, rx2] = bounded_queue<std::string>(1);
  ASSERT_TRUE(tx2.try_send("kept"));
  Spawned<QueueSendResult> last(loop, tx2.send("dropped"));
  loop.poll();
  { auto sink = std::move(tx2); }
  last.cancel_now();
  loop.poll();
  EXPECT_EQ(last.result->error().kind, QueueSendKind::Cancelled);
  EXPECT_EQ(queue_drain(rx2), std::vector<std::string>{"kept"});
  EXPECT_EQ(rx2.try_recv().error(), QueueRecvError::Closed);
}

// Producers p send (p, 0), (p, 1), … through a small queue from several
// threads; the one consumer sees every value once, each producer's in
// order, and then the end.
TEST(BoundedQueue, ManyProducersAcrossThreadsLoseNothing) {
  constexpr int kProducers = 6, kPerProducer = 400;
  asio::io_context io;
  auto [tx, rx] = bounded_queue<std::pair<int, int>>(4);

  auto consume = [](QueueReceiver<std::pair<int, int>> r) -> Task<std::map<int, std::vector<int>>> {
    std::map<int, std::vector<int>> seen;
    while (auto got = co_await r.recv()) seen[got->first].push_back(got->second);
    co_return seen;
  };
  auto consumed = asio::co_spawn(asio::make_strand(io), consume(std::move(rx)), asio::use_future);
  for (int p = 0; p < kProducers; ++p) {
    auto produce = [](QueueSender<std::pair<int, int>> out, int p) -> Task<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        if (i % 2 == 0) {
          auto sent = co_await out.send({p, i});
          EXPECT_TRUE(sent);
        } else {
          // A try that finds no room falls back to waiting.
          auto tried = out.try_send({p, i});
          if (!tried) {
            auto sent = co_await out.send(std::move(tried.error().value));
            EXPECT_TRUE(sent);
          }
        }
      }
    };
    asio::co_spawn(asio::make_strand(io), produce(tx, p), asio::detached);
  }
  { auto sink = std::move(tx); }
  async_test::run_on_threads(io, 4);

  auto seen = consumed.get();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers));
  std::vector<int> expected(kPerProducer);
  for (int i = 0; i < kPerProducer; ++i) expected[i] = i;
  for (const auto& [p, values] : seen) EXPECT_EQ(values, expected) << "producer " << p;
}

}  // namespace
}  // namespace base
