// The start-up preparation of the managed runtime as the serve command runs
// it: over the runtime-preparation service and the application's event bus,
// detached from serving, and abandoned at shutdown so that a hanging npm or
// download child cannot hold the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "base/task.h"
#include "quroui_app/commands/background_prepare.h"
#include "quroui_realtime/broadcaster.h"

namespace pellixcore::commands {

// IRuntimePreparation over the runtime-preparation service publishing on
// `broadcaster`. A failure reads as the service error's display text
// ("Bad request: <the runtime's message>").
std::shared_ptr<IRuntimePreparation> runtime_prepare_service(
    std::shared_ptr<quroui::realtime::EventBroadcaster> broadcaster);

// A running prepare_managed_runtime. Dropping the handle neither waits for
// nor stops the preparation.
class ManagedRuntimePreparation {
 public:
  // Starts prepare_managed_runtime over `preparation` on a strand of
  // `executor` and returns at once.
  static ManagedRuntimePreparation start(const boost::asio::any_io_executor& executor,
                                         std::shared_ptr<IRuntimePreparation> preparation);

  // Abandons the preparation without waiting: the step in progress is
  // cancelled at its current wait (a child process it runs is killed with
  // its process group) and no later step runs. An abandoned preparation
  // writes neither its "completed" nor its "failed" line. Safe from any
  // thread, any number of times; no effect once the preparation has ended.
  void cancel();

  // Waits, at most `limit`, for the preparation to have ended (completed,
  // failed, or unwound after `cancel`); false when it still runs. The
  // server waits here at shutdown so that nothing of the preparation (a
  // download, an extraction on the blocking pool) outlives the services.
  base::Task<bool> join(std::chrono::milliseconds limit);

  struct State;

 private:
  explicit ManagedRuntimePreparation(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pellixcore::commands
