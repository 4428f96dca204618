#include "quroui_team/event_loop_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace quroui::team {
namespace {

bool loop_eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// What a test loop saw: passes run, and how it ended.
struct LoopTrace {
  std::atomic<int> starts{0};
  std::atomic<int> passes{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> saw_shutdown{false};
  // The first pass parks here until the test notifies it.
  std::shared_ptr<base::Wakeup> first_pass_gate;
};

EventLoopBody traced_loop(std::shared_ptr<LoopTrace> trace) {
  return [trace](EventLoopHandles handles) -> base::Task<void> {
    ++trace->starts;
    for (;;) {
      auto waiting = handles.wakeup->wait();
      const bool woken = co_await std::move(waiting);
      if (!woken || handles.shutdown->requested()) {
        trace->saw_shutdown = handles.shutdown->requested();
        break;
      }
      if (++trace->passes == 1 && trace->first_pass_gate) {
        auto parked = trace->first_pass_gate->wait();
        if (!co_await std::move(parked)) break;
      }
    }
    trace->ended = true;
  };
}

class EventLoopRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    registry_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  base::testing::LogCapture logs_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<EventLoopRegistry> registry_ =
      std::make_unique<EventLoopRegistry>(io_.get_executor());
};

TEST_F(EventLoopRegistryTest, OneLoopPerSlotAndANotifyRightAfterSpawnIsKept) {
  auto trace = std::make_shared<LoopTrace>();
  ASSERT_TRUE(registry_->spawn("t1", "s1", traced_loop(trace)));
  registry_->notify("s1");
  auto second = std::make_shared<LoopTrace>();
  EXPECT_FALSE(registry_->spawn("t1", "s1", traced_loop(second)));
  EXPECT_EQ(
      logs_.with_message("agent event loop registration ignored because slot is already registered")
          .size(),
      1u);
  EXPECT_TRUE(loop_eventually([&] { return trace->passes == 1; }));
  EXPECT_EQ(trace->starts, 1);
  EXPECT_EQ(second->starts, 0);
  registry_->notify("nobody");
  EXPECT_FALSE(registry_->has("nobody"));
}

TEST_F(EventLoopRegistryTest, TenNotifiesDuringAPassGiveOneMorePass) {
  auto trace = std::make_shared<LoopTrace>();
  trace->first_pass_gate = std::make_shared<base::Wakeup>();
  ASSERT_TRUE(registry_->spawn("t1", "s1", traced_loop(trace)));
  registry_->notify("s1");
  ASSERT_TRUE(loop_eventually([&] { return trace->passes == 1; }));
  for (int i = 0; i < 10; ++i) registry_->notify("s1");
  trace->first_pass_gate->notify();
  EXPECT_TRUE(loop_eventually([&] { return trace->passes == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(trace->passes, 2);
}

TEST_F(EventLoopRegistryTest, RemoveAbortsTheLoopAndFreesTheSlot) {
  auto trace = std::make_shared<LoopTrace>();
  ASSERT_TRUE(registry_->spawn("t1", "s1", traced_loop(trace)));
  ASSERT_TRUE(registry_->has("s1"));
  registry_->remove("s1");
  registry_->remove("never");
  EXPECT_FALSE(registry_->has("s1"));
  EXPECT_TRUE(loop_eventually([&] { return trace->ended.load(); }));
  EXPECT_FALSE(trace->saw_shutdown);
  EXPECT_EQ(trace->passes, 0);

  auto again = std::make_shared<LoopTrace>();
  EXPECT_TRUE(registry_->spawn("t1", "s1", traced_loop(again)));
  registry_->notify("s1");
  EXPECT_TRUE(loop_eventually([&] { return again->passes == 1; }));
}

TEST_F(EventLoopRegistryTest, ShutdownEndsEveryLoop) {
  auto idle = std::make_shared<LoopTrace>();
  auto busy = std::make_shared<LoopTrace>();
  busy->first_pass_gate = std::make_shared<base::Wakeup>();  // never opened
  ASSERT_TRUE(registry_->spawn("t1", "s1", traced_loop(idle)));
  ASSERT_TRUE(registry_->spawn("t1", "s2", traced_loop(busy)));
  registry_->notify("s2");
  ASSERT_TRUE(loop_eventually([&] { return busy->passes == 1; }));
  registry_->shutdown();
  EXPECT_TRUE(loop_eventually([&] { return idle->ended && busy->ended; }));
  EXPECT_TRUE(idle->saw_shutdown);
  EXPECT_FALSE(registry_->has("s1"));
  EXPECT_FALSE(registry_->has("s2"));

  // A loop started after the shutdown ends at its first wait.
  auto late = std::make_shared<LoopTrace>();
  ASSERT_TRUE(registry_->spawn("t1", "s3", traced_loop(late)));
  registry_->notify("s3");
  EXPECT_TRUE(loop_eventually([&] { return late->ended.load(); }));
  EXPECT_EQ(late->passes, 0);
}

TEST(RetryableStartSkip, OnlyASkipNamingARunningTurn) {
  struct Case {
    AgentTurnExecutionError error;
    bool retryable;
  };
  const Case cases[] = {
      {AgentTurnExecutionError::skipped("conversation c1 is already running a turn"), true},
      {AgentTurnExecutionError::failed("conversation c1 is already running a turn"), false},
      {AgentTurnExecutionError::skipped("conversation runtime is shutting down"), false},
      {AgentTurnExecutionError::skipped("Already Running"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(is_retryable_start_skip(c.error), c.retryable);
  }
}

}  // namespace
}  // namespace quroui::team
