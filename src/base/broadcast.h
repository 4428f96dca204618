// A broadcast channel: every value sent reaches every subscriber that was
// subscribed when it was sent, in one order shared by all subscribers.
//
// The channel holds the last `capacity` values in a ring. Two kinds of
// subscriber read from it:
//  - Lossy (the default) never holds a sender back. A lossy subscriber that
//    falls `capacity` values behind loses the oldest; its next receive
//    reports how many it missed (Lagged) and the one after goes on with the
//    oldest value still held.
//  - Lossless never loses a value. A value is only sent when every lossless
//    subscriber has fewer than `capacity` values unread; otherwise `send`
//    waits (back-pressure) and `try_send` refuses with Full, delivering it
//    to nobody, so nothing is ever lost without the sender knowing.
// One slot beyond `capacity` is kept for `try_send_reserved`: a value that
// must go out at once, from code that may not wait (the last event of an
// exchange, sent from a kill path), still reaches a lossless subscriber
// that is full, as long as it has not used that slot already.
// A send is all or nothing: a value is either in the ring for every
// subscriber, or for none of them.
// Each value is copied out for every subscriber but the last one to read
// it, which takes it by move; the ring then lets go of it. A channel with
// one subscriber never copies a value.
//
//   base::Broadcast<Event> events(256);
//   auto relay = events.subscribe(base::Delivery::Lossless);
//   auto monitor = events.subscribe();                  // lossy
//   co_await events.send(std::move(e));                 // waits while `relay` is full
//   auto got = co_await relay.recv();                   // Event, or Closed
//
// Every member of `Broadcast` may be called from any thread; a `Receiver` is
// used by one coroutine at a time. No lock is held across a suspension, and
// waiting coroutines resume on their own executors.
//
// A lossless subscriber must be read or dropped: a sender waits for it
// without limit, so a coroutine must never await `send` on a channel for
// which it is itself the only reader of a lossless subscription.
//
// Only the light coroutine header of Asio is pulled in here (through
// task.h); the waiting machinery lives in wakeup.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/task.h"
#include "base/wakeup.h"

namespace base {

// How a subscriber takes the values of a channel (see the file comment).
enum class Delivery { Lossy, Lossless };

// Why a receive returned no value.
struct RecvError {
  enum class Kind {
    Lagged,  // `missed` values were overwritten before this (lossy) receiver read them
    Closed,  // the channel is closed and every value held for this receiver was read,
             // or the receiver was closed, or the waiting coroutine was cancelled
  };
  Kind kind;
  std::uint64_t missed = 0;
};

// The outcome of a send.
enum class SendStatus {
  Sent,         // in the channel for every current subscriber
  NoReceivers,  // nobody is subscribed; nothing was sent
  Full,         // try_send only: a lossless subscriber has no room, or a waiting send
                // comes first; nothing was sent
  Closed,       // the channel is closed; nothing was sent
  Cancelled,    // send only: the sender was cancelled while waiting; nothing was sent
};

template <class T>
class Broadcast {
  struct State;
  struct Subscriber;

 public:
  // Wakes the `wait_ready` of one receiver, now or, when none is under way,
  // the next one, even with nothing to read: a coroutine that also watches
  // another source (the end of a task) lets that source wake its one wait
  // instead of racing two waits. It may be used from any thread and holds
  // the subscription weakly: waking a receiver that is gone does nothing.
  class Waker {
   public:
    Waker() = default;
    void wake() const {
      auto me = me_.lock();
      if (!me) return;
      me->woken.store(true, std::memory_order_release);
      me->wakeup.notify();
    }

   private:
    friend class Broadcast;
    explicit Waker(std::weak_ptr<Subscriber> me) : me_(std::move(me)) {}
    std::weak_ptr<Subscriber> me_;
  };

  // One subscription. Dropping or closing it unsubscribes; for a lossless
  // one that also releases the senders that were waiting for it to read.
  class Receiver {
   public:
    // A receiver of nothing: every receive reports Closed.
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept;
    ~Receiver() { close(); }

    // The next value, Lagged (lossy only), or Closed once the channel is
    // closed and drained. A cancelled wait reports Closed and takes nothing.
    // The receiver object may go away while the wait runs.
    Task<std::expected<T, RecvError>> recv() { return recv_on(state_, me_); }
    // The same without waiting; nullopt when nothing is pending.
    std::optional<std::expected<T, RecvError>> try_recv();
    // Waits, taking nothing, until a receive would not wait (a value, a lag
    // or Closed is there) or a Waker of this receiver was used; false when
    // the waiting coroutine was cancelled first. Unlike racing `recv`,
    // racing this against another wait never loses a value: the winner of
    // the race reads with try_recv after it.
    Task<bool> wait_ready() { return wait_ready_on(state_, me_); }
    // Whether a receive would answer at once (a value, a lag or Closed).
    bool ready() const;
    // A handle that makes this receiver's `wait_ready` return (see Waker).
    Waker waker() const { return Waker(me_); }
    // Unsubscribes now: what was unread is given up, a pending `recv`
    // returns Closed, and so does every later receive.
    void close();

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::shared_ptr<Subscriber> me)
        : state_(std::move(state)), me_(std::move(me)) {}
    static Task<std::expected<T, RecvError>> recv_on(std::shared_ptr<State> state,
                                                     std::shared_ptr<Subscriber> me);
    static Task<bool> wait_ready_on(std::shared_ptr<State> state,
                                    std::shared_ptr<Subscriber> me);

    std::shared_ptr<State> state_;
    std::shared_ptr<Subscriber> me_;
  };

  // A channel holding the last `capacity` (at least 1) values; this is also
  // how many values a lossless subscriber may leave unread before senders
  // wait.
  explicit Broadcast(std::size_t capacity);
  // Closes the channel (see `close`).
  ~Broadcast() { close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // A new subscriber of every value sent after this call.
  Receiver subscribe(Delivery delivery = Delivery::Lossy);
  // The number of live subscribers.
  std::size_t subscriber_count() const;
  std::size_t capacity() const { return state_->capacity; }

  // Sends without waiting. Full when a lossless subscriber has `capacity`
  // values unread or a waiting `send` is queued (a try never overtakes a
  // waiting send). `value` is moved from only when Sent; on any other
  // outcome the caller still holds it.
  SendStatus try_send(T&& value) { return state_->try_send(std::move(value), false); }
  SendStatus try_send(const T& value) { return state_->try_send(value, false); }

  // As try_send, but may also use the reserved slot: Full only when a
  // lossless subscriber has `capacity + 1` values unread. It does not queue
  // behind waiting sends, so it goes out ahead of them; they go out (after
  // the subscribers read) as they would have. Ordinary sends count the
  // reserved value among the unread ones, so the next of them waits until
  // the subscriber has read below `capacity` again.
  SendStatus try_send_reserved(T&& value) { return state_->try_send(std::move(value), true); }
  SendStatus try_send_reserved(const T& value) { return state_->try_send(value, true); }

  // Sends, waiting while a lossless subscriber has no room. Waiting sends go
  // out in the order they began to wait. A wait ends with Sent once there is
  // room, Closed when the channel closes first, NoReceivers when every
  // subscriber left, or Cancelled when the sending coroutine is cancelled
  // first; a cancelled send delivered nothing, and the sends queued behind
  // it move on. The channel object may go away while a send waits (it then
  // reports Closed).
  Task<SendStatus> send(T value) { return send_on(state_, std::move(value)); }

  // No further sends (they report Closed, waiting ones included);
  // subscribers still receive what the ring holds for them, then Closed.
  void close();

 private:
  static Task<SendStatus> send_on(std::shared_ptr<State> state, T value);

  std::shared_ptr<State> state_;
};

// ---- Implementation ----

template <class T>
struct Broadcast<T>::Subscriber {
  Subscriber(std::uint64_t start, Delivery kind)
      : next(start), lossless(kind == Delivery::Lossless) {}
  std::uint64_t next;     // sequence number of the next value to read; guarded by State::mu
  bool detached = false;  // closed by its receiver; guarded by State::mu
  const bool lossless;
  std::atomic<bool> woken{false};  // set by a Waker, taken by wait_ready
  Wakeup wakeup;
};

// The ring has one slot more than `capacity`, for the reserved send. Value
// n (counting from 0) lives in ring[n % (capacity + 1)] until value
// n + capacity + 1 overwrites it, which cannot happen while a lossless
// subscriber has not read n. Lossy subscribers are held to `capacity`: to
// them the oldest value is lost once `capacity` newer ones were sent, as if
// the extra slot did not exist.
template <class T>
struct Broadcast<T>::State {
  // A send waiting for room, queued in arrival order. Whoever makes room
  // (a lossless read, an unsubscribe, a cancelled send ahead, close) sends
  // it on the waiter's behalf under the lock, so the value goes out exactly
  // once or not at all, however the waiter's cancellation interleaves.
  struct PendingSend {
    explicit PendingSend(T v) : value(std::move(v)) {}
    T value;
    std::optional<SendStatus> outcome;  // set when it leaves the queue; guarded by mu
    Wakeup wakeup;
  };

  // A value of the ring and how many of the subscribers it was sent to
  // have not read it yet (nor left).
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;
  };

  explicit State(std::size_t cap) : capacity(cap), ring(cap + 1) {}

  const std::size_t capacity;
  mutable std::mutex mu;
  std::vector<Slot> ring;
  std::uint64_t next_seq = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::vector<Subscriber*> lossless;  // the lossless ones among `subscribers`
  std::deque<std::shared_ptr<PendingSend>> pending;

  // The rest runs under `mu`.

  std::uint64_t oldest_held() const { return next_seq > capacity ? next_seq - capacity : 0; }
  // The oldest value still in the ring, the reserved slot's included.
  std::uint64_t oldest_stored() const {
    return next_seq > ring.size() ? next_seq - ring.size() : 0;
  }
  Slot& slot(std::uint64_t seq) { return ring[seq % ring.size()]; }

  // `seq` will not be read by one of its subscribers (again); the last one
  // out lets go of the value.
  void release_unread(std::uint64_t seq) {
    Slot& s = slot(seq);
    if (s.unread > 0 && --s.unread == 0) s.value.reset();
  }
  // The same for every value from `first` up to `end` still in the ring.
  void release_unread(std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t seq = std::max(first, oldest_stored()); seq < end; ++seq) {
      release_unread(seq);
    }
  }

  // Whether every lossless subscriber can take one more value; a reserved
  // send may fill the extra slot.
  bool has_room(bool reserved = false) const {
    const std::size_t limit = reserved ? capacity + 1 : capacity;
    return std::all_of(lossless.begin(), lossless.end(),
                       [&](const Subscriber* s) { return next_seq - s->next < limit; });
  }

  // What a send that does not wait gets now, if anything but Sent.
  std::optional<SendStatus> refusal(bool reserved = false) const {
    if (closed) return SendStatus::Closed;
    if (subscribers.empty()) return SendStatus::NoReceivers;
    if (reserved) return has_room(true) ? std::nullopt : std::optional(SendStatus::Full);
    if (!pending.empty() || !has_room()) return SendStatus::Full;
    return std::nullopt;
  }

  template <class U>
  void publish(U&& value) {
    // Built first, so that a throwing copy leaves the ring as it was.
    T item(std::forward<U>(value));
    Slot& s = slot(next_seq);
    s.value = std::move(item);
    s.unread = subscribers.size();
    ++next_seq;
    for (const auto& s : subscribers) s->wakeup.notify();
  }

  template <class U>
  SendStatus try_send(U&& value, bool reserved) {
    std::lock_guard lock(mu);
    if (auto refused = refusal(reserved)) return *refused;
    publish(std::forward<U>(value));
    return SendStatus::Sent;
  }

  // Settles the waiting sends at the head of the queue that can be settled.
  void admit_pending() {
    while (!pending.empty()) {
      PendingSend& head = *pending.front();
      if (closed) {
        head.outcome = SendStatus::Closed;
      } else if (subscribers.empty()) {
        head.outcome = SendStatus::NoReceivers;
      } else if (has_room()) {
        publish(std::move(head.value));
        head.outcome = SendStatus::Sent;
      } else {
        return;
      }
      head.wakeup.notify();
      pending.pop_front();
    }
  }

  // The next value for `me`, a lag report, Closed, or nothing yet.
  // Whether take(me) would answer something now.
  bool readable(const Subscriber& me) const { return me.detached || me.next < next_seq || closed; }

  std::optional<std::expected<T, RecvError>> take(Subscriber& me) {
    if (me.detached) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    if (me.next < next_seq) {
      // A lossless subscriber is never overwritten; it may hold the extra
      // slot's value, one more than a lossy one can.
      const std::uint64_t oldest = oldest_held();
      if (!me.lossless && me.next < oldest) {
        const std::uint64_t missed = oldest - me.next;
        // The reserved slot may still hold a value this one skips.
        release_unread(me.next, oldest);
        me.next = oldest;
        return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
      }
      Slot& s = slot(me.next);
      // The last reader takes the value; the copy of an earlier one comes
      // first, so that a throwing copy takes nothing.
      T value = s.unread > 1 ? T(*s.value) : T(std::move(*s.value));
      release_unread(me.next);
      ++me.next;
      if (me.lossless && !pending.empty()) admit_pending();
      return value;
    }
    if (closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    return std::nullopt;
  }

  void remove(Subscriber& me) {
    if (me.detached) return;
    release_unread(me.next, next_seq);
    me.next = next_seq;
    me.detached = true;
    std::erase_if(subscribers, [&](const auto& s) { return s.get() == &me; });
    std::erase(lossless, &me);
    admit_pending();
  }
};

template <class T>
Broadcast<T>::Broadcast(std::size_t capacity)
    : state_(std::make_shared<State>(std::max<std::size_t>(capacity, 1))) {}

template <class T>
typename Broadcast<T>::Receiver Broadcast<T>::subscribe(Delivery delivery) {
  std::lock_guard lock(state_->mu);
  auto me = std::make_shared<Subscriber>(state_->next_seq, delivery);
  state_->subscribers.push_back(me);
  if (me->lossless) state_->lossless.push_back(me.get());
  return Receiver(state_, std::move(me));
}

template <class T>
std::size_t Broadcast<T>::subscriber_count() const {
  std::lock_guard lock(state_->mu);
  return state_->subscribers.size();
}

template <class T>
void Broadcast<T>::close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  for (const auto& s : state_->subscribers) s->wakeup.notify();
  state_->admit_pending();
}

template <class T>
Task<SendStatus> Broadcast<T>::send_on(std::shared_ptr<State> state, T value) {
  std::shared_ptr<typename State::PendingSend> me;
  {
    std::lock_guard lock(state->mu);
    const auto refused = state->refusal();
    if (!refused) {
      state->publish(std::move(value));
      co_return SendStatus::Sent;
    }
    if (*refused != SendStatus::Full) co_return *refused;
    me = std::make_shared<typename State::PendingSend>(std::move(value));
    state->pending.push_back(me);
  }
  for (;;) {
    const bool woken = co_await me->wakeup.wait();
    std::lock_guard lock(state->mu);
    if (me->outcome) co_return *me->outcome;
    if (!woken) {
      std::erase(state->pending, me);
      state->admit_pending();  // the sends queued behind this one may fit now
      co_return SendStatus::Cancelled;
    }
  }
}

template <class T>
typename Broadcast<T>::Receiver& Broadcast<T>::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    me_ = std::move(other.me_);
  }
  return *this;
}

template <class T>
std::optional<std::expected<T, RecvError>> Broadcast<T>::Receiver::try_recv() {
  if (!state_) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  std::lock_guard lock(state_->mu);
  return state_->take(*me_);
}

template <class T>
bool Broadcast<T>::Receiver::ready() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->readable(*me_);
}

template <class T>
void Broadcast<T>::Receiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->remove(*me_);
  }
  me_->wakeup.notify();  // a recv waiting on another thread sees `detached`
  state_.reset();
  me_.reset();
}

template <class T>
Task<std::expected<T, RecvError>> Broadcast<T>::Receiver::recv_on(std::shared_ptr<State> state,
                                                                  std::shared_ptr<Subscriber> me) {
  if (!state) co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (auto r = state->take(*me)) co_return std::move(*r);
    }
    if (!co_await me->wakeup.wait())
      co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  }
}

template <class T>
Task<bool> Broadcast<T>::Receiver::wait_ready_on(std::shared_ptr<State> state,
                                                 std::shared_ptr<Subscriber> me) {
  if (!state) co_return true;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->readable(*me)) co_return true;
    }
    if (me->woken.exchange(false, std::memory_order_acquire)) co_return true;
    if (!co_await me->wakeup.wait()) co_return false;
  }
}

}  // namespace base
