// A channel for exactly one value: one sender hands a value over once, one
// receiver waits for it.
//
//   auto [tx, rx] = base::oneshot<Decision>();
//   router.submit(std::move(tx));                  // answers once, or drops tx
//   auto decision = co_await rx.recv();            // Decision, or Closed
//
// The receiver learns either the value or that the sender went away without
// sending (Closed). The sender learns whether the receiver was still there
// to take it (otherwise the value is handed back).
//
// Cancel-safe: a receive whose coroutine is cancelled reports Cancelled and
// takes nothing; a value sent later is still there for the next receive.
//
// Both ends may be used from any thread and may go away while the other
// waits; the receiver is awaited by one coroutine at a time. For a bare
// signal, send an empty value (std::monostate).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/task.h"
#include "base/wakeup.h"

namespace base {

// Why a receive gave no value.
enum class OneshotRecvError {
  Empty,      // try_recv only: nothing yet, and the sender may still send
  Closed,     // the sender went away without sending, or the value was already taken
  Cancelled,  // recv only: the waiting coroutine was cancelled; nothing was taken
};

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
struct OneshotEnds {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

// A new channel: its sender and its receiver.
template <class T>
OneshotEnds<T> oneshot();

namespace oneshot_detail {

template <class T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;    // sent, or gone unsent
  bool receiver_gone = false;  // closed or dropped
  std::function<void()> on_ready;
  Wakeup wakeup;
};

}  // namespace oneshot_detail

// The sending end; move-only. Dropping it unsent tells the receiver Closed.
template <class T>
class OneshotSender {
  using State = oneshot_detail::State<T>;

 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      give_up();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { give_up(); }

  // Hands `value` to the receiver; success when the receiver was still
  // there, else `value` back (the receiver is gone, or this sender was used
  // or is empty). Either way the sender is spent.
  std::expected<void, T> send(T value);

  // Whether sending is pointless: the receiver is gone or this sender is
  // spent.
  bool is_closed() const;

 private:
  friend OneshotEnds<T> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void give_up();

  std::shared_ptr<State> state_;
};

// The receiving end; move-only. Dropping it makes later sends fail.
template <class T>
class OneshotReceiver {
  using State = oneshot_detail::State<T>;

 public:
  // A receiver whose sender is already gone.
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value, waiting for it; Closed when the sender went away unsent (or
  // the value was taken before); Cancelled when the waiting coroutine is
  // cancelled first. The receiver object may go away while the wait runs.
  Task<std::expected<T, OneshotRecvError>> recv() { return recv_on(state_); }

  // The value when it has been sent; Empty or Closed otherwise.
  std::expected<T, OneshotRecvError> try_recv();

  // Waits, taking nothing, until try_recv would not answer Empty; false
  // when the waiting coroutine was cancelled first. Safe to race against
  // another wait: nothing is lost when the other one wins.
  Task<bool> wait_ready() { return wait_ready_on(state_); }

  // Calls `callback` once, when try_recv stops answering Empty (the value
  // was sent, or the sender went away): at once, on this thread, when that
  // is already so, else on the sender's thread, outside any lock. Closing
  // or dropping the receiver first cancels the call; a callback set before
  // is replaced. The callback must not rely on the receiver still being
  // there (a close may run while it is being called).
  void on_ready(std::function<void()> callback);

  // Makes every later send fail; a value sent before stays readable.
  void close();

 private:
  friend OneshotEnds<T> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static Task<std::expected<T, OneshotRecvError>> recv_on(std::shared_ptr<State> state);
  static Task<bool> wait_ready_on(std::shared_ptr<State> state);
  // Under State::mu.
  static std::expected<T, OneshotRecvError> take(State& state);

  std::shared_ptr<State> state_;
};

// ---- Implementation ----

template <class T>
OneshotEnds<T> oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return OneshotEnds<T>{OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

template <class T>
std::expected<void, T> OneshotSender<T>::send(T value) {
  auto state = std::move(state_);
  if (!state) return std::unexpected(std::move(value));
  std::function<void()> ready;
  {
    std::lock_guard lock(state->mu);
    state->sender_done = true;
    if (state->receiver_gone) return std::unexpected(std::move(value));
    state->value.emplace(std::move(value));
    ready = std::exchange(state->on_ready, nullptr);
  }
  state->wakeup.notify();
  if (ready) ready();
  return {};
}

template <class T>
bool OneshotSender<T>::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->receiver_gone;
}

template <class T>
void OneshotSender<T>::give_up() {
  auto state = std::move(state_);
  if (!state) return;
  std::function<void()> ready;
  {
    std::lock_guard lock(state->mu);
    state->sender_done = true;
    ready = std::exchange(state->on_ready, nullptr);
  }
  state->wakeup.notify();
  if (ready) ready();
}

template <class T>
std::expected<T, OneshotRecvError> OneshotReceiver<T>::take(State& state) {
  if (state.value) {
    T value = std::move(*state.value);
    state.value.reset();
    return value;
  }
  return std::unexpected(state.sender_done ? OneshotRecvError::Closed : OneshotRecvError::Empty);
}

template <class T>
std::expected<T, OneshotRecvError> OneshotReceiver<T>::try_recv() {
  if (!state_) return std::unexpected(OneshotRecvError::Closed);
  std::lock_guard lock(state_->mu);
  return take(*state_);
}

template <class T>
Task<std::expected<T, OneshotRecvError>> OneshotReceiver<T>::recv_on(std::shared_ptr<State> state) {
  if (!state) co_return std::unexpected(OneshotRecvError::Closed);
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      auto got = take(*state);
      if (got || got.error() == OneshotRecvError::Closed) co_return got;
    }
    if (!co_await state->wakeup.wait()) co_return std::unexpected(OneshotRecvError::Cancelled);
  }
}

template <class T>
void OneshotReceiver<T>::on_ready(std::function<void()> callback) {
  if (state_) {
    std::lock_guard lock(state_->mu);
    if (!state_->sender_done && !state_->receiver_gone) {
      state_->on_ready = std::move(callback);
      return;
    }
    if (state_->receiver_gone) return;
  }
  callback();
}

template <class T>
void OneshotReceiver<T>::close() {
  if (!state_) return;
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
  dropped = std::move(state_->on_ready);
}

template <class T>
Task<bool> OneshotReceiver<T>::wait_ready_on(std::shared_ptr<State> state) {
  if (!state) co_return true;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->value || state->sender_done) co_return true;
    }
    if (!co_await state->wakeup.wait()) co_return false;
  }
}

}  // namespace base
