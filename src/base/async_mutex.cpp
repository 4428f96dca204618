#include "base/async_mutex.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>

#include "base/wakeup.h"

namespace base {

namespace asio = boost::asio;

// A queued `lock`. `granted` is set under State::mu by the release that
// hands the lock over; until then the waiter may still leave the queue.
struct AsyncMutex::Waiter {
  Wakeup wakeup;
  bool granted = false;
};

struct AsyncMutex::State {
  std::mutex mu;
  // Held by a guard, or handed to a waiter that has not resumed yet.
  bool locked = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_unique<State>()) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(this);
}

void AsyncMutex::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(state_->mu);
    if (state_->waiters.empty()) {
      state_->locked = false;
      return;
    }
    // The lock stays taken: it passes straight to the oldest waiter.
    next = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    next->granted = true;
  }
  next->wakeup.notify();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(state_->mu);
    if (cs.cancelled() == asio::cancellation_type::none && !state_->locked) {
      state_->locked = true;
      co_return Guard(this);
    }
    // `locked` is false only when nobody waits, so a free lock is never
    // taken past the queue.
    if (cs.cancelled() == asio::cancellation_type::none) state_->waiters.push_back(waiter);
  }
  for (;;) {
    const bool woken =
        cs.cancelled() == asio::cancellation_type::none && co_await waiter->wakeup.wait();
    const bool cancelled = !woken || cs.cancelled() != asio::cancellation_type::none;
    bool granted;
    {
      std::lock_guard lock(state_->mu);
      granted = waiter->granted;
      if (!granted && cancelled) std::erase(state_->waiters, waiter);
    }
    if (granted && !cancelled) co_return Guard(this);
    if (cancelled) {
      // Handed over just as the waiter was cancelled: pass it on.
      if (granted) release();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace base
