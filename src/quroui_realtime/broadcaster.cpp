#include "quroui_realtime/broadcaster.h"

#include <algorithm>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "base/logging.h"
#include "base/wakeup.h"

namespace quroui::realtime {

namespace {
constexpr std::string_view kBroadcasterTarget = "quroui_realtime::broadcaster";
}

namespace detail {

// One event waiting for one subscriber, and how many were dropped just
// before it.
struct BusSlot {
  api_types::WsMessage message;
  bool droppable = false;
  std::uint64_t missed_before = 0;
};

struct BusSubscriber {
  std::mutex mu;
  std::deque<BusSlot> slots;
  std::size_t droppable_held = 0;
  // Dropped after the last slot held.
  std::uint64_t missed_at_end = 0;
  bool bus_gone = false;
  base::Wakeup wakeup;
};

struct BusState {
  explicit BusState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
  const std::size_t capacity;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<BusSubscriber>> subscribers;
};

}  // namespace detail

namespace {

using detail::BusSlot;
using detail::BusSubscriber;

// Drops the slot at `at`, carrying its loss (and the losses before it) to
// what follows; with the subscriber's lock held.
void drop_slot_locked(BusSubscriber& s, std::size_t at) {
  const std::uint64_t missed = s.slots[at].missed_before + 1;
  if (s.slots[at].droppable) --s.droppable_held;
  s.slots.erase(s.slots.begin() + static_cast<std::ptrdiff_t>(at));
  if (at < s.slots.size()) {
    s.slots[at].missed_before += missed;
  } else {
    s.missed_at_end += missed;
  }
}

void push_locked(BusSubscriber& s, api_types::WsMessage message, bool droppable,
                 std::size_t capacity) {
  s.slots.push_back(BusSlot{std::move(message), droppable, 0});
  if (droppable) ++s.droppable_held;
  // The oldest stream piece goes first; other events only past the ceiling.
  std::size_t from = 0;
  while (s.droppable_held > capacity) {
    while (!s.slots[from].droppable) ++from;
    drop_slot_locked(s, from);
  }
  while (s.slots.size() > BroadcastEventBus::kKeptCeiling) drop_slot_locked(s, 0);
}

std::optional<std::expected<api_types::WsMessage, RecvError>> take(BusSubscriber& s) {
  std::lock_guard lock(s.mu);
  if (!s.slots.empty()) {
    BusSlot& front = s.slots.front();
    if (front.missed_before > 0) {
      const std::uint64_t missed = std::exchange(front.missed_before, 0);
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    api_types::WsMessage message = std::move(front.message);
    if (front.droppable) --s.droppable_held;
    s.slots.pop_front();
    return message;
  }
  if (s.missed_at_end > 0) {
    return std::unexpected(
        RecvError{RecvError::Kind::Lagged, std::exchange(s.missed_at_end, 0)});
  }
  if (s.bus_gone) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  return std::nullopt;
}

}  // namespace

bool is_droppable(const api_types::WsMessage& message) {
  if (message.name != "message.stream" || !message.data.is_object()) return false;
  const auto type = message.data.find("type");
  if (type == message.data.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  return name == "content" || name == "thinking";
}

EventSubscription::EventSubscription(std::shared_ptr<detail::BusState> bus,
                                     std::shared_ptr<detail::BusSubscriber> self)
    : bus_(std::move(bus)), self_(std::move(self)) {}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
  if (this != &other) {
    release();
    bus_ = std::move(other.bus_);
    self_ = std::move(other.self_);
  }
  return *this;
}

EventSubscription::~EventSubscription() { release(); }

void EventSubscription::release() {
  if (!bus_ || !self_) return;
  {
    std::lock_guard lock(bus_->mu);
    std::erase(bus_->subscribers, self_);
  }
  bus_.reset();
  self_.reset();
}

std::optional<std::expected<api_types::WsMessage, RecvError>> EventSubscription::try_recv() {
  if (!self_) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  return take(*self_);
}

base::Task<std::expected<api_types::WsMessage, RecvError>> EventSubscription::recv() {
  if (!self_) co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  // Holds the subscriber even if this subscription is moved from meanwhile.
  auto self = self_;
  for (;;) {
    if (auto taken = take(*self)) co_return std::move(*taken);
    co_await self->wakeup.wait();
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) {
      co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    }
  }
}

BroadcastEventBus::BroadcastEventBus(std::size_t capacity)
    : state_(std::make_shared<detail::BusState>(capacity)) {}

BroadcastEventBus::~BroadcastEventBus() {
  std::vector<std::shared_ptr<BusSubscriber>> subscribers;
  {
    std::lock_guard lock(state_->mu);
    subscribers = state_->subscribers;
  }
  for (const auto& s : subscribers) {
    {
      std::lock_guard lock(s->mu);
      s->bus_gone = true;
    }
    s->wakeup.notify();
  }
}

EventSubscription BroadcastEventBus::subscribe() {
  auto self = std::make_shared<BusSubscriber>();
  {
    std::lock_guard lock(state_->mu);
    state_->subscribers.push_back(self);
  }
  return EventSubscription(state_, std::move(self));
}

std::size_t BroadcastEventBus::subscriber_count() const {
  std::lock_guard lock(state_->mu);
  return state_->subscribers.size();
}

void BroadcastEventBus::broadcast(api_types::WsMessage message) {
  const bool droppable = is_droppable(message);
  {
    std::lock_guard lock(state_->mu);
    const auto& subscribers = state_->subscribers;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
      BusSubscriber& s = *subscribers[i];
      {
        std::lock_guard held(s.mu);
        // The last subscriber takes the event itself, the others a copy.
        push_locked(s, i + 1 == subscribers.size() ? std::move(message) : message, droppable,
                    state_->capacity);
      }
      s.wakeup.notify();
    }
    if (!subscribers.empty()) return;
  }
  base::log::warn(kBroadcasterTarget, "broadcast failed: no active receivers",
                  {{"event_name", message.name}});
}

}  // namespace quroui::realtime
