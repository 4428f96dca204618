// The slow-turn monitor on a real run manager and executor, with the clock
// and the period the test gives: a pass is counted by its one clock read.
#include "quroui_team/slow_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "quroui_team/team_run_test_fixture.h"

namespace quroui::team {
namespace {

class SlowTurnMonitorTest : public testing::TeamRunTest {
 protected:
  void SetUp() override {
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (abort_) abort_();
    work_.reset();
    io_thread_.join();
  }

  void start_monitor() {
    // The fixture owns the manager; the monitor only borrows it here.
    std::shared_ptr<TeamRunManager> borrowed(manager_.get(), [](TeamRunManager*) {});
    abort_ = spawn_slow_turn_monitor(io_.get_executor(), borrowed,
                                     {.period = std::chrono::milliseconds(2), .clock = [this] {
                                        ++passes_;
                                        return clock_.load();
                                      }});
  }
  // Sets the monitor's clock and returns once a whole pass has seen it.
  bool pass_at(std::int64_t now) {
    clock_ = now;
    const int seen = passes_.load();
    for (int i = 0; i < 2000 && passes_.load() < seen + 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return passes_.load() >= seen + 2;
  }
  std::vector<base::Json> run_updates() {
    std::vector<base::Json> out;
    for (const auto& e : bus_->events()) {
      if (e.name == "team.runUpdated") out.push_back(e.data);
    }
    return out;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread io_thread_;
  std::atomic<std::int64_t> clock_{0};
  std::atomic<int> passes_{0};
  std::function<void()> abort_;
};

TEST_F(SlowTurnMonitorTest, MarksRunningTurnsAtTheThresholdAndAgainOnlyAThresholdLater) {
  user_wake("s2", kMate);
  message("s3", kMate);
  const ActiveChildTurn bob = start("s2", kMate, "turn_00000001");
  start("s3", kMate, "turn_00000002");
  const std::int64_t began = bob.started_at_ms;
  clock_ = began + 599'999;
  const std::size_t before = run_updates().size();
  start_monitor();

  ASSERT_TRUE(pass_at(began + 599'999));  // the first pass ran at once, and later ones
  EXPECT_EQ(run_updates().size(), before);

  ASSERT_TRUE(pass_at(began + 600'000));
  auto updates = run_updates();
  ASSERT_EQ(updates.size(), before + 1);  // two turns marked, one event
  for (const auto& work : updates.back()["slot_work"]) {
    EXPECT_EQ(work["active_turn_slow"], true) << work.dump();
    EXPECT_EQ(work["active_turn_elapsed_ms"], 600'000) << work.dump();
  }
  ASSERT_TRUE(pass_at(began + 600'000));
  ASSERT_TRUE(pass_at(began + 1'199'999));
  EXPECT_EQ(run_updates().size(), before + 1);
  ASSERT_TRUE(pass_at(began + 1'200'000));
  EXPECT_EQ(run_updates().size(), before + 2);
}

TEST_F(SlowTurnMonitorTest, ACancellingRunOrNoRunIsLeftAlone) {
  for (const bool cancelling : {false, true}) {
    SCOPED_TRACE(cancelling ? "cancelling run" : "no run");
    if (cancelling) {
      user_wake("s2", kMate);
      start("s2", kMate, "turn_00000003");
      ASSERT_TRUE(run(manager_->begin_cancel(std::nullopt, std::nullopt)));
    }
    const std::size_t before = bus_->events().size();
    if (!abort_) start_monitor();
    ASSERT_TRUE(pass_at(now_ + 5'000'000));
    EXPECT_EQ(bus_->events().size(), before);
  }
}

// The mark's event goes out while the pass still holds the run, so a cancel
// that comes in meanwhile is announced after it: the last word the UI gets is
// "cancelling", never the run's older status that the pass saw.
TEST_F(SlowTurnMonitorTest, AMarkIsAnnouncedBeforeACancelThatFollowsIt) {
  user_wake("s2", kMate);
  start("s2", kMate, "turn_00000004");
  const std::size_t before = run_updates().size();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  bus_->on_broadcast = [&](const api_types::WsMessage& event) {
    if (event.name != "team.runUpdated" || held.exchange(true)) return;
    entered.set_value();
    released.wait();
  };
  clock_ = now_ + 600'000;
  start_monitor();
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::atomic<bool> cancelled{false};
  std::thread cancel([&] {
    EXPECT_TRUE(run(manager_->begin_cancel(std::nullopt, std::nullopt)));
    cancelled = true;
  });
  // A cancel that did not have to wait for the pass ends well within this.
  for (int i = 0; i < 200 && !cancelled.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(cancelled.load()) << "the cancel ran while the pass was still announcing its mark";
  release.set_value();
  cancel.join();

  // The mark and the cancel, in the order they were published.
  for (int i = 0; i < 10'000 && run_updates().size() < before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto updates = run_updates();
  ASSERT_EQ(updates.size(), before + 2);
  EXPECT_EQ(updates.back()["status"], "cancelling") << updates.back().dump();
}

TEST_F(SlowTurnMonitorTest, TheAbortEndsThePasses) {
  start_monitor();
  ASSERT_TRUE(pass_at(now_));
  abort_();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int after_abort = passes_.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passes_.load(), after_abort);
  abort_();  // a second call is harmless
}

}  // namespace
}  // namespace quroui::team
