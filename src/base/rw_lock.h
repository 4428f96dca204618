// Read-write locks for coroutines: held across suspensions, waited for
// without blocking a thread.
//
// `AsyncSharedMutex` is the bare lock; `AsyncRwLock<T>` owns a value that
// is reached only through its guards (shared and const for readers,
// exclusive and mutable for a writer), so the value cannot be touched
// without the lock:
//
//   base::AsyncRwLock<SessionState> state;
//   {
//     auto r = co_await state.read();              // many readers at once
//     if (r->session_id != expected) ...
//   }                                              // released here
//   auto w = co_await state.write();               // alone
//   w->mode = next;
//
// Fair: requests are served in the order they began to wait. A waiting
// writer holds back every later reader, so a stream of readers cannot
// starve it; the readers queued together before or after it enter together.
// Cancel-safe: a waiter whose coroutine is cancelled leaves the queue,
// holds nothing, and releases those it was holding back; a lock handed to a
// waiter cancelled before it could resume is passed on. Waiters resume on
// their own executors. Every member may be called from any thread.
//
// The lock must outlive every guard and every pending request.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/async_lock_guard.h"
#include "base/task.h"

namespace base {

class AsyncSharedMutex {
  void release_shared();
  void release_exclusive();

 public:
  // Shared (read) and exclusive (write) ownership; released on destruction
  // to the waiters at the head of the queue. An empty (default or
  // moved-from) guard owns nothing.
  using ReadGuard = AsyncLockGuard<AsyncSharedMutex, &AsyncSharedMutex::release_shared>;
  using WriteGuard = AsyncLockGuard<AsyncSharedMutex, &AsyncSharedMutex::release_exclusive>;

  AsyncSharedMutex();
  ~AsyncSharedMutex();
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  // Waits for shared (read) or exclusive (write) ownership. When the
  // awaiting coroutine is cancelled first, throws
  // boost::system::system_error with asio::error::operation_aborted (as
  // AsyncMutex::lock does) and holds nothing.
  Task<ReadGuard> lock_shared();
  Task<WriteGuard> lock();

  // Ownership when it can be had now without overtaking a waiter; nothing
  // otherwise.
  std::optional<ReadGuard> try_lock_shared();
  std::optional<WriteGuard> try_lock();

 private:
  enum class Mode { Shared, Exclusive };
  struct State;
  struct Waiter;
  bool try_acquire(Mode mode);
  Task<void> acquire(Mode mode);

  std::unique_ptr<State> state_;
};

template <class T>
class AsyncRwLock {
  // A hold of the lock and the value it reaches.
  template <class Hold, class V>
  class Access {
   public:
    Access() = default;
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }
    bool owns_lock() const { return hold_.owns_lock(); }
    void unlock() {
      hold_.unlock();
      value_ = nullptr;
    }

   private:
    friend class AsyncRwLock;
    Access(Hold hold, V* value) : hold_(std::move(hold)), value_(value) {}
    Hold hold_;
    V* value_ = nullptr;
  };

 public:
  // Shared access to the value, and exclusive access.
  using ReadGuard = Access<AsyncSharedMutex::ReadGuard, const T>;
  using WriteGuard = Access<AsyncSharedMutex::WriteGuard, T>;

  // The value is built in place from `args`.
  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // As AsyncSharedMutex::lock_shared and lock (cancellation throws).
  Task<ReadGuard> read() {
    // Named first: GCC 12 may destroy a temporary owning resources twice
    // inside a co_await expression.
    auto g = co_await mutex_.lock_shared();
    co_return ReadGuard(std::move(g), &value_);
  }
  Task<WriteGuard> write() {
    auto g = co_await mutex_.lock();
    co_return WriteGuard(std::move(g), &value_);
  }

  std::optional<ReadGuard> try_read() {
    auto g = mutex_.try_lock_shared();
    if (!g) return std::nullopt;
    return ReadGuard(std::move(*g), &value_);
  }
  std::optional<WriteGuard> try_write() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return WriteGuard(std::move(*g), &value_);
  }

 private:
  AsyncSharedMutex mutex_;
  T value_;
};

}  // namespace base
