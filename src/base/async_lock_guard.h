// The ownership handle of the coroutine locks of base (AsyncMutex,
// AsyncSharedMutex): owns one hold of `Lock` and gives it back through
// `Release` exactly once, on `unlock` or on destruction. Move-only; an
// empty (default or moved-from) guard owns nothing. Only the lock makes
// guards that own something.
#pragma once

#include <utility>

namespace base {

template <class Lock, void (Lock::*Release)()>
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  AsyncLockGuard(AsyncLockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~AsyncLockGuard() { unlock(); }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

  bool owns_lock() const { return lock_ != nullptr; }
  // Gives the hold back now (to the lock's waiters, if any).
  void unlock() {
    if (auto* l = std::exchange(lock_, nullptr)) (l->*Release)();
  }

 private:
  friend Lock;
  explicit AsyncLockGuard(Lock* l) : lock_(l) {}
  Lock* lock_ = nullptr;
};

}  // namespace base
