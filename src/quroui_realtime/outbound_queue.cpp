#include "quroui_realtime/outbound_queue.h"

#include <algorithm>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>

#include "base/record.h"
#include "base/wakeup.h"
#include "quroui_realtime/types.h"

namespace quroui::realtime {

namespace detail {

struct QueueState {
  QueueState(std::size_t cap, std::size_t bytes, OutboundItem notice)
      : capacity(cap), max_bytes(bytes), gap_notice(std::move(notice)) {}

  const std::size_t capacity;
  const std::size_t max_bytes;
  const OutboundItem gap_notice;
  std::mutex mu;
  struct Entry {
    OutboundItem item;
    Frame frame = Frame::Droppable;
  };
  std::deque<Entry> items;
  // The text held by `items`.
  std::size_t bytes = 0;
  // While a notice is owed, it goes out once the first `before_gap` items
  // of `items` have been taken; `dropped` counts the refusals of that gap.
  bool gap_open = false;
  std::size_t before_gap = 0;
  std::size_t dropped = 0;
  std::size_t dropped_in_last_gap = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
  base::Wakeup wakeup;
  // Flow control (OutboundWatch): raised and dropped once no more than
  // `room_level` items wait.
  std::shared_ptr<base::Wakeup> room_signal;
  std::size_t room_level = 0;
  bool exempt = false;
};

}  // namespace detail

namespace {

std::size_t item_bytes(const OutboundItem& item) { return item ? item->size() : 0; }

// Whether `item` fits within `capacity` items and `max_bytes`; with the
// state's lock held.
bool outbound_fits_locked(const detail::QueueState& s, const OutboundItem& item,
                          std::size_t capacity, std::size_t max_bytes) {
  if (s.items.size() >= capacity) return false;
  return s.items.empty() || item_bytes(item) <= max_bytes - std::min(s.bytes, max_bytes);
}

bool outbound_has_room_locked(const detail::QueueState& s, const OutboundItem& item) {
  return outbound_fits_locked(s, item, s.capacity, s.max_bytes);
}

// Moves the owed notice to after the first `at` items (a loss there), or
// opens the gap there; with the state's lock held. The notice always comes
// after every loss of its gap, so a client that reloads at the notice has
// missed nothing since.
void outbound_gap_at_locked(detail::QueueState& s, std::size_t at) {
  if (!s.gap_open) {
    s.gap_open = true;
    s.dropped = 0;
    s.before_gap = at;
  } else {
    s.before_gap = std::max(s.before_gap, at);
  }
}

// Pushes out the oldest droppable frame to make room for a kept one; false
// when there is none. With the state's lock held.
bool outbound_evict_droppable_locked(detail::QueueState& s) {
  const auto it = std::find_if(s.items.begin(), s.items.end(),
                               [](const auto& e) { return e.frame == Frame::Droppable; });
  if (it == s.items.end()) return false;
  const auto at = static_cast<std::size_t>(it - s.items.begin());
  s.bytes -= item_bytes(it->item);
  s.items.erase(it);
  // The items behind the lost one move up by one.
  if (s.gap_open && s.before_gap > at) --s.before_gap;
  outbound_gap_at_locked(s, at);
  ++s.dropped;
  return true;
}

// The next item in delivery order, the owed notice at its place; with the
// state's lock held.
std::optional<OutboundItem> outbound_take_locked(detail::QueueState& s) {
  if (s.gap_open && s.before_gap == 0) {
    s.gap_open = false;
    s.dropped_in_last_gap = s.dropped;
    s.dropped = 0;
    return s.gap_notice;
  }
  if (s.items.empty()) return std::nullopt;
  OutboundItem item = std::move(s.items.front().item);
  s.items.pop_front();
  s.bytes -= item_bytes(item);
  if (s.gap_open) --s.before_gap;
  return item;
}

// What a take owes the flow control once the queue is this short; with the
// state's lock held. The signal is raised after the lock is released.
std::shared_ptr<base::Wakeup> outbound_room_after_take_locked(detail::QueueState& s) {
  if (s.items.empty()) s.exempt = false;
  if (s.room_signal && s.items.size() <= s.room_level) return std::move(s.room_signal);
  return nullptr;
}

// The next item, if one waits; the flow control's signal is raised after
// the lock is released. `ended`: nothing waits and nothing more can come.
std::optional<OutboundItem> outbound_take(detail::QueueState& s, bool& ended) {
  std::optional<OutboundItem> item;
  std::shared_ptr<base::Wakeup> room;
  {
    std::lock_guard lock(s.mu);
    if (!s.receiver_alive) {
      ended = true;
      return std::nullopt;
    }
    item = outbound_take_locked(s);
    if (item) {
      room = outbound_room_after_take_locked(s);
    } else {
      ended = !s.sender_alive;
    }
  }
  if (room) room->notify();
  return item;
}

// Refuses further pushes and discards what waits; with the state's lock
// held. Answers the flow control's signal, to be raised after the lock is
// released: nothing is left to wait for.
std::shared_ptr<base::Wakeup> outbound_close_locked(detail::QueueState& s) {
  s.receiver_alive = false;
  s.items.clear();
  s.bytes = 0;
  s.gap_open = false;
  return std::move(s.room_signal);
}

// A loss after everything queued; with the state's lock held.
void outbound_open_gap_locked(detail::QueueState& s) { outbound_gap_at_locked(s, s.items.size()); }

}  // namespace

OutboundItem backpressure_notice() {
  static const OutboundItem notice = std::make_shared<const std::string>(
      base::write_json(RealtimeError(RealtimeError::Kind::Backpressure).into_event()));
  return notice;
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity,
                                                                OutboundItem gap_notice,
                                                                std::size_t max_bytes) {
  auto state = std::make_shared<detail::QueueState>(std::max<std::size_t>(capacity, 1), max_bytes,
                                                    std::move(gap_notice));
  return {OutboundSender(state), OutboundReceiver(state)};
}

OutboundSender& OutboundSender::operator=(OutboundSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

OutboundSender::~OutboundSender() { release(); }

void OutboundSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->sender_alive = false;
  }
  state_->wakeup.notify();
  state_.reset();
}

PushResult OutboundSender::try_push(OutboundItem item, std::size_t* queued, Frame frame) const {
  if (!state_) return PushResult::Closed;
  {
    std::lock_guard lock(state_->mu);
    detail::QueueState& s = *state_;
    if (!s.receiver_alive) return PushResult::Closed;
    bool fits = true;
    if (frame == Frame::Kept) {
      while (!outbound_has_room_locked(s, item) && outbound_evict_droppable_locked(s)) {
      }
      const std::size_t most_bytes =
          s.max_bytes > std::numeric_limits<std::size_t>::max() / 2 ? s.max_bytes : s.max_bytes * 2;
      fits = outbound_fits_locked(s, item, s.capacity * kKeptOverCapacity, most_bytes);
    } else {
      fits = outbound_has_room_locked(s, item);
    }
    if (!fits) {
      // A full queue has items to take, so its receiver is not waiting and
      // needs no wake-up.
      const bool joins_open_gap = s.gap_open;
      outbound_open_gap_locked(s);
      ++s.dropped;
      return joins_open_gap ? PushResult::FullInOpenGap : PushResult::Full;
    }
    state_->bytes += item_bytes(item);
    state_->items.push_back({std::move(item), frame});
    if (queued != nullptr) *queued = state_->exempt ? 0 : state_->items.size();
  }
  state_->wakeup.notify();
  return PushResult::Accepted;
}

bool OutboundSender::mark_gap() const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return false;
    // A loss before this queue joins an owed notice, which then comes after it.
    const bool joins_open_gap = state_->gap_open;
    outbound_open_gap_locked(*state_);
    if (joins_open_gap) return false;
  }
  state_->wakeup.notify();  // the notice may be due at once
  return true;
}

void OutboundSender::close() const {
  if (!state_) return;
  std::shared_ptr<base::Wakeup> room;
  {
    std::lock_guard lock(state_->mu);
    room = outbound_close_locked(*state_);
  }
  state_->wakeup.notify();  // a waiting pop learns the end
  if (room) room->notify();
}

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

OutboundReceiver::~OutboundReceiver() { close(); }

void OutboundReceiver::close() {
  if (!state_) return;
  std::shared_ptr<base::Wakeup> room;
  {
    std::lock_guard lock(state_->mu);
    room = outbound_close_locked(*state_);
  }
  if (room) room->notify();  // nothing is left to wait for
}

bool OutboundWatch::arm_room(std::size_t level, std::shared_ptr<base::Wakeup> signal) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  if (!state_->receiver_alive || state_->exempt || state_->items.size() <= level) {
    state_->room_signal.reset();
    return false;
  }
  state_->room_signal = std::move(signal);
  state_->room_level = level;
  return true;
}

void OutboundWatch::exempt() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->room_signal.reset();
  if (!state_->items.empty()) state_->exempt = true;
}

std::size_t OutboundReceiver::dropped_in_last_gap() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->dropped_in_last_gap;
}

std::optional<OutboundItem> OutboundReceiver::try_pop() {
  if (!state_) return std::nullopt;
  bool ended = false;
  return outbound_take(*state_, ended);
}

base::Task<std::optional<OutboundItem>> OutboundReceiver::pop() {
  if (!state_) co_return std::nullopt;
  // Holds the state even if this receiver is moved from while waiting.
  auto state = state_;
  for (;;) {
    bool ended = false;
    if (auto item = outbound_take(*state, ended)) co_return item;
    if (ended) co_return std::nullopt;
    co_await state->wakeup.wait();
    // A cancelled wait returns early; the cancellation state tells.
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
  }
}

}  // namespace quroui::realtime
