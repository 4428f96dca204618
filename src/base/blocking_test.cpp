#include "base/blocking.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// The two ways a job leaves the caller's loop.
struct Starter {
  const char* name;
  Task<void> (*start)(std::function<void()>);
};
const Starter kStarters[] = {{"pool", &run_blocking}, {"own thread", &run_on_own_thread}};

// A job counts as in flight until its completion has been handed back to
// the awaiting coroutine's executor, which must run for that to happen:
// on the pool and on a thread of its own alike. What the job throws reaches
// the awaiter.
TEST(Blocking, TheWaitForJobsEndsOnceTheirCompletionsAreHandedBack) {
  for (const Starter& starter : kStarters) {
    SCOPED_TRACE(starter.name);
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    auto done = boost::asio::co_spawn(io, starter.start([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
    }),
                                      boost::asio::use_future);
    while (!started) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(wait_for_blocking_jobs(50ms));
    EXPECT_EQ(blocking_jobs_in_flight(), 1u);
    release = true;
    EXPECT_TRUE(wait_for_blocking_jobs(10s));
    done.get();
    EXPECT_TRUE(wait_for_blocking_jobs(0ms));

    auto thrown = boost::asio::co_spawn(
        io, starter.start([] { throw std::runtime_error("job failed"); }), boost::asio::use_future);
    EXPECT_THROW(thrown.get(), std::runtime_error);
    EXPECT_TRUE(wait_for_blocking_jobs(10s));
    work.reset();
    runner.join();
  }
}

// Set from the newest service of a context, whose shutdown comes first
// when the context is destroyed: the job it releases is then still running
// while the destruction is under way.
struct ReleaseOnShutdown final : boost::asio::execution_context::service {
  static boost::asio::execution_context::id id;
  explicit ReleaseOnShutdown(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  void shutdown() override { *release = true; }
  std::atomic<bool>* release = nullptr;
};
boost::asio::execution_context::id ReleaseOnShutdown::id;

// A context destroyed while a job its coroutine awaits still runs (on a
// strand of it, as the team's slot loops await the database) waits for the
// job, and the job's completion is destroyed with the context instead of
// being posted into it once it is gone: the sanitizers see no use after
// free, and no strand outlives its service.
TEST(Blocking, AContextDestroyedUnderARunningJobWaitsForItAndDropsItsCompletion) {
  for (const Starter& starter : kStarters) {
    SCOPED_TRACE(starter.name);
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    bool resumed = false;
    {
      boost::asio::io_context io;
      auto strand = boost::asio::make_strand(io);
      boost::asio::co_spawn(
          strand,
          [&]() -> Task<void> {
            co_await starter.start([&] {
              started = true;
              while (!release) std::this_thread::sleep_for(1ms);
              finished = true;
            });
            resumed = true;
          },
          boost::asio::detached);
      std::thread runner([&] { io.run(); });
      while (!started) std::this_thread::sleep_for(1ms);
      boost::asio::use_service<ReleaseOnShutdown>(io).release = &release;
      io.stop();
      runner.join();
    }
    EXPECT_TRUE(finished);
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(wait_for_blocking_jobs(10s));
  }
}

// Steps handed to the blocking pool run off the caller's thread, their own
// blocking jobs in place on the steps' thread; the caller resumes on its
// own thread with their result, or with what they threw. Until then they
// count as a job in flight.
TEST(Blocking, StepsOnTheBlockingPoolRunTheirJobsInPlaceAndHandTheResultBack) {
  boost::asio::io_context io;
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  struct Seen {
    std::thread::id steps, job, resumed;
    std::size_t in_flight_during_job = 0;  // the steps alone, when in place
    int result = 0;
    std::string thrown;
  } seen;
  auto steps = [&]() -> Task<int> {
    seen.steps = std::this_thread::get_id();
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    co_await run_blocking([&] {
      seen.job = std::this_thread::get_id();
      seen.in_flight_during_job = blocking_jobs_in_flight();
    });
    const int answer = co_await run_blocking_for([] { return 41; });
    co_return answer + 1;
  };
  auto throwing = []() -> Task<void> {
    co_await run_blocking([] { throw std::runtime_error("from the job"); });
  };
  auto caller = [&]() -> Task<void> {
    seen.result = co_await run_on_blocking_pool(steps());
    seen.resumed = std::this_thread::get_id();
    try {
      co_await run_on_blocking_pool(throwing());
    } catch (const std::runtime_error& e) {
      seen.thrown = e.what();
    }
  };
  auto done = boost::asio::co_spawn(io, caller(), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  const std::thread::id io_thread = runner.get_id();
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(blocking_jobs_in_flight(), 1u);
  release = true;
  done.get();
  runner.join();
  EXPECT_TRUE(wait_for_blocking_jobs(10s));
  EXPECT_NE(seen.steps, io_thread);
  EXPECT_EQ(seen.job, seen.steps);
  EXPECT_EQ(seen.in_flight_during_job, 1u);
  EXPECT_EQ(seen.resumed, io_thread);
  EXPECT_EQ(seen.result, 42);
  EXPECT_EQ(seen.thrown, "from the job");
  EXPECT_FALSE(is_blocking_pool(io.get_executor()));
}

// A thread pinned to some cores counts those, not every core of the
// machine: the pool of a process started under taskset gets one thread per
// core it may use.
TEST(Blocking, UsableCoresAreTheCallersAffinityNotTheMachinesCores) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const int first = [&] {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) return cpu;
    }
    return -1;
  }();
  ASSERT_GE(first, 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
  unsigned pinned = 0;
  std::thread probe([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) pinned = usable_cores();
  });
  probe.join();
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace base
