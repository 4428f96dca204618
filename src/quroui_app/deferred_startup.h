// The start-up stages that no first answer needs (extension discovery and
// the like) run here, after the server answers: each is spawned on the
// server's executor and ends on its own, and what needs one waits for that
// one alone (through the lock or gate the stage holds while it runs, never
// through this record). The shutdown joins them before the services they
// use go, so that a quit during one leaves nothing half-done behind it.
//
//   services.deferred_startup->spawn(executor, "extension discovery", scan());
//   ...
//   bool ended = co_await services.deferred_startup->join(limit);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/watch.h"

namespace quroui::app {

class DeferredStartup {
 public:
  // Runs `work` as the stage `name`, detached on `executor`; its end goes on
  // the start-up timeline ("<name> done"). An exception out of it is
  // logged and ends that stage alone.
  void spawn(const boost::asio::any_io_executor& executor, std::string name, base::Task<void> work);

  // Waits until every stage spawned so far has ended, at most `limit`;
  // false when one still runs then.
  base::Task<bool> join(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::vector<base::Watch<bool>> ended_;
};

}  // namespace quroui::app
