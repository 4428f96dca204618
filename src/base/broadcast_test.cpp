#include "base/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.h"

namespace base {
namespace {

namespace asio = boost::asio;
using Kind = RecvError::Kind;

using Loop = async_test::SteppedLoop;
using async_test::Spawned;

// Every value `r` holds right now, with lag reports as -missed.
std::vector<int> drain(Broadcast<int>::Receiver& r) {
  std::vector<int> out;
  while (auto got = r.try_recv()) {
    if (*got) {
      out.push_back(**got);
    } else if (got->error().kind == Kind::Lagged) {
      out.push_back(-static_cast<int>(got->error().missed));
    } else {
      break;
    }
  }
  return out;
}

bool is_closed(const std::optional<std::expected<int, RecvError>>& got) {
  return got && !*got && got->error().kind == Kind::Closed;
}

TEST(Broadcast, LossySubscriberLearnsExactlyHowManyItMissed) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int sent_before_reading;    // values 1..n
    std::vector<int> expected;  // -k: a lag report of k missed values
  };
  const Case cases[] = {
      {"within capacity", 4, 4, {1, 2, 3, 4}},
      {"two over", 4, 6, {-2, 3, 4, 5, 6}},
      {"capacity one", 1, 5, {-4, 5}},
      {"many laps", 3, 10, {-7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Broadcast<int> ch(c.capacity);
    auto slow = ch.subscribe();
    auto fast = ch.subscribe();
    for (int i = 1; i <= c.sent_before_reading; ++i) {
      ASSERT_EQ(ch.try_send(i), SendStatus::Sent);
      EXPECT_EQ(drain(fast), std::vector<int>{i});
    }
    EXPECT_EQ(drain(slow), c.expected);
  }

  // A second lag after catching up counts only what was lost since.
  Broadcast<int> ch(2);
  auto r = ch.subscribe();
  for (int i = 1; i <= 3; ++i) ch.try_send(i);
  EXPECT_EQ(drain(r), (std::vector<int>{-1, 2, 3}));
  for (int i = 4; i <= 8; ++i) ch.try_send(i);
  EXPECT_EQ(drain(r), (std::vector<int>{-3, 7, 8}));
}

// A value that counts its copies, and tells (through `alive`) whether any
// instance of it still exists.
struct Counted {
  explicit Counted(int v, std::shared_ptr<int> copies)
      : value(v), copies(std::move(copies)), alive(std::make_shared<int>(v)) {}
  Counted(const Counted& other) : value(other.value), copies(other.copies), alive(other.alive) {
    ++*copies;
  }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) noexcept = default;
  int value;
  std::shared_ptr<int> copies;
  std::shared_ptr<int> alive;
};

// Reads values `first`..`last` from `r`, in order.
void expect_values(Broadcast<Counted>::Receiver& r, int first, int last) {
  for (int v = first; v <= last; ++v) {
    auto got = r.try_recv();
    ASSERT_TRUE(got && *got) << "value " << v;
    EXPECT_EQ((*got)->value, v);
  }
}

TEST(Broadcast, OnlyReadersBeforeTheLastCopyAValueAndTheRingLetsGoOfItOnceRead) {
  struct Case {
    int readers;
    int expected_copies;  // of the 3 values sent
  };
  for (const Case c : {Case{1, 0}, Case{2, 3}, Case{3, 6}}) {
    SCOPED_TRACE(c.readers);
    auto copies = std::make_shared<int>(0);
    Broadcast<Counted> ch(3);
    std::vector<Broadcast<Counted>::Receiver> readers;
    for (int i = 0; i < c.readers; ++i) readers.push_back(ch.subscribe());
    std::vector<std::weak_ptr<int>> sent;
    for (int v = 1; v <= 3; ++v) {
      Counted value(v, copies);
      sent.push_back(value.alive);
      ASSERT_EQ(ch.try_send(std::move(value)), SendStatus::Sent);
    }
    for (auto& r : readers) expect_values(r, 1, 3);
    EXPECT_EQ(*copies, c.expected_copies);
    for (const auto& value : sent) EXPECT_TRUE(value.expired());
  }

  // A subscriber that leaves, or lags past a value, no longer counts as
  // one of its readers: the last one left still takes it without a copy.
  // Capacity 3 and a reserved fourth send: the lossless subscriber holds
  // all four, the lossy one has lost the first (still in the ring for the
  // lossless one).
  auto copies = std::make_shared<int>(0);
  Broadcast<Counted> ch(3);
  auto reader = ch.subscribe(Delivery::Lossless);
  std::optional<Broadcast<Counted>::Receiver> leaving(ch.subscribe(Delivery::Lossless));
  auto laggard = ch.subscribe();
  std::vector<std::weak_ptr<int>> sent;
  for (int v = 1; v <= 4; ++v) {
    Counted value(v, copies);
    sent.push_back(value.alive);
    const SendStatus status =
        v < 4 ? ch.try_send(std::move(value)) : ch.try_send_reserved(std::move(value));
    ASSERT_EQ(status, SendStatus::Sent);
  }
  leaving.reset();
  auto lag = laggard.try_recv();
  ASSERT_TRUE(lag && !*lag);
  EXPECT_EQ(lag->error().kind, Kind::Lagged);
  expect_values(laggard, 2, 4);
  EXPECT_EQ(*copies, 3);  // the laggard read before the last reader
  expect_values(reader, 1, 4);
  EXPECT_EQ(*copies, 3);
  for (const auto& value : sent) EXPECT_TRUE(value.expired());
}

TEST(Broadcast, TrySendRefusesWhenALosslessSubscriberIsFullAndDeliversToNobody) {
  Broadcast<std::string> ch(2);
  auto lossless = ch.subscribe(Delivery::Lossless);
  auto lossy = ch.subscribe();
  ASSERT_EQ(ch.try_send(std::string("a")), SendStatus::Sent);
  ASSERT_EQ(ch.try_send(std::string("b")), SendStatus::Sent);

  std::string c = "c";
  EXPECT_EQ(ch.try_send(std::move(c)), SendStatus::Full);
  EXPECT_EQ(c, "c");  // still the caller's
  EXPECT_EQ(lossy.try_recv()->value(), "a");
  EXPECT_EQ(lossy.try_recv()->value(), "b");
  EXPECT_FALSE(lossy.try_recv());  // the refused value reached nobody

  EXPECT_EQ(lossless.try_recv()->value(), "a");
  EXPECT_EQ(ch.try_send(std::move(c)), SendStatus::Sent);
  EXPECT_EQ(lossless.try_recv()->value(), "b");
  EXPECT_EQ(lossless.try_recv()->value(), "c");
  EXPECT_EQ(lossy.try_recv()->value(), "c");
}

TEST(Broadcast, SenderWaitsForTheLosslessSubscriberAndLosesNothing) {
  Loop io;
  Broadcast<int> ch(2);
  auto lossless = ch.subscribe(Delivery::Lossless);
  auto lossy = ch.subscribe();

  int sent = 0;
  auto sender = [&]() -> Task<void> {
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(co_await ch.send(i), SendStatus::Sent);
      sent = i + 1;
    }
  };
  asio::co_spawn(io.io, sender(), asio::detached);
  io.poll();
  EXPECT_EQ(sent, 2);  // the third send waits for room
  EXPECT_EQ(ch.try_send(99), SendStatus::Full);

  std::vector<int> got;
  while (got.size() < 6) {
    auto one = lossless.try_recv();
    ASSERT_TRUE(one && *one) << "after " << got.size();
    got.push_back(**one);
    io.poll();
    // Each read lets exactly one waiting value in.
    EXPECT_EQ(sent, std::min<int>(6, static_cast<int>(got.size()) + 2));
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(lossless.try_recv());
  // The lossy subscriber kept its own semantics meanwhile.
  EXPECT_EQ(drain(lossy), (std::vector<int>{-4, 4, 5}));
}

TEST(Broadcast, WaitingSendersGoOutInArrivalOrder) {
  Loop io;
  Broadcast<int> ch(1);
  auto lossless = ch.subscribe(Delivery::Lossless);
  ASSERT_EQ(ch.try_send(0), SendStatus::Sent);
  Spawned<SendStatus> first(io, ch.send(1));
  io.poll();
  Spawned<SendStatus> second(io, ch.send(2));
  io.poll();
  EXPECT_FALSE(first.result);
  EXPECT_FALSE(second.result);

  // Each read makes room for one, which goes to the longest waiting send,
  // never to a send that does not wait.
  EXPECT_EQ(lossless.try_recv()->value(), 0);
  EXPECT_EQ(ch.try_send(3), SendStatus::Full);
  io.poll();
  EXPECT_EQ(first.result, SendStatus::Sent);
  EXPECT_FALSE(second.result);
  EXPECT_EQ(lossless.try_recv()->value(), 1);
  io.poll();
  EXPECT_EQ(second.result, SendStatus::Sent);
  EXPECT_EQ(drain(lossless), std::vector<int>{2});
}

TEST(Broadcast, AReservedSendReachesAFullLosslessSubscriberOnce) {
  Loop io;
  Broadcast<int> ch(2);
  auto lossless = ch.subscribe(Delivery::Lossless);
  auto lossy = ch.subscribe();
  ASSERT_EQ(ch.try_send(1), SendStatus::Sent);
  ASSERT_EQ(ch.try_send(2), SendStatus::Sent);
  ASSERT_EQ(ch.try_send(3), SendStatus::Full);
  // A send already waiting for room is overtaken, not lost.
  Spawned<SendStatus> waiting(io, ch.send(4));
  io.poll();
  ASSERT_FALSE(waiting.result);

  EXPECT_EQ(ch.try_send_reserved(100), SendStatus::Sent);
  // The slot is used: a second reserved value has to wait for a read.
  EXPECT_EQ(ch.try_send_reserved(101), SendStatus::Full);
  // To the lossy subscriber the reserved slot does not exist: it holds the
  // last `capacity` values, as ever.
  EXPECT_EQ(drain(lossy), (std::vector<int>{-1, 2, 100}));

  // Ordinary sends count the reserved value: one read is not yet room.
  EXPECT_EQ(lossless.try_recv()->value(), 1);
  io.poll();
  EXPECT_FALSE(waiting.result);
  EXPECT_EQ(lossless.try_recv()->value(), 2);
  io.poll();
  EXPECT_EQ(waiting.result, SendStatus::Sent);
  EXPECT_EQ(drain(lossless), (std::vector<int>{100, 4}));

  // Without a lossless subscriber it is an ordinary send; the usual
  // refusals hold.
  Broadcast<int> plain(1);
  EXPECT_EQ(plain.try_send_reserved(1), SendStatus::NoReceivers);
  auto r = plain.subscribe();
  EXPECT_EQ(plain.try_send_reserved(1), SendStatus::Sent);
  EXPECT_EQ(plain.try_send_reserved(2), SendStatus::Sent);
  EXPECT_EQ(drain(r), (std::vector<int>{-1, 2}));
  plain.close();
  EXPECT_EQ(plain.try_send_reserved(3), SendStatus::Closed);
}

// Sender s sends (s, 0), (s, 1), … concurrently with the others on a
// multi-threaded io_context.
TEST(Broadcast, ManySendersAndMixedSubscribersAcrossThreads) {
  using Event = std::pair<int, int>;
  constexpr int kSenders = 4;
  constexpr int kPerSender = 500;
  constexpr int kLossless = 3;
  constexpr int kLossy = 3;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  Broadcast<Event> ch(8);
  struct Seen {
    std::vector<Event> events;
    std::uint64_t missed = 0;
  };
  auto collect = [](Broadcast<Event>::Receiver r) -> Task<Seen> {
    Seen seen;
    for (;;) {
      auto got = co_await r.recv();
      if (got) {
        seen.events.push_back(*got);
      } else if (got.error().kind == Kind::Lagged) {
        seen.missed += got.error().missed;
      } else {
        co_return seen;
      }
    }
  };
  std::vector<std::future<Seen>> lossless, lossy;
  for (int i = 0; i < kLossless; ++i) {
    lossless.push_back(
        asio::co_spawn(io, collect(ch.subscribe(Delivery::Lossless)), asio::use_future));
  }
  for (int i = 0; i < kLossy; ++i) {
    lossy.push_back(asio::co_spawn(io, collect(ch.subscribe()), asio::use_future));
  }
  auto send_all = [&ch](int sender) -> Task<int> {
    int sent = 0;
    for (int i = 0; i < kPerSender; ++i) {
      const Event event{sender, i};
      if (co_await ch.send(event) == SendStatus::Sent) ++sent;
    }
    co_return sent;
  };
  std::vector<std::future<int>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(asio::co_spawn(io, send_all(s), asio::use_future));
  }
  for (auto& f : senders) EXPECT_EQ(f.get(), kPerSender);
  ch.close();

  auto in_sender_order = [&](const std::vector<Event>& events) {
    std::map<int, int> last;
    for (const auto& [s, i] : events) {
      auto [it, fresh] = last.try_emplace(s, i);
      if (!fresh && i <= it->second) return false;
      it->second = i;
    }
    return true;
  };
  std::vector<Event> first_order;
  for (auto& f : lossless) {
    Seen seen = f.get();
    EXPECT_EQ(seen.missed, 0u);
    ASSERT_EQ(seen.events.size(), static_cast<std::size_t>(kSenders * kPerSender));
    EXPECT_TRUE(in_sender_order(seen.events));
    // One order for everybody.
    if (first_order.empty()) first_order = seen.events;
    EXPECT_EQ(seen.events, first_order);
  }
  for (auto& f : lossy) {
    Seen seen = f.get();
    EXPECT_EQ(seen.events.size() + seen.missed, static_cast<std::size_t>(kSenders * kPerSender));
    EXPECT_TRUE(in_sender_order(seen.events));
  }
  work.reset();
  for (auto& t : threads) t.join();
}

TEST(Broadcast, ClosingTheChannelDrainsReceiversAndReleasesSenders) {
  Loop io;
  Broadcast<int> ch(1);
  auto lossless = ch.subscribe(Delivery::Lossless);
  auto lossy = ch.subscribe();
  EXPECT_FALSE(lossy.ready());  // a receive would wait
  ASSERT_EQ(ch.try_send(1), SendStatus::Sent);
  EXPECT_TRUE(lossy.ready());
  Spawned<SendStatus> waiting(io, ch.send(2));
  io.poll();
  ASSERT_FALSE(waiting.result);

  ch.close();
  io.poll();
  EXPECT_EQ(waiting.result, SendStatus::Closed);
  EXPECT_EQ(ch.try_send(3), SendStatus::Closed);
  Spawned<SendStatus> late(io, ch.send(4));
  io.poll();
  EXPECT_EQ(late.result, SendStatus::Closed);

  for (auto* r : {&lossless, &lossy}) {
    EXPECT_EQ(r->try_recv()->value(), 1);  // what was held is still delivered
    EXPECT_TRUE(r->ready());               // Closed answers at once
    EXPECT_TRUE(is_closed(r->try_recv()));
  }
}

TEST(Broadcast, AWakerEndsAWaitWithNothingToReadAndTakesNothing) {
  struct Case {
    const char* name;
    bool before_waiting;  // wake before the wait starts, else during it
  };
  for (const auto& c : {Case{"woken during the wait", false}, Case{"woken before it", true}}) {
    SCOPED_TRACE(c.name);
    Loop io;
    Broadcast<int> ch(4);
    auto r = ch.subscribe(Delivery::Lossless);
    const auto waker = r.waker();
    if (c.before_waiting) waker.wake();
    Spawned<bool> waiting(io, r.wait_ready());
    io.poll();
    if (!c.before_waiting) {
      EXPECT_FALSE(waiting.done());
      waker.wake();
      io.poll();
    }
    ASSERT_TRUE(waiting.done());
    EXPECT_TRUE(*waiting.result);
    EXPECT_FALSE(r.ready());  // nothing to read was made up
    // The wake is used up: the next wait waits for a value again.
    Spawned<bool> next(io, r.wait_ready());
    io.poll();
    EXPECT_FALSE(next.done());
    ASSERT_EQ(ch.try_send(7), SendStatus::Sent);
    io.poll();
    EXPECT_EQ(next.result, true);
    EXPECT_EQ(drain(r), std::vector<int>{7});
  }
  // A waker outlives its receiver harmlessly.
  Broadcast<int> ch(1);
  Broadcast<int>::Waker orphan;
  {
    auto r = ch.subscribe();
    orphan = r.waker();
  }
  orphan.wake();
  Broadcast<int>::Waker{}.wake();
}

TEST(Broadcast, ChannelMayGoAwayWhileASendAndAReceiveWait) {
  Loop io;
  auto ch = std::make_unique<Broadcast<int>>(1);
  auto lossless = ch->subscribe(Delivery::Lossless);
  auto idle = ch->subscribe();
  ASSERT_EQ(ch->try_send(1), SendStatus::Sent);
  EXPECT_EQ(drain(idle), std::vector<int>{1});
  Spawned<SendStatus> sender(io, ch->send(2));
  Spawned<std::expected<int, RecvError>> receiver(io, idle.recv());
  io.poll();
  ch.reset();
  io.poll();
  EXPECT_EQ(sender.result, SendStatus::Closed);
  EXPECT_TRUE(is_closed(receiver.result));
  EXPECT_EQ(lossless.try_recv()->value(), 1);
  EXPECT_TRUE(is_closed(lossless.try_recv()));
}

TEST(Broadcast, DroppingAFullLosslessSubscriberReleasesWaitingSenders) {
  struct Case {
    const char* name;
    bool another_subscriber;
    SendStatus expected;
  };
  const Case cases[] = {
      {"others remain: the value goes to them", true, SendStatus::Sent},
      {"nobody left", false, SendStatus::NoReceivers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop io;
    Broadcast<int> ch(1);
    std::optional<Broadcast<int>::Receiver> full(ch.subscribe(Delivery::Lossless));
    std::optional<Broadcast<int>::Receiver> other;
    if (c.another_subscriber) other = ch.subscribe(Delivery::Lossless);
    ASSERT_EQ(ch.try_send(1), SendStatus::Sent);
    if (other) {
      EXPECT_EQ(drain(*other), std::vector<int>{1});
    }
    Spawned<SendStatus> waiting(io, ch.send(2));
    io.poll();
    ASSERT_FALSE(waiting.result);

    full.reset();
    io.poll();
    EXPECT_EQ(waiting.result, c.expected);
    if (other) {
      EXPECT_EQ(drain(*other), std::vector<int>{2});
    }
    EXPECT_EQ(ch.subscriber_count(), c.another_subscriber ? 1u : 0u);
  }

  // Closing a receiver unsubscribes it the same way, and ends its own
  // pending receive.
  Loop io;
  Broadcast<int> ch(1);
  auto r = ch.subscribe(Delivery::Lossless);
  Spawned<std::expected<int, RecvError>> pending(io, r.recv());
  io.poll();
  r.close();
  io.poll();
  EXPECT_TRUE(is_closed(pending.result));
  EXPECT_TRUE(is_closed(r.try_recv()));
  EXPECT_EQ(ch.try_send(1), SendStatus::NoReceivers);
}

TEST(Broadcast, CancelledWaitsTakeNothingAndDeliverNothing) {
  Loop io;
  Broadcast<int> ch(1);
  auto lossless = ch.subscribe(Delivery::Lossless);
  auto lossy = ch.subscribe();

  // A cancelled receive reports Closed and leaves the next value in place.
  Spawned<std::expected<int, RecvError>> recv(io, lossy.recv());
  io.poll();
  recv.cancel_now();
  io.poll();
  EXPECT_TRUE(is_closed(recv.result));

  // The next value is still there for it.
  ASSERT_EQ(ch.try_send(1), SendStatus::Sent);
  EXPECT_EQ(lossy.try_recv()->value(), 1);

  // A cancelled send delivers nothing and lets the send behind it move up.
  Spawned<SendStatus> cancelled(io, ch.send(2));
  io.poll();
  Spawned<SendStatus> behind(io, ch.send(3));
  io.poll();
  cancelled.cancel_now();
  io.poll();
  EXPECT_EQ(cancelled.result, SendStatus::Cancelled);
  EXPECT_FALSE(behind.result);  // still no room
  EXPECT_EQ(lossless.try_recv()->value(), 1);
  io.poll();
  EXPECT_EQ(behind.result, SendStatus::Sent);
  // 2 never went out, to anybody.
  EXPECT_EQ(drain(lossless), std::vector<int>{3});
  EXPECT_EQ(drain(lossy), std::vector<int>{3});

  // A cancellation that comes after the reader let the value in, but before
  // the sender ran again, changes nothing: it was sent, and says so.
  ASSERT_EQ(ch.try_send(4), SendStatus::Sent);
  Spawned<SendStatus> admitted(io, ch.send(5));
  io.poll();
  ASSERT_FALSE(admitted.result);
  EXPECT_EQ(lossless.try_recv()->value(), 4);
  admitted.cancel_now();
  io.poll();
  EXPECT_EQ(admitted.result, SendStatus::Sent);
  EXPECT_EQ(drain(lossless), std::vector<int>{5});
}

}  // namespace
}  // namespace base
