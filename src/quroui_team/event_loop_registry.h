// The table of a live session's slot loops: at most one loop per slot, each
// on its own strand with a one-permit notifier, woken when work was
// reserved for the slot, aborted (by cancellation) when the slot leaves or
// the session stops.
//
//   EventLoopRegistry registry(executor);
//   registry.spawn("t1", "s1", [](EventLoopHandles h) -> base::Task<void> {
//     while (co_await h.wakeup->wait() && !h.shutdown->requested()) { ... }
//   });
//   registry.notify("s1");   // one permit, however many notifies
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/task.h"
#include "base/wakeup.h"
#include "quroui_team/ports.h"

namespace quroui::team {

// Set once when the session stops; loops read it after each wake.
class EventLoopShutdown {
 public:
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  void request() { requested_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> requested_{false};
};

struct EventLoopHandles {
  std::shared_ptr<base::Wakeup> wakeup;
  std::shared_ptr<const EventLoopShutdown> shutdown;
};

using EventLoopBody = std::function<base::Task<void>(EventLoopHandles)>;

class EventLoopRegistry {
 public:
  // Loops run on strands of `executor`.
  explicit EventLoopRegistry(boost::asio::any_io_executor executor);
  ~EventLoopRegistry();
  EventLoopRegistry(const EventLoopRegistry&) = delete;
  EventLoopRegistry& operator=(const EventLoopRegistry&) = delete;

  // True while the slot has a notifier.
  bool has(std::string_view slot_id) const;
  // Starts the slot's loop unless one is registered (then false, the debug
  // line "agent event loop registration ignored because slot is already
  // registered", the running loop untouched). The notifier is registered
  // before the loop starts, so a notify right after a true answer is kept.
  bool spawn(std::string_view team_id, std::string_view slot_id, EventLoopBody body);
  // Wakes the slot's loop, or leaves one permit for its next wait; nothing
  // for an unregistered slot.
  void notify(std::string_view slot_id);
  // Forgets the slot and aborts its loop. Unknown slots are ignored; the
  // slot can be spawned again.
  void remove(std::string_view slot_id);
  // Sets the shutdown flag, aborts every loop and forgets every slot.
  void shutdown();

 private:
  struct LoopEntry;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<EventLoopShutdown> shutdown_ = std::make_shared<EventLoopShutdown>();
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, std::shared_ptr<LoopEntry>, std::less<>> loops_;
};

// Whether a refused start is retried on a later wake: a skipped start whose
// text holds "already running" (another turn holds the conversation).
bool is_retryable_start_skip(const AgentTurnExecutionError& error);

}  // namespace quroui::team
