#include "quroui_cron/scheduler.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

#include "base/siphash.h"
#include "quroui_common/timestamp.h"
#include "quroui_cron/schedule.h"

namespace quroui::cron {

namespace asio = boost::asio;

namespace {

class SystemCronClock final : public CronClock {
 public:
  std::int64_t now_ms() override { return common::now_ms(); }
  std::int64_t steady_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  base::Task<void> sleep_ms(std::int64_t ms) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// Long waits are slept in pieces and the clock read again after each, so
// that no timer duration overflows.
constexpr std::int64_t kCronSleepPieceMs = 24LL * 3600 * 1000;

}  // namespace

struct CronScheduler::Timer {
  explicit Timer(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}

  // Stops the task at its next suspension point; the flag also stops a
  // call that the cancellation would reach too late.
  void abort(const std::shared_ptr<Timer>& self) {
    stopped.store(true);
    asio::post(strand, [self] { self->cancel.emit(asio::cancellation_type::terminal); });
  }

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  std::atomic<bool> stopped{false};
};

namespace {

using CronTimer = CronScheduler::Timer;
using CronTick = CronScheduler::TickCallback;

// Sleeps until `deadline` on `read` (a clock reading in ms).
template <class Read>
base::Task<void> cron_sleep_until(CronClock& clock, std::int64_t deadline, Read read) {
  for (std::int64_t d = deadline - read(); d > 0; d = deadline - read()) {
    co_await clock.sleep_ms(std::min(d, kCronSleepPieceMs));
  }
}

bool cron_fire(const CronTimer& timer, const CronTick& tick, const std::string& id) {
  if (timer.stopped.load()) return false;
  tick(id);
  return true;
}

base::Task<void> cron_timer_body(std::shared_ptr<CronTimer> timer,
                                 std::shared_ptr<const CronTick> tick,
                                 std::shared_ptr<CronClock> clock, std::string id,
                                 CronSchedule schedule, std::int64_t first) {
  CronClock& c = *clock;
  auto steady = [&c] { return c.steady_ms(); };
  // A wall-clock due time becomes a delay once, when the timer is armed,
  // and is slept on the monotonic clock: setting the wall clock back (NTP
  // after a boot or a resume) must not pause the job for the size of the
  // jump, nor setting it forward fire it twice.
  auto sleep_until_wall = [&c, &steady](std::int64_t due) {
    const std::int64_t delay = due - c.now_ms();
    return cron_sleep_until(c, c.steady_ms() + std::max<std::int64_t>(delay, 0), steady);
  };
  co_await sleep_until_wall(first);
  if (!cron_fire(*timer, *tick, id)) co_return;
  if (const auto* every = std::get_if<EverySchedule>(&schedule)) {
    const std::int64_t period = every->every_ms;
    if (period <= 0) co_return;
    const std::int64_t start = c.steady_ms();
    for (std::int64_t k = 1;; ++k) {
      std::int64_t offset = 0;
      std::int64_t target = 0;
      if (__builtin_mul_overflow(k, period, &offset) ||
          __builtin_add_overflow(start, offset, &target)) {
        co_return;
      }
      co_await cron_sleep_until(c, target, steady);
      if (!cron_fire(*timer, *tick, id)) co_return;
    }
  }
  if (const auto* cron = std::get_if<CronExprSchedule>(&schedule)) {
    while (true) {
      const auto next = compute_cron_next_run(cron->expr, cron->tz, c.now_ms());
      if (!next) co_return;
      co_await sleep_until_wall(*next);
      if (!cron_fire(*timer, *tick, id)) co_return;
    }
  }
}

}  // namespace

CronScheduler::CronScheduler(asio::any_io_executor executor, TickCallback tick,
                             std::shared_ptr<CronClock> clock)
    : executor_(std::move(executor)),
      tick_(std::make_shared<const TickCallback>(std::move(tick))),
      clock_(std::move(clock)) {}

CronScheduler::~CronScheduler() { cancel_all(); }

CronScheduler::Shard& CronScheduler::shard_for(std::string_view job_id) const {
  base::SipHasher13 h;
  h.write(job_id);
  return shards_[h.finish() % shards_.size()];
}

void CronScheduler::schedule_job(const CronJob& job) {
  Shard& shard = shard_for(job.id);
  std::shared_ptr<Timer> old;
  std::shared_ptr<Timer> fresh;
  {
    // Cancel and store under one lock: a racing call for the same id waits,
    // then cancels the timer stored here.
    std::lock_guard lock(shard.mu);
    auto it = shard.timers.find(job.id);
    if (it != shard.timers.end()) {
      old = std::move(it->second);
      shard.timers.erase(it);
      old->abort(old);
    }
    if (job.enabled && job.next_run_at) {
      fresh = std::make_shared<Timer>(executor_);
      shard.timers.emplace(job.id, fresh);
      asio::co_spawn(fresh->strand,
                     cron_timer_body(fresh, tick_, clock_, job.id, job.schedule, *job.next_run_at),
                     asio::bind_cancellation_slot(fresh->cancel.slot(),
                                                  // Keeps the signal alive as long
                                                  // as the slot bound to it.
                                                  [fresh](std::exception_ptr) {}));
    }
  }
}

void CronScheduler::cancel_job(std::string_view job_id) {
  Shard& shard = shard_for(job_id);
  std::shared_ptr<Timer> old;
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.timers.find(std::string(job_id));
    if (it == shard.timers.end()) return;
    old = std::move(it->second);
    shard.timers.erase(it);
  }
  old->abort(old);
}

void CronScheduler::cancel_all() {
  for (Shard& shard : shards_) {
    std::unordered_map<std::string, std::shared_ptr<Timer>> taken;
    {
      std::lock_guard lock(shard.mu);
      taken.swap(shard.timers);
    }
    for (auto& [id, timer] : taken) timer->abort(timer);
  }
}

std::size_t CronScheduler::timer_count() const {
  std::size_t n = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.timers.size();
  }
  return n;
}

bool CronScheduler::has_timer(std::string_view job_id) const {
  Shard& shard = shard_for(job_id);
  std::lock_guard lock(shard.mu);
  return shard.timers.contains(std::string(job_id));
}

std::shared_ptr<CronClock> system_cron_clock() {
  static const std::shared_ptr<CronClock> clock = std::make_shared<SystemCronClock>();
  return clock;
}

}  // namespace quroui::cron
