// A bounded queue for coroutines: many senders, one receiver.
//
//   auto [tx, rx] = base::bounded_queue<Request>(32);
//   co_await tx.send(std::move(request));          // waits while 32 are unread
//   while (auto request = co_await rx.recv()) ...  // nullopt: closed and drained
//
// The queue holds at most `capacity` values. A `send` that finds it full
// waits; waiting sends go in in the order they began to wait, and a
// `try_send` never overtakes one. The receiver takes values in the order
// they went in.
//
// Closing: the receiver sees the end (recv gives nullopt) once every
// `QueueSender` is gone and every value sent, waiting sends included, has
// been read. The senders see the end (Closed, with their value handed back)
// once the receiver is closed or gone. Either end may go away while the
// other waits.
//
// Cancel-safe: a send whose coroutine is cancelled while it waits reports
// Cancelled and hands its value back, unless the receiver had already let it
// in (it then reports success, and the value will be read); a cancelled
// receive reports nullopt and takes nothing.
//
// Every member may be called from any thread; the receiver is used by one
// coroutine at a time. No lock is held across a suspension, and waiting
// coroutines resume on their own executors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/task.h"
#include "base/wakeup.h"

namespace base {

// A value that was not sent, handed back with the reason.
template <class T>
struct QueueSendError {
  enum class Kind {
    Full,       // try_send only: no room, or a waiting send comes first
    Closed,     // the receiver is closed or gone
    Cancelled,  // send only: the sending coroutine was cancelled while it waited
  };
  Kind kind;
  T value;
};

// Why try_recv gave no value.
enum class QueueRecvError {
  Empty,   // nothing yet; a sender may still send
  Closed,  // nothing left and nothing more can come
};

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

template <class T>
struct QueueEnds {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;
};

// A new queue holding at most `capacity` (at least 1) unread values, with
// one sender (copy it for more) and its receiver.
template <class T>
QueueEnds<T> bounded_queue(std::size_t capacity);

namespace queue_detail {

template <class T>
struct State {
  // A send waiting for room. The receiver moves the value in on the
  // waiter's behalf under the lock, so it goes in exactly once or not at
  // all, however the waiter's cancellation interleaves.
  struct PendingSend {
    explicit PendingSend(T v) : value(std::move(v)) {}
    enum class Outcome { Waiting, Sent, Closed };
    T value;
    Outcome outcome = Outcome::Waiting;  // guarded by mu
    Wakeup wakeup;
  };

  explicit State(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  const std::size_t capacity;
  std::mutex mu;
  std::deque<T> items;
  std::deque<std::shared_ptr<PendingSend>> pending;
  std::size_t senders = 1;
  bool receiver_closed = false;
  Wakeup receiver_wakeup;

  // The rest runs under `mu`.

  bool finished() const { return senders == 0 && pending.empty(); }

  void admit_pending() {
    while (!pending.empty() && items.size() < capacity) {
      auto head = std::move(pending.front());
      pending.pop_front();
      items.push_back(std::move(head->value));
      head->outcome = PendingSend::Outcome::Sent;
      head->wakeup.notify();
    }
  }

  // Releases every waiting send with Closed (their values stay theirs).
  void close_for_senders() {
    receiver_closed = true;
    for (auto& p : pending) {
      p->outcome = PendingSend::Outcome::Closed;
      p->wakeup.notify();
    }
    pending.clear();
  }
};

}  // namespace queue_detail

// The sending end. Copies share the queue; the receiver sees the end once
// all of them are gone. A default-constructed sender belongs to no queue:
// every send reports Closed.
template <class T>
class QueueSender {
  using State = queue_detail::State<T>;

 public:
  using Result = std::expected<void, QueueSendError<T>>;

  QueueSender() = default;
  QueueSender(const QueueSender& other) : state_(other.state_) { add_sender(); }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Puts `value` in when there is room and no send waits; Full or Closed
  // (with the value handed back) otherwise.
  Result try_send(T value);

  // Puts `value` in, waiting while the queue is full (see the file comment
  // for the order, closing and cancellation). The sender object may go away
  // while the send waits.
  Task<Result> send(T value) { return send_on(state_, std::move(value)); }

  // Whether the receiver is closed or gone, so that sends cannot succeed.
  bool is_closed() const;

 private:
  friend QueueEnds<T> bounded_queue<T>(std::size_t);
  explicit QueueSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static Task<Result> send_on(std::shared_ptr<State> state, T value);
  void add_sender();
  void release();

  std::shared_ptr<State> state_;
};

// The receiving end; move-only. Dropping it closes the queue for the
// senders and discards what was unread.
template <class T>
class QueueReceiver {
  using State = queue_detail::State<T>;

 public:
  // A receiver of nothing: every receive reports the end.
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      discard();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { discard(); }

  // The oldest value, waiting for one; nullopt once the queue has ended
  // (every sender gone and everything read, or closed and drained) or when
  // the waiting coroutine is cancelled (nothing is taken then). The
  // receiver object may go away while the wait runs.
  Task<std::optional<T>> recv() { return recv_on(state_); }

  // The oldest value without waiting; Empty or Closed otherwise.
  std::expected<T, QueueRecvError> try_recv();

  // Refuses every further send (waiting ones report Closed); values already
  // in the queue can still be read.
  void close();

 private:
  friend QueueEnds<T> bounded_queue<T>(std::size_t);
  explicit QueueReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static Task<std::optional<T>> recv_on(std::shared_ptr<State> state);
  void discard();

  std::shared_ptr<State> state_;
};

// ---- Implementation ----

template <class T>
QueueEnds<T> bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<queue_detail::State<T>>(capacity);
  return QueueEnds<T>{QueueSender<T>(state), QueueReceiver<T>(state)};
}

template <class T>
void QueueSender<T>::add_sender() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

template <class T>
void QueueSender<T>::release() {
  if (!state_) return;
  bool last;
  {
    std::lock_guard lock(state_->mu);
    last = --state_->senders == 0;
  }
  if (last) state_->receiver_wakeup.notify();
  state_.reset();
}

template <class T>
bool QueueSender<T>::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->receiver_closed;
}

template <class T>
auto QueueSender<T>::try_send(T value) -> Result {
  using Kind = typename QueueSendError<T>::Kind;
  if (!state_) return std::unexpected(QueueSendError<T>{Kind::Closed, std::move(value)});
  {
    std::lock_guard lock(state_->mu);
    if (state_->receiver_closed) {
      return std::unexpected(QueueSendError<T>{Kind::Closed, std::move(value)});
    }
    if (!state_->pending.empty() || state_->items.size() >= state_->capacity) {
      return std::unexpected(QueueSendError<T>{Kind::Full, std::move(value)});
    }
    state_->items.push_back(std::move(value));
  }
  state_->receiver_wakeup.notify();
  return {};
}

template <class T>
auto QueueSender<T>::send_on(std::shared_ptr<State> state, T value) -> Task<Result> {
  using Kind = typename QueueSendError<T>::Kind;
  using Outcome = typename State::PendingSend::Outcome;
  if (!state) co_return std::unexpected(QueueSendError<T>{Kind::Closed, std::move(value)});
  std::shared_ptr<typename State::PendingSend> me;
  {
    std::lock_guard lock(state->mu);
    if (state->receiver_closed) {
      co_return std::unexpected(QueueSendError<T>{Kind::Closed, std::move(value)});
    }
    if (state->pending.empty() && state->items.size() < state->capacity) {
      state->items.push_back(std::move(value));
      state->receiver_wakeup.notify();
      co_return Result{};
    }
    me = std::make_shared<typename State::PendingSend>(std::move(value));
    state->pending.push_back(me);
  }
  for (;;) {
    const bool woken = co_await me->wakeup.wait();
    std::lock_guard lock(state->mu);
    if (me->outcome == Outcome::Sent) co_return Result{};
    if (me->outcome == Outcome::Closed) {
      co_return std::unexpected(QueueSendError<T>{Kind::Closed, std::move(me->value)});
    }
    if (!woken) {
      // Still queued, hence the queue is full: leaving it makes no room for
      // the sends behind, but the receiver may now see the end.
      std::erase(state->pending, me);
      if (state->finished()) state->receiver_wakeup.notify();
      co_return std::unexpected(QueueSendError<T>{Kind::Cancelled, std::move(me->value)});
    }
  }
}

template <class T>
std::expected<T, QueueRecvError> QueueReceiver<T>::try_recv() {
  if (!state_) return std::unexpected(QueueRecvError::Closed);
  std::lock_guard lock(state_->mu);
  if (!state_->items.empty()) {
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    state_->admit_pending();
    return value;
  }
  if (state_->receiver_closed || state_->finished()) return std::unexpected(QueueRecvError::Closed);
  return std::unexpected(QueueRecvError::Empty);
}

template <class T>
Task<std::optional<T>> QueueReceiver<T>::recv_on(std::shared_ptr<State> state) {
  if (!state) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (!state->items.empty()) {
        std::optional<T> value(std::move(state->items.front()));
        state->items.pop_front();
        state->admit_pending();
        co_return value;
      }
      if (state->receiver_closed || state->finished()) co_return std::nullopt;
    }
    if (!co_await state->receiver_wakeup.wait()) co_return std::nullopt;
  }
}

template <class T>
void QueueReceiver<T>::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->close_for_senders();
}

template <class T>
void QueueReceiver<T>::discard() {
  if (!state_) return;
  std::deque<T> unread;
  {
    std::lock_guard lock(state_->mu);
    state_->close_for_senders();
    unread.swap(state_->items);
  }
  // The unread values are destroyed outside the lock: they may own other
  // channels' ends, whose destructors take locks of their own.
  unread.clear();
  state_->receiver_wakeup.notify();  // a recv waiting on another thread sees the end
  state_.reset();
}

}  // namespace base
