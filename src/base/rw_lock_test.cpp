#include "base/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "base/async_test_support.h"

namespace base {
namespace {

namespace asio = boost::asio;
using async_test::Spawned;
using async_test::SteppedLoop;
using namespace asio::experimental::awaitable_operators;

// A log of who entered, kept inside the lock: readers see it, writers
// append to it.
using RwLog = std::vector<std::string>;

Task<void> rw_enter_read(AsyncRwLock<RwLog>& lock, std::string name, RwLog& entered) {
  auto guard = co_await lock.read();
  entered.push_back(name);
}

Task<void> rw_enter_write(AsyncRwLock<RwLog>& lock, std::string name, RwLog& entered) {
  auto guard = co_await lock.write();
  entered.push_back(name);
  guard->push_back(name);
}

TEST(AsyncRwLock, ReadersShareAndAWriterIsAlone) {
  AsyncRwLock<RwLog> lock(RwLog{"initial"});
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ((*r1)->front(), "initial");
  EXPECT_FALSE(lock.try_write());
  r1->unlock();
  EXPECT_FALSE(r1->owns_lock());
  EXPECT_FALSE(lock.try_write());
  r2.reset();

  auto w = lock.try_write();
  ASSERT_TRUE(w);
  (*w)->push_back("written");
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  w.reset();
  auto r = lock.try_read();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, (RwLog{"initial", "written"}));
}

// Holders and waiters in the order they arrive; each row releases the first
// holder and says who has entered since.
TEST(AsyncRwLock, RequestsAreServedInArrivalOrderAndReadersBatch) {
  SteppedLoop loop;
  AsyncRwLock<RwLog> lock;
  RwLog entered;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);

  // While a reader holds it and a writer waits, later readers wait too: the
  // writer is not starved by a stream of readers.
  Spawned<void> w1(loop, rw_enter_write(lock, "w1", entered));
  loop.poll();
  EXPECT_FALSE(lock.try_read());
  Spawned<void> r1(loop, rw_enter_read(lock, "r1", entered));
  Spawned<void> r2(loop, rw_enter_read(lock, "r2", entered));
  Spawned<void> w2(loop, rw_enter_write(lock, "w2", entered));
  Spawned<void> r3(loop, rw_enter_read(lock, "r3", entered));
  loop.poll();
  EXPECT_TRUE(entered.empty());

  reader.reset();
  loop.poll();
  // w1 first, then r1 and r2 together (r1's guard is gone when it returns,
  // so the batch is seen in the order of entry), then w2, then r3.
  EXPECT_EQ(entered, (RwLog{"w1", "r1", "r2", "w2", "r3"}));
  EXPECT_TRUE(w1.done() && r1.done() && r2.done() && w2.done() && r3.done());
  auto r = lock.try_read();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, (RwLog{"w1", "w2"}));
}

TEST(AsyncRwLock, ReadersWaitingBehindAWriterEnterTogetherWhileTheyHold) {
  SteppedLoop loop;
  AsyncSharedMutex mutex;
  auto writer = mutex.try_lock();
  ASSERT_TRUE(writer);
  std::atomic<int> inside{0};
  int most_inside = 0;
  auto hold_read = [&]() -> Task<void> {
    auto guard = co_await mutex.lock_shared();
    most_inside = std::max(most_inside, ++inside);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --inside;
  };
  Spawned<void> a(loop, hold_read());
  Spawned<void> b(loop, hold_read());
  Spawned<void> c(loop, hold_read());
  loop.poll();
  EXPECT_EQ(most_inside, 0);
  writer.reset();
  loop.poll();
  EXPECT_EQ(most_inside, 3);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncRwLock, ACancelledWaiterLeavesNoTrace) {
  SteppedLoop loop;
  AsyncRwLock<RwLog> lock;
  RwLog entered;

  // A writer queued behind a reader holds back the readers behind it;
  // cancelled, it lets them in at once.
  auto reader = lock.try_read();
  Spawned<void> writer(loop, rw_enter_write(lock, "writer", entered));
  Spawned<void> r1(loop, rw_enter_read(lock, "r1", entered));
  loop.poll();
  EXPECT_TRUE(entered.empty());
  writer.cancel_now();
  loop.poll();
  EXPECT_TRUE(writer.aborted());
  EXPECT_EQ(entered, RwLog{"r1"});
  reader.reset();
  EXPECT_TRUE(lock.try_write());

  // A cancelled reader among waiters changes nobody's turn.
  entered.clear();
  auto holder = lock.try_write();
  Spawned<void> gone(loop, rw_enter_read(lock, "gone", entered));
  Spawned<void> w(loop, rw_enter_write(lock, "w", entered));
  loop.poll();
  gone.cancel_now();
  loop.poll();
  EXPECT_TRUE(gone.aborted());
  EXPECT_TRUE(entered.empty());
  holder.reset();
  loop.poll();
  EXPECT_EQ(entered, RwLog{"w"});

  // The lock handed to a waiter that is cancelled before it could resume is
  // passed on to the next.
  entered.clear();
  holder = lock.try_write();
  Spawned<void> granted_then_cancelled(loop, rw_enter_write(lock, "first", entered));
  Spawned<void> next(loop, rw_enter_read(lock, "next", entered));
  loop.poll();
  asio::post(loop.io, [&] {
    holder.reset();
    granted_then_cancelled.cancel_now();
  });
  loop.poll();
  EXPECT_TRUE(granted_then_cancelled.aborted());
  EXPECT_EQ(entered, RwLog{"next"});
  EXPECT_TRUE(lock.try_write());
}

Task<void> rw_test_sleep(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The guard `lock` gives; when `impatient`, nothing if that takes longer
// than a moment (the lock request is then cancelled).
template <class Guard>
Task<std::optional<Guard>> rw_lock_or_give_up(Task<Guard> lock, bool impatient) {
  if (!impatient) co_return co_await std::move(lock);
  auto won = co_await (std::move(lock) || rw_test_sleep(std::chrono::microseconds(50)));
  if (won.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
}

// Readers and writers on several threads, some giving up after a short
// wait: a writer is never beside anyone, readers only beside readers, the
// guarded pair is never seen half-written, and the lock ends free.
TEST(AsyncRwLock, ExclusiveWritersUnderThreadsAndCancellations) {
  struct Pair {
    long a = 0;
    long b = 0;
  };
  asio::io_context io;
  AsyncRwLock<Pair> lock;
  std::atomic<int> readers{0}, writers{0}, violations{0}, writes{0}, give_ups{0};
  constexpr int kWorkers = 12, kRounds = 80;

  for (int w = 0; w < kWorkers; ++w) {
    auto worker = [&, w]() -> Task<void> {
      for (int round = 0; round < kRounds; ++round) {
        const bool write = (w + round) % 4 == 0;
        const bool impatient = (w * 7 + round) % 5 == 0;
        if (write) {
          auto guard = co_await rw_lock_or_give_up(lock.write(), impatient);
          if (!guard) {
            ++give_ups;
            continue;
          }
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
          ++(*guard)->a;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          ++(*guard)->b;
          ++writes;
          --writers;
        } else {
          auto guard = co_await rw_lock_or_give_up(lock.read(), impatient);
          if (!guard) {
            ++give_ups;
            continue;
          }
          ++readers;
          if (writers.load() != 0) ++violations;
          if ((*guard)->a != (*guard)->b) ++violations;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          --readers;
        }
      }
    };
    asio::co_spawn(asio::make_strand(io), std::move(worker), asio::detached);
  }
  async_test::run_on_threads(io, 4);

  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(writes.load(), 0);
  auto guard = lock.try_write();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->a, writes.load());
  EXPECT_EQ((*guard)->b, writes.load());
}

}  // namespace
}  // namespace base
