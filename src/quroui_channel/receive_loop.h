// A platform's receive loop as its plugin owns it: a detached task, a
// shutdown watch the loop listens to, and a watch that settles when the
// loop has returned, so that stop can wait for it a bounded time.
#pragma once

#include <chrono>
#include <optional>

#include "base/task.h"
#include "base/watch.h"
#include "quroui_channel/plugin_tasks.h"

namespace quroui::channel {

// How long `stop_receive_loop` waits by default.
inline constexpr std::chrono::milliseconds kReceiveLoopStopWait = kPluginLoopStopLimit;

// A loop started through `spawn_plugin_task`, with the shutdown watch it
// listens to kept beside it.
struct ReceiveLoopHandle {
  // Dropping it without publishing also ends the loop (the watch settles).
  std::optional<base::WatchPublisher<bool>> shutdown;
  std::optional<base::Watch<bool>> done;

  bool running() const { return done.has_value(); }
};

// Spawns `loop` detached on the current executor; `done` settles when it
// returns. `shutdown` is the publisher of the watch the loop was given.
base::Task<ReceiveLoopHandle> spawn_receive_loop(base::WatchPublisher<bool> shutdown,
                                                 base::Task<void> loop);

// Publishes the shutdown and waits for the loop at most `limit`; the
// handle is empty afterwards.
base::Task<void> stop_receive_loop(ReceiveLoopHandle& handle,
                                   std::chrono::milliseconds limit = kReceiveLoopStopWait);

}  // namespace quroui::channel
