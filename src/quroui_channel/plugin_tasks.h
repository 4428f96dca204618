// The background tasks a platform plugin runs (a receive loop, a sweeper):
// each started detached with a watch that settles once it has returned, so
// that `stop` can tell it to end and wait for it, for a bounded time,
// before the plugin's state goes away.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/task.h"
#include "base/watch.h"

namespace quroui::channel {

// How long `stop` waits for a plugin's receive loop to return.
inline constexpr std::chrono::milliseconds kPluginLoopStopLimit{5000};

// Runs `task` detached on `executor`. The watch settles when the task has
// returned, thrown, or been destroyed unfinished.
base::Watch<bool> spawn_plugin_task(boost::asio::any_io_executor executor, base::Task<void> task);

// Waits until `done` settles or `limit` passes; at once when there is
// nothing to wait for. A task that overruns is left to end by itself.
base::Task<void> await_plugin_task(std::optional<base::Watch<bool>> done,
                                   std::chrono::milliseconds limit);

// Why a plugin's receive loop ended by itself, once it has: written by the
// loop, read by the plugin's last_error on any thread.
class LoopEndReason {
 public:
  void set(std::string why) {
    std::lock_guard lock(mu_);
    why_ = std::move(why);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return why_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> why_;
};

}  // namespace quroui::channel
