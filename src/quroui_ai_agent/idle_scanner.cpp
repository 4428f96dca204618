// The scanner waits for whichever comes first, the next tick or the
// shutdown signal; the scan itself only reads the manager's map.

#include "quroui_ai_agent/idle_scanner.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace quroui::ai_agent {
namespace idle_scanner_impl {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

base::Task<void> stop_idle_agent(std::shared_ptr<IWorkerTaskManager> task_manager,
                                 std::string conversation_id, AgentInstance seen,
                                 std::uint64_t idle_limit_ms) {
  base::log::info(kIdleScannerTarget, "Idle scan: awaiting idle agent shutdown",
                  {{"conversation_id", conversation_id}});
  auto stopping = task_manager->kill_if_idle_and_wait(conversation_id, seen, idle_limit_ms);
  co_await std::move(stopping);
}

base::Task<void> run_scanner(std::shared_ptr<IWorkerTaskManager> task_manager,
                             base::Watch<bool> shutdown, std::uint64_t idle_timeout_secs,
                             std::uint64_t scan_interval_secs, base::WatchPublisher<bool> ended) {
  auto executor = co_await asio::this_coro::executor;
  const std::uint64_t idle_limit_ms = idle_timeout_secs * 1000;
  const auto interval = std::chrono::seconds(scan_interval_secs);
  asio::steady_timer timer(executor);
  auto next_tick = std::chrono::steady_clock::now();
  bool watching_shutdown = true;
  for (;;) {
    scan_and_cleanup(executor, task_manager, idle_limit_ms);
    // Ticks keep to the interval's grid, as a periodic timer does.
    next_tick += interval;
    timer.expires_at(next_tick);
    for (;;) {
      if (!watching_shutdown) {
        auto ticking = timer.async_wait(asio::use_awaitable);
        co_await std::move(ticking);
        break;
      }
      auto ticking = timer.async_wait(asio::use_awaitable);
      auto signalled = shutdown.wait();
      auto first = co_await (std::move(ticking) || std::move(signalled));
      if (first.index() == 0) break;
      const std::optional<bool> value = std::get<1>(first);
      if (!value || *value) {
        base::log::info(kIdleScannerTarget, "Idle scanner received shutdown signal");
        base::log::info(kIdleScannerTarget, "Idle scanner stopped");
        ended.publish(true);
        co_return;
      }
      // Settled with false: it can never turn true now, only ticks remain.
      watching_shutdown = false;
    }
  }
}

}  // namespace idle_scanner_impl

base::Task<void> IdleScannerHandle::join() const {
  auto waiting = ended_.wait();
  co_await std::move(waiting);
}

IdleScannerHandle start_idle_scanner(boost::asio::any_io_executor executor,
                                     std::shared_ptr<IWorkerTaskManager> task_manager,
                                     base::Watch<bool> shutdown,
                                     std::optional<std::uint64_t> idle_timeout_secs,
                                     std::optional<std::uint64_t> scan_interval_secs) {
  const std::uint64_t threshold = idle_timeout_secs.value_or(kDefaultIdleTimeoutSecs);
  // A shorter idle time is scanned for as often, so that an agent idle past
  // it is stopped within twice the time.
  const std::uint64_t interval =
      scan_interval_secs.value_or(std::min(kDefaultIdleScanIntervalSecs, threshold));
  base::log::info(kIdleScannerTarget, "Starting idle agent scanner",
                  {{"threshold_secs", threshold}, {"scan_interval_secs", interval}});
  auto [publisher, ended] = base::make_watch<bool>();
  // On a strand: the scanner races its tick against the stop signal, and a
  // race's cancellation must reach the loser where it runs.
  boost::asio::co_spawn(boost::asio::make_strand(executor),
                        idle_scanner_impl::run_scanner(std::move(task_manager), std::move(shutdown),
                                                       threshold, interval, std::move(publisher)),
                        boost::asio::detached);
  return IdleScannerHandle(std::move(ended));
}

void scan_and_cleanup(const boost::asio::any_io_executor& executor,
                      const std::shared_ptr<IWorkerTaskManager>& task_manager,
                      std::uint64_t idle_limit_ms) {
  const auto ids = task_manager->collect_idle(idle_limit_ms);
  if (ids.empty()) {
    base::log::debug(kIdleScannerTarget, "Idle scan: no idle agents found",
                     {{"active", task_manager->active_count()}});
    return;
  }
  base::log::info(kIdleScannerTarget, "Idle scan: cleaning up idle agents",
                  {{"count", ids.size()}});
  for (const auto& id : ids) {
    // The agent as the scan saw it: the stop goes ahead only if the entry
    // still holds this agent, still finished and idle.
    auto seen = task_manager->get_task(id);
    if (!seen) continue;
    boost::asio::co_spawn(
        executor, idle_scanner_impl::stop_idle_agent(task_manager, id, *seen, idle_limit_ms),
        boost::asio::detached);
  }
}

}  // namespace quroui::ai_agent
