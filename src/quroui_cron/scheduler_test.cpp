#include "quroui_cron/scheduler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <list>
#include <thread>
#include <vector>

#include "quroui_common/timestamp.h"

namespace quroui::cron {
namespace {

namespace asio = boost::asio;

// A clock the test moves by hand; sleepers wake when it passes their
// deadline. Single-threaded: the test advances it between loop polls.
class SchedTestClock final : public CronClock {
 public:
  std::int64_t now_ms() override { return now + wall_offset; }
  std::int64_t steady_ms() override { return now; }
  base::Task<void> sleep_ms(std::int64_t ms) override {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    auto it = sleepers.insert(sleepers.end(), Sleeper{now + ms, &timer, false});
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const bool woke = it->woke;
    sleepers.erase(it);
    if (!woke) throw boost::system::system_error(asio::error::operation_aborted);
  }
  void advance(std::int64_t ms) {
    now += ms;
    for (auto& s : sleepers) {
      if (s.deadline <= now && !s.woke) {
        s.woke = true;
        s.timer->cancel();
      }
    }
  }
  std::size_t sleeping() const { return sleepers.size(); }

  std::int64_t now = 1'000'000;
  // How far the wall clock has been set away from the monotonic one.
  std::int64_t wall_offset = 0;

 private:
  struct Sleeper {
    std::int64_t deadline;
    asio::steady_timer* timer;
    bool woke;
  };
  std::list<Sleeper> sleepers;
};

struct SchedFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<SchedTestClock> clock = std::make_shared<SchedTestClock>();
  std::vector<std::pair<std::string, std::int64_t>> ticks;
  std::unique_ptr<CronScheduler> scheduler = std::make_unique<CronScheduler>(
      io.get_executor(), [this](std::string id) { ticks.emplace_back(std::move(id), clock->now); },
      clock);

  void run() {
    io.restart();
    io.poll();
  }
  void advance(std::int64_t ms) {
    clock->advance(ms);
    run();
  }
  static CronJob job(std::string id, CronSchedule schedule, std::optional<std::int64_t> next) {
    CronJob j;
    j.id = std::move(id);
    j.schedule = std::move(schedule);
    j.next_run_at = next;
    return j;
  }
  std::vector<std::int64_t> times_of(const std::string& id) const {
    std::vector<std::int64_t> out;
    for (const auto& [i, t] : ticks) {
      if (i == id) out.push_back(t);
    }
    return out;
  }
};

TEST_F(SchedFixture, AWallClockSetEitherWayNeitherDelaysNorRepeatsAFiring) {
  struct Case {
    const char* name;
    std::int64_t jump_ms;
  };
  const Case cases[] = {{"set back an hour", -3'600'000},
                        {"set forward an hour", 3'600'000},
                        {"set back two minutes", -120'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ticks.clear();
    clock->wall_offset = 0;
    const std::int64_t armed = clock->now;
    scheduler->schedule_job(job("at", AtSchedule{armed + 5000, std::nullopt}, armed + 5000));
    scheduler->schedule_job(job("every", EverySchedule{5000, std::nullopt}, armed + 5000));
    run();
    clock->wall_offset = c.jump_ms;
    advance(4999);
    EXPECT_TRUE(ticks.empty());
    advance(1);
    EXPECT_EQ(times_of("at"), std::vector<std::int64_t>{armed + 5000});
    EXPECT_EQ(times_of("every"), std::vector<std::int64_t>{armed + 5000});
    advance(5000);
    EXPECT_EQ(times_of("at").size(), 1u);
    EXPECT_EQ(times_of("every"), (std::vector<std::int64_t>{armed + 5000, armed + 10000}));
    scheduler->cancel_all();
    run();
  }
}

TEST_F(SchedFixture, PastAtJobFiresAtOnceAndOnlyOnce) {
  scheduler->schedule_job(job("a", AtSchedule{5, std::nullopt}, 5));
  run();
  EXPECT_EQ(times_of("a"), std::vector<std::int64_t>{clock->now});
  advance(100000);
  EXPECT_EQ(times_of("a").size(), 1u);
  // The ended timer stays registered until cancelled.
  EXPECT_TRUE(scheduler->has_timer("a"));
  scheduler->cancel_job("a");
  EXPECT_FALSE(scheduler->has_timer("a"));
}

TEST_F(SchedFixture, FutureAtJobWaitsForItsTime) {
  const std::int64_t t = clock->now + 5000;
  scheduler->schedule_job(job("a", AtSchedule{t, std::nullopt}, t));
  run();
  advance(4999);
  EXPECT_TRUE(ticks.empty());
  advance(1);
  EXPECT_EQ(times_of("a"), std::vector<std::int64_t>{t});
}

TEST_F(SchedFixture, EveryJobIsFixedRateAndCatchesUpMissedTicks) {
  const std::int64_t t = clock->now + 1000;
  scheduler->schedule_job(job("e", EverySchedule{300, std::nullopt}, t));
  run();
  advance(1000);
  advance(300);
  advance(300);
  EXPECT_EQ(times_of("e"), (std::vector<std::int64_t>{t, t + 300, t + 600}));
  // The process stalls for three periods: the missed ticks come at once.
  advance(950);
  EXPECT_EQ(times_of("e").size(), 6u);
  advance(50);  // t + 1600 is not a tick, t + 1800 is
  EXPECT_EQ(times_of("e").size(), 6u);
  advance(200);
  EXPECT_EQ(times_of("e").size(), 7u);
}

TEST_F(SchedFixture, CronJobFiresAtEachOccurrence) {
  clock->now = 1767258000000;  // 2026-01-01T09:00:00Z
  const std::int64_t first = clock->now + 60000;
  scheduler->schedule_job(
      job("c", CronExprSchedule{"* * * * *", std::nullopt, std::nullopt}, first));
  run();
  advance(60000);
  advance(30000);
  advance(30000);
  EXPECT_EQ(times_of("c"), (std::vector<std::int64_t>{first, first + 60000}));
}

TEST_F(SchedFixture, DisabledOrUnplannedJobsLoseTheirTimer) {
  const std::int64_t t = clock->now + 1000;
  auto j = job("d", EverySchedule{100, std::nullopt}, t);
  scheduler->schedule_job(j);
  run();
  j.enabled = false;
  scheduler->schedule_job(j);
  EXPECT_FALSE(scheduler->has_timer("d"));
  j.enabled = true;
  j.next_run_at.reset();
  scheduler->schedule_job(j);
  EXPECT_FALSE(scheduler->has_timer("d"));
  run();
  advance(5000);
  EXPECT_TRUE(ticks.empty());
  EXPECT_EQ(clock->sleeping(), 0u);
  scheduler->cancel_job("never-scheduled");
}

TEST_F(SchedFixture, RescheduleReplacesTheTimer) {
  const std::int64_t t = clock->now + 1000;
  scheduler->schedule_job(job("r", AtSchedule{t, std::nullopt}, t));
  run();
  scheduler->reschedule_job(job("r", AtSchedule{t + 500, std::nullopt}, t + 500));
  run();
  EXPECT_EQ(clock->sleeping(), 1u);
  advance(1000);
  EXPECT_TRUE(ticks.empty());
  advance(500);
  EXPECT_EQ(times_of("r"), std::vector<std::int64_t>{t + 500});
}

TEST_F(SchedFixture, CancelAllAndDestructionStopEveryTimer) {
  const std::int64_t t = clock->now + 1000;
  for (int i = 0; i < 5; ++i) {
    scheduler->schedule_job(job("j" + std::to_string(i), EverySchedule{10, std::nullopt}, t));
  }
  run();
  scheduler->cancel_all();
  EXPECT_EQ(scheduler->timer_count(), 0u);
  scheduler->schedule_job(job("late", EverySchedule{10, std::nullopt}, t));
  scheduler.reset();
  advance(5000);
  EXPECT_TRUE(ticks.empty());
  EXPECT_EQ(clock->sleeping(), 0u);
}

// Racing reschedules of one id from many threads, on a loop of several
// threads and the real clock: exactly one timer is left, and it fires.
TEST(CronSchedulerRace, RacingReschedulesLeaveOneTimer) {
  asio::io_context io;
  std::atomic<int> fired{0};
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> loop;
  for (int i = 0; i < 3; ++i) loop.emplace_back([&] { io.run(); });
  {
    CronScheduler scheduler(io.get_executor(), [&](std::string) { fired.fetch_add(1); });
    std::vector<std::thread> racers;
    for (int r = 0; r < 8; ++r) {
      racers.emplace_back([&] {
        for (int k = 0; k < 200; ++k) {
          CronJob j;
          j.id = "same";
          j.schedule = AtSchedule{0, std::nullopt};
          j.next_run_at = common::now_ms() + 3'600'000;
          scheduler.schedule_job(j);
        }
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(scheduler.timer_count(), 1u);
    // Make the survivor due now; it fires once and nothing else does.
    CronJob due;
    due.id = "same";
    due.schedule = AtSchedule{0, std::nullopt};
    due.next_run_at = 0;
    scheduler.schedule_job(due);
    for (int i = 0; i < 200 && fired.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(scheduler.timer_count(), 1u);
  }
  guard.reset();
  io.stop();
  for (auto& t : loop) t.join();
}

}  // namespace
}  // namespace quroui::cron
