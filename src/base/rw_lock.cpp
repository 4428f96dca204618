#include "base/rw_lock.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <mutex>

#include "base/wakeup.h"

namespace base {

namespace asio = boost::asio;

// A queued request. `granted` is set under State::mu by whoever hands the
// lock over; until then the waiter may still leave the queue.
struct AsyncSharedMutex::Waiter {
  explicit Waiter(Mode m) : mode(m) {}
  const Mode mode;
  bool granted = false;
  Wakeup wakeup;
};

struct AsyncSharedMutex::State {
  std::mutex mu;
  // Holders, counting those handed the lock that have not resumed yet.
  std::size_t readers = 0;
  bool writer = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Under `mu`.
  bool free_for(Mode mode) const {
    return mode == Mode::Shared ? !writer : !writer && readers == 0;
  }

  void take(Mode mode) {
    if (mode == Mode::Shared) {
      ++readers;
    } else {
      writer = true;
    }
  }

  // Under `mu`: hands the lock to the waiters at the head of the queue that
  // can have it now, strictly in order: a run of readers together, or one
  // writer. Nobody behind a waiter that must still wait is let in.
  void grant_waiting() {
    while (!waiters.empty() && free_for(waiters.front()->mode)) {
      auto next = std::move(waiters.front());
      waiters.pop_front();
      take(next->mode);
      next->granted = true;
      next->wakeup.notify();
    }
  }
};

AsyncSharedMutex::AsyncSharedMutex() : state_(std::make_unique<State>()) {}
AsyncSharedMutex::~AsyncSharedMutex() = default;

bool AsyncSharedMutex::try_acquire(Mode mode) {
  // With anyone waiting, the lock is not free for a newcomer: that is what
  // keeps a waiting writer from being overtaken by later readers.
  if (!state_->waiters.empty() || !state_->free_for(mode)) return false;
  state_->take(mode);
  return true;
}

std::optional<AsyncSharedMutex::ReadGuard> AsyncSharedMutex::try_lock_shared() {
  std::lock_guard lock(state_->mu);
  if (!try_acquire(Mode::Shared)) return std::nullopt;
  return ReadGuard(this);
}

std::optional<AsyncSharedMutex::WriteGuard> AsyncSharedMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  if (!try_acquire(Mode::Exclusive)) return std::nullopt;
  return WriteGuard(this);
}

void AsyncSharedMutex::release_shared() {
  std::lock_guard lock(state_->mu);
  --state_->readers;
  state_->grant_waiting();
}

void AsyncSharedMutex::release_exclusive() {
  std::lock_guard lock(state_->mu);
  state_->writer = false;
  state_->grant_waiting();
}

Task<void> AsyncSharedMutex::acquire(Mode mode) {
  auto cs = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [&cs] { return cs.cancelled() != asio::cancellation_type::none; };
  if (cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  auto waiter = std::make_shared<Waiter>(mode);
  {
    std::lock_guard lock(state_->mu);
    if (try_acquire(mode)) co_return;
    state_->waiters.push_back(waiter);
  }
  for (;;) {
    const bool woken = co_await waiter->wakeup.wait();
    const bool gave_up = !woken || cancelled();
    bool granted;
    {
      std::lock_guard lock(state_->mu);
      granted = waiter->granted;
      if (!granted && gave_up) {
        std::erase(state_->waiters, waiter);
        // A writer leaving may let the readers queued behind it in.
        state_->grant_waiting();
      }
    }
    if (granted && !gave_up) co_return;
    if (gave_up) {
      // Handed over just as the waiter was cancelled: pass it on.
      if (granted) {
        if (mode == Mode::Shared) {
          release_shared();
        } else {
          release_exclusive();
        }
      }
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

Task<AsyncSharedMutex::ReadGuard> AsyncSharedMutex::lock_shared() {
  co_await acquire(Mode::Shared);
  co_return ReadGuard(this);
}

Task<AsyncSharedMutex::WriteGuard> AsyncSharedMutex::lock() {
  co_await acquire(Mode::Exclusive);
  co_return WriteGuard(this);
}

}  // namespace base
