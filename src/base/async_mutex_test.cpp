#include "base/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

Task<void> async_mutex_test_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether `error` is the operation_aborted a cancelled lock throws.
bool is_aborted(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

TEST(AsyncMutex, WaitersAcquireInArrivalOrderWithoutBarging) {
  asio::io_context io;
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    auto waiter = [&, i]() -> Task<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
      co_await async_mutex_test_sleep(1ms);
    };
    asio::co_spawn(io, std::move(waiter), asio::detached);
  }
  io.poll();  // every waiter is queued
  EXPECT_TRUE(order.empty());

  first->unlock();
  // Released, but handed to the oldest waiter: a newcomer does not get in.
  EXPECT_FALSE(mutex.try_lock());
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, AWaiterCancelledByATimerLeavesTheQueue) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  std::vector<std::string> events;

  auto impatient = [&]() -> Task<void> {
    auto winner = co_await (mutex.lock() || async_mutex_test_sleep(20ms));
    events.push_back(winner.index() == 0 ? "impatient acquired" : "impatient gave up");
  };
  auto patient = [&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    events.push_back("patient acquired");
    EXPECT_FALSE(mutex.try_lock());
  };
  auto releaser = [&]() -> Task<void> {
    co_await async_mutex_test_sleep(60ms);
    events.push_back("released");
    holder->unlock();
  };
  asio::co_spawn(io, std::move(impatient), asio::detached);
  asio::co_spawn(io, std::move(patient), asio::detached);
  asio::co_spawn(io, std::move(releaser), asio::detached);
  io.run();

  EXPECT_EQ(events,
            (std::vector<std::string>{"impatient gave up", "released", "patient acquired"}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ALockHandedToAJustCancelledWaiterIsPassedOn) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  asio::cancellation_signal cancel_b;
  std::vector<std::string> acquired;
  std::exception_ptr b_error;
  bool b_done = false;

  auto waiter = [&](std::string name) -> Task<void> {
    auto guard = co_await mutex.lock();
    acquired.push_back(name);
  };
  asio::co_spawn(io, waiter("b"),
                 asio::bind_cancellation_slot(cancel_b.slot(), [&](std::exception_ptr e) {
                   b_error = e;
                   b_done = true;
                 }));
  asio::co_spawn(io, waiter("c"), asio::detached);
  io.poll();

  // The release grants b, then b is cancelled before it could resume (on the
  // io thread, so that the cancellation reaches b at once).
  asio::post(io, [&] {
    holder->unlock();
    cancel_b.emit(asio::cancellation_type::terminal);
  });
  io.run();

  EXPECT_TRUE(b_done);
  EXPECT_TRUE(is_aborted(b_error));
  EXPECT_EQ(acquired, std::vector<std::string>{"c"});
  EXPECT_TRUE(mutex.try_lock());
}

// Many coroutines on several threads, some giving up after a random short
// wait: never two holders at once, and the lock ends free.
TEST(AsyncMutex, ExclusiveUnderThreadsAndCancellations) {
  asio::io_context io;
  AsyncMutex mutex;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0}, acquisitions{0}, give_ups{0};
  constexpr int kWorkers = 12, kRounds = 60;

  for (int w = 0; w < kWorkers; ++w) {
    auto worker = [&, w]() -> Task<void> {
      for (int round = 0; round < kRounds; ++round) {
        std::optional<AsyncMutex::Guard> guard;
        if ((w + round) % 3 == 0) {
          auto winner = co_await (mutex.lock() ||
                                  async_mutex_test_sleep(std::chrono::milliseconds(round % 3)));
          if (winner.index() == 1) {
            ++give_ups;
            continue;
          }
          guard.emplace(std::move(std::get<0>(winner)));
        } else {
          guard.emplace(co_await mutex.lock());
        }
        if (inside.exchange(true)) ++overlaps;
        ++acquisitions;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        inside.store(false);
      }
    };
    asio::co_spawn(asio::make_strand(io), std::move(worker), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(acquisitions.load() + give_ups.load(), kWorkers * kRounds);
  EXPECT_GT(acquisitions.load(), 0);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace base
