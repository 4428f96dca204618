// The timer registry: one sleeping task per enabled job that, when the job
// is due, calls the tick callback with the job's id. It knows nothing about
// what a run does; the callback must return at once (it only starts the
// firing elsewhere).
//
// Timer kinds, all starting at the job's `next_run_at`:
//   at     calls once;
//   every  calls, then at fixed rate every `every_ms` measured from that
//          first call; ticks missed while the process could not run are
//          delivered at once, one after another;
//   cron   calls, then at each next occurrence of the expression, reckoned
//          anew from the clock after each call; ends when there is none.
//
// Thread safety: every member may be called from any thread. For one job
// id, cancelling the old timer and storing the new one is one step, so
// racing schedule_job calls leave exactly one timer running.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quroui_cron/clock.h"
#include "quroui_cron/types.h"

namespace quroui::cron {

class CronScheduler {
 public:
  using TickCallback = std::function<void(std::string job_id)>;

  CronScheduler(boost::asio::any_io_executor executor, TickCallback tick,
                std::shared_ptr<CronClock> clock = system_cron_clock());
  // Cancels every timer: none outlives the registry.
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Cancels the job's timer, then arms a new one when the job is enabled
  // and has a next_run_at. Never fails.
  void schedule_job(const CronJob& job);
  // The same, after a run.
  void reschedule_job(const CronJob& job) { schedule_job(job); }
  // Removes and aborts the job's timer; an id without one is no error.
  void cancel_job(std::string_view job_id);
  void cancel_all();

  // Registered entries; a timer that has ended stays registered until its
  // job is cancelled or scheduled again.
  std::size_t timer_count() const;
  bool has_timer(std::string_view job_id) const;

  struct Timer;

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Timer>> timers;
  };
  Shard& shard_for(std::string_view job_id) const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const TickCallback> tick_;
  std::shared_ptr<CronClock> clock_;
  mutable std::array<Shard, 16> shards_;
};

}  // namespace quroui::cron
