// A wake-up signal for one waiting coroutine, raised from any thread.
//
// `notify` never blocks and never loses a signal: a notify that comes while
// nobody waits makes the next `wait` return at once. Several notifies before
// a wait collapse into one, so waiters re-check their condition in a loop:
//
//   for (;;) {
//     if (auto item = try_take()) co_return item;
//     co_await wakeup.wait();
//   }
//
// At most one coroutine waits at a time. A wait honours the cancellation of
// the awaiting coroutine: it then returns early, with false. A wait whose
// coroutine's execution context shuts down (an io_context destroyed) goes
// with that context, as the context's own pending operations do: the
// coroutine is destroyed without resuming, and a later notify wakes nobody.
#pragma once

#include <memory>

#include "base/task.h"

namespace base {

class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify();
  // True when woken by `notify` (now or earlier), false when the awaiting
  // coroutine was cancelled before or during the wait.
  Task<bool> wait();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace base
