// The time source of the job timers: the wall clock that schedules are
// reckoned in, a monotonic clock for fixed-rate intervals, and sleeping.
// Production uses system_cron_clock(); tests inject a clock they advance by
// hand.
#pragma once

#include <cstdint>
#include <memory>

#include "base/task.h"

namespace quroui::cron {

class CronClock {
 public:
  virtual ~CronClock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t now_ms() = 0;
  // Milliseconds on a clock that never goes back.
  virtual std::int64_t steady_ms() = 0;
  // Suspends the calling coroutine for `ms` (> 0) milliseconds on its own
  // executor. Cancelling the coroutine ends the sleep with
  // boost::asio::error::operation_aborted thrown.
  virtual base::Task<void> sleep_ms(std::int64_t ms) = 0;
};

// The system clocks and Asio steady timers.
std::shared_ptr<CronClock> system_cron_clock();

}  // namespace quroui::cron
