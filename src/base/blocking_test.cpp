#include "base/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// A job counts as in flight until its completion has been handed back to
// the awaiting coroutine's executor, which must run for that to happen.
TEST(Blocking, TheWaitForJobsEndsOnceTheirCompletionsAreHandedBack) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  auto done = boost::asio::co_spawn(io, run_blocking([&] {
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
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace base
