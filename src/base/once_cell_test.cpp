#include "base/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Task<void> once_cell_test_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void run_on_threads(asio::io_context& io, int n) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}

TEST(AsyncOnceCell, ConcurrentCallersShareOneInitialisation) {
  asio::io_context io;
  AsyncOnceCell<std::shared_ptr<const std::string>> cell;
  std::atomic<int> inits{0};
  std::mutex mu;
  std::vector<const std::string*> seen;

  for (int i = 0; i < 10; ++i) {
    auto caller = [&]() -> Task<void> {
      auto init = [&]() -> Task<std::shared_ptr<const std::string>> {
        ++inits;
        co_await once_cell_test_sleep(20ms);
        co_return std::make_shared<const std::string>("runtime");
      };
      auto value = co_await cell.get_or_init(init);
      std::lock_guard lock(mu);
      seen.push_back(value.get());
    };
    asio::co_spawn(asio::make_strand(io), std::move(caller), asio::detached);
  }
  EXPECT_EQ(cell.get(), nullptr);
  run_on_threads(io, 4);

  EXPECT_EQ(inits.load(), 1);
  ASSERT_EQ(seen.size(), 10u);
  ASSERT_NE(cell.get(), nullptr);
  for (const std::string* s : seen) EXPECT_EQ(s, cell.get()->get());
}

TEST(AsyncOnceCell, AFailedInitialisationLeavesTheCellEmptyForTheNextCaller) {
  asio::io_context io;
  AsyncOnceCell<int> cell;
  std::vector<std::string> log;

  auto failing = [&]() -> Task<void> {
    auto init = [&]() -> Task<std::expected<int, std::string>> {
      co_await once_cell_test_sleep(10ms);
      co_return std::unexpected(std::string("boom"));
    };
    auto r = co_await cell.get_or_init(init);
    log.push_back(r ? "first got value" : "first failed: " + r.error());
  };
  auto waiting = [&]() -> Task<void> {
    auto init = [&]() -> Task<std::expected<int, std::string>> {
      log.push_back("second runs init");
      co_return 7;
    };
    auto r = co_await cell.get_or_init(init);
    log.push_back(r ? "second got " + std::to_string(*r) : "second failed");
  };
  asio::co_spawn(io, failing(), asio::detached);
  asio::co_spawn(io, waiting(), asio::detached);
  io.run();
  EXPECT_EQ(log,
            (std::vector<std::string>{"first failed: boom", "second runs init", "second got 7"}));

  // Set now: a later init is not run.
  bool ran = false;
  auto later = [&]() -> Task<std::expected<int, std::string>> {
    ran = true;
    co_return 9;
  };
  std::optional<std::expected<int, std::string>> r;
  auto again = [&]() -> Task<void> { r = co_await cell.get_or_init(later); };
  asio::co_spawn(io, again(), asio::detached);
  io.restart();
  io.run();
  EXPECT_FALSE(ran);
  EXPECT_EQ(r, 7);
}

TEST(AsyncOnceCell, AThrowingInitialisationIsRetried) {
  asio::io_context io;
  AsyncOnceCell<int> cell;
  int attempts = 0;
  auto flaky = [&]() -> Task<int> {
    if (++attempts == 1) throw std::runtime_error("first attempt fails");
    co_return 5;
  };
  std::string first_error;
  auto caller = [&]() -> Task<void> {
    try {
      co_await cell.get_or_init(flaky);
    } catch (const std::runtime_error& e) {
      first_error = e.what();
    }
    int value = co_await cell.get_or_init(flaky);
    EXPECT_EQ(value, 5);
  };
  asio::co_spawn(io, caller(), asio::detached);
  io.run();
  EXPECT_EQ(first_error, "first attempt fails");
  EXPECT_EQ(attempts, 2);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 5);
}

}  // namespace
}  // namespace base
