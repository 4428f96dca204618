// A value published once and awaited by any number of coroutines: the exit
// status of a child, the outcome of a start-up step.
//
//   auto [publisher, watch] = base::make_watch<ExitStatus>();
//   // the one writer, typically a task that owns `publisher`:
//   publisher.publish(status);
//   // any number of readers, on any executors:
//   std::optional<ExitStatus> s = co_await watch.wait();
//
// A watch settles exactly once: when the value is published, or when the
// publisher goes away without publishing (then every wait gives nothing).
// Waits that begin after it settled return at once. Copies of a `Watch`
// share the one value; each `wait` is independent of the others, so several
// coroutines may wait at the same time.
//
// Cancel-safe: a waiting coroutine that is cancelled before the watch
// settles leaves the waiters and throws boost::system::system_error with
// asio::error::operation_aborted (as every Asio operation does). No lock is
// held across a suspension; waiters resume on their own executors through
// `base::Wakeup`. Every member may be called from any thread.
#pragma once

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/task.h"
#include "base/wakeup.h"

namespace base {

namespace watch_detail {

template <class T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool settled = false;
  std::vector<std::shared_ptr<Wakeup>> waiters;

  // Under `mu`. Wakeup::notify only posts, so no waiter runs inside the lock.
  void settle() {
    settled = true;
    for (const auto& w : waiters) w->notify();
    waiters.clear();
  }
};

}  // namespace watch_detail

template <class T>
class Watch;
template <class T>
class WatchPublisher;
template <class T>
std::pair<WatchPublisher<T>, Watch<T>> make_watch();

// The reading end. Cheap to copy; copies share the value.
template <class T>
class Watch {
  static_assert(std::copy_constructible<T>, "every waiter gets its own copy of the value");

 public:
  // The value if it has been published; nothing while it has not, and
  // nothing when the publisher went away without publishing.
  std::optional<T> get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // Whether the watch has settled (published, or its publisher is gone).
  bool settled() const {
    std::lock_guard lock(state_->mu);
    return state_->settled;
  }

  // Waits until the watch settles and gives the published value, or nothing
  // when the publisher went away without publishing. At once when settled.
  Task<std::optional<T>> wait() const { return wait_on(state_); }

 private:
  friend std::pair<WatchPublisher<T>, Watch<T>> make_watch<T>();
  using State = watch_detail::State<T>;
  explicit Watch(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static Task<std::optional<T>> wait_on(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// The writing end. Move-only; dropping it unpublished settles the watch
// with nothing.
template <class T>
class WatchPublisher {
 public:
  WatchPublisher(WatchPublisher&&) noexcept = default;
  WatchPublisher& operator=(WatchPublisher&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchPublisher(const WatchPublisher&) = delete;
  WatchPublisher& operator=(const WatchPublisher&) = delete;
  ~WatchPublisher() { close(); }

  // Publishes `value` and wakes every waiter. Only the first publication
  // counts: a later one (or one through a moved-from publisher) changes
  // nothing and answers false.
  bool publish(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (state_->settled) return false;
    state_->value.emplace(std::move(value));
    state_->settle();
    return true;
  }

 private:
  friend std::pair<WatchPublisher<T>, Watch<T>> make_watch<T>();
  using State = watch_detail::State<T>;
  explicit WatchPublisher(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    if (!state_->settled) state_->settle();
  }

  std::shared_ptr<State> state_;
};

// A new, unsettled watch and its one publisher.
template <class T>
std::pair<WatchPublisher<T>, Watch<T>> make_watch() {
  auto state = std::make_shared<watch_detail::State<T>>();
  return {WatchPublisher<T>(state), Watch<T>(state)};
}

// ---- Implementation ----

template <class T>
Task<std::optional<T>> Watch<T>::wait_on(std::shared_ptr<State> state) {
  auto me = std::make_shared<Wakeup>();
  {
    std::lock_guard lock(state->mu);
    if (state->settled) co_return state->value;
    state->waiters.push_back(me);
  }
  for (;;) {
    const bool woken = co_await me->wait();
    std::lock_guard lock(state->mu);
    if (state->settled) co_return state->value;
    if (!woken) {
      std::erase(state->waiters, me);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

}  // namespace base
