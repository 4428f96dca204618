// A mutex for coroutines: held across suspensions, waited for without
// blocking a thread.
//
//   base::AsyncMutex install_lock;
//   auto guard = co_await install_lock.lock();   // released when `guard` goes
//
// Fair: waiters acquire in the order they began to wait, and a release hands
// the lock straight to the oldest waiter, so a newcomer never overtakes the
// queue. Cancel-safe: a waiter whose coroutine is cancelled leaves the queue
// and never holds the lock, and a lock handed to a waiter that was cancelled
// before it could resume is passed on to the next one. Waiters resume on
// their own executors. Every member may be called from any thread.
//
// The mutex must outlive every guard and every pending `lock`.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/async_lock_guard.h"
#include "base/task.h"

namespace base {

class AsyncMutex {
  void release();

 public:
  // Ownership of the lock; releases it on destruction (to the oldest
  // waiter, if any). An empty (default or moved-from) guard owns nothing.
  using Guard = AsyncLockGuard<AsyncMutex, &AsyncMutex::release>;

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. When the awaiting coroutine is cancelled first,
  // throws boost::system::system_error with asio::error::operation_aborted
  // (as every Asio operation does) and holds nothing.
  Task<Guard> lock();

  // The lock when it is free and nobody waits; nothing otherwise.
  std::optional<Guard> try_lock();

 private:
  struct State;
  struct Waiter;

  std::unique_ptr<State> state_;
};

}  // namespace base
