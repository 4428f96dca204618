#include "base/watch.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

namespace asio = boost::asio;

// A single-threaded io_context stepped with poll(), so that "still waiting"
// is observable; kept from stopping between steps.
struct WatchLoop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  void poll() { io.poll(); }
};

// One wait spawned on a loop: what it gave, or whether it threw
// operation_aborted; cancellable.
struct SpawnedWait {
  bool done = false;
  bool aborted = false;
  std::optional<std::string> value;
  asio::cancellation_signal cancel;

  SpawnedWait(WatchLoop& loop, const Watch<std::string>& watch) {
    asio::co_spawn(loop.io, watch.wait(),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [this](std::exception_ptr e, std::optional<std::string> v) {
                         done = true;
                         if (e) {
                           try {
                             std::rethrow_exception(e);
                           } catch (const boost::system::system_error& err) {
                             aborted = err.code() == asio::error::operation_aborted;
                           }
                           return;
                         }
                         value = std::move(v);
                       }));
  }
};

TEST(Watch, SettlesOnceForEveryWaiterBeforeAndAfter) {
  struct Case {
    const char* name;
    bool publish;  // else the publisher is dropped unpublished
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"published", true, "exited 0"},
      {"publisher dropped", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchLoop loop;
    auto [publisher, watch] = make_watch<std::string>();
    std::optional<WatchPublisher<std::string>> held(std::move(publisher));
    SpawnedWait early1(loop, watch);
    SpawnedWait early2(loop, Watch<std::string>(watch));  // a copy shares the value
    loop.poll();
    EXPECT_FALSE(early1.done);
    EXPECT_FALSE(early2.done);
    EXPECT_FALSE(watch.settled());
    EXPECT_EQ(watch.get(), std::nullopt);

    if (c.publish) {
      EXPECT_TRUE(held->publish("exited 0"));
      EXPECT_FALSE(held->publish("exited 1"));  // only the first counts
    } else {
      held.reset();
    }
    loop.poll();
    for (auto* w : {&early1, &early2}) {
      EXPECT_TRUE(w->done);
      EXPECT_FALSE(w->aborted);
      EXPECT_EQ(w->value, c.expected);
    }
    EXPECT_TRUE(watch.settled());
    EXPECT_EQ(watch.get(), c.expected);

    SpawnedWait late(loop, watch);
    loop.poll();
    EXPECT_TRUE(late.done);
    EXPECT_EQ(late.value, c.expected);
    held.reset();  // dropping after publishing changes nothing
    EXPECT_EQ(watch.get(), c.expected);
  }
}

TEST(Watch, CancelledWaitThrowsAbortedAndOthersStillGetTheValue) {
  WatchLoop loop;
  auto [publisher, watch] = make_watch<std::string>();
  SpawnedWait cancelled(loop, watch);
  SpawnedWait kept(loop, watch);
  loop.poll();
  cancelled.cancel.emit(asio::cancellation_type::terminal);
  loop.poll();
  EXPECT_TRUE(cancelled.done);
  EXPECT_TRUE(cancelled.aborted);
  EXPECT_FALSE(kept.done);

  EXPECT_TRUE(publisher.publish("value"));
  loop.poll();
  EXPECT_TRUE(kept.done);
  EXPECT_EQ(kept.value, "value");
  EXPECT_FALSE(cancelled.value);
}

TEST(Watch, WaitersOnOtherThreadsResumeOnTheirOwnExecutors) {
  constexpr int kThreads = 4;
  auto [publisher, watch] = make_watch<std::string>();
  std::vector<std::future<std::pair<std::optional<std::string>, std::thread::id>>> results;
  std::vector<std::thread::id> loop_threads(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kThreads; ++i) {
    ios.push_back(std::make_unique<asio::io_context>());
    auto w = watch;
    results.push_back(asio::co_spawn(
        *ios.back(),
        [w]() -> Task<std::pair<std::optional<std::string>, std::thread::id>> {
          auto v = co_await w.wait();
          co_return std::pair{v, std::this_thread::get_id()};
        },
        asio::use_future));
  }
  // Each io_context runs only while its waiter is outstanding: a parked
  // waiter must count as work, or run() would return before the value.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      loop_threads[i] = std::this_thread::get_id();
      ios[i]->run();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread([p = std::move(publisher)]() mutable { p.publish("from afar"); }).join();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    auto [value, resumed_on] = results[i].get();
    EXPECT_EQ(value, "from afar");
    EXPECT_EQ(resumed_on, loop_threads[i]);
  }
}

// A loop that goes away takes its suspended coroutines with it, as it does
// for its own timers and sockets: a wait parked there is destroyed with the
// loop, and a later publication (here from another thread, as a child's
// reaper publishes) must not reach for the loop that is gone.
TEST(Watch, AWaitWhoseLoopIsDestroyedGoesWithItAndIsNeverWokenLater) {
  auto [publisher, watch] = make_watch<std::string>();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> frame_alive = alive;
  auto loop = std::make_unique<WatchLoop>();
  asio::co_spawn(
      loop->io,
      [w = watch, held = std::move(alive)]() -> Task<void> {
        auto waiting = w.wait();
        co_await std::move(waiting);
        ADD_FAILURE() << "woken after its loop was destroyed";
      },
      asio::detached);
  loop->poll();
  ASSERT_FALSE(frame_alive.expired());

  loop.reset();
  EXPECT_TRUE(frame_alive.expired());
  std::thread([p = std::move(publisher)]() mutable { EXPECT_TRUE(p.publish("late")); }).join();
  EXPECT_EQ(watch.get(), "late");
}

// The same while the publication races the loop's destruction: the waiter
// is either handed to the loop before it goes (and destroyed with it) or
// dropped with the loop, never posted to a loop already gone.
TEST(Watch, APublicationRacingTheDestructionOfTheWaitersLoopIsSafe) {
  for (int round = 0; round < 200; ++round) {
    auto [publisher, watch] = make_watch<std::string>();
    auto loop = std::make_unique<WatchLoop>();
    asio::co_spawn(loop->io, watch.wait(), asio::detached);
    loop->poll();
    std::thread publishing([p = std::move(publisher)]() mutable { p.publish("racing"); });
    loop.reset();
    publishing.join();
  }
}

}  // namespace
}  // namespace base
