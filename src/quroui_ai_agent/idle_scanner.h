// The background task that stops ACP agents whose last turn has finished
// and that have not been used for a while, so that idle conversations do
// not keep agent processes running. One per backend process.
//
//   auto [stop, stopped] = base::make_watch<bool>();
//   auto scanner = start_idle_scanner(executor, task_manager, stopped);
//   ...
//   stop.publish(true);
//   co_await scanner.join();
//
// The first scan runs at start, then one per interval. Each stop runs in a
// task of its own and is not joined: a slow agent shutdown never delays
// the next scan, and shutdown clears the remaining agents through the task
// manager. An agent whose new turn began after the scan that picked it is
// spared (see IWorkerTaskManager::kill_if_idle_and_wait).
//
// Log events go to the target "quroui_ai_agent::idle_scanner".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/task.h"
#include "base/watch.h"
#include "quroui_ai_agent/task_manager.h"

namespace quroui::ai_agent {

inline constexpr std::string_view kIdleScannerTarget = "quroui_ai_agent::idle_scanner";

inline constexpr std::uint64_t kDefaultIdleTimeoutSecs = 300;
inline constexpr std::uint64_t kDefaultIdleScanIntervalSecs = 60;

// The running scanner task.
class IdleScannerHandle {
 public:
  explicit IdleScannerHandle(base::Watch<bool> ended) : ended_(std::move(ended)) {}
  // Completes once the scanner task has ended.
  base::Task<void> join() const;
  bool finished() const { return ended_.settled(); }

 private:
  base::Watch<bool> ended_;
};

// Logs "Starting idle agent scanner" and spawns the scanner on `executor`.
// `shutdown` publishing true ends it (after the scan in progress); false
// changes nothing, and a publisher that goes away without publishing also
// ends it, since nothing could stop it any more. Absent settings take the
// defaults: 300 s idle timeout, and 60 s between scans or the idle timeout
// when that is shorter.
IdleScannerHandle start_idle_scanner(
    boost::asio::any_io_executor executor, std::shared_ptr<IWorkerTaskManager> task_manager,
    base::Watch<bool> shutdown, std::optional<std::uint64_t> idle_timeout_secs = std::nullopt,
    std::optional<std::uint64_t> scan_interval_secs = std::nullopt);

// One scan: every agent the manager reports idle past `idle_limit_ms` is
// stopped with IdleTimeout in a detached task on `executor`. Returns at
// once, without waiting for the stops.
void scan_and_cleanup(const boost::asio::any_io_executor& executor,
                      const std::shared_ptr<IWorkerTaskManager>& task_manager,
                      std::uint64_t idle_limit_ms);

}  // namespace quroui::ai_agent
