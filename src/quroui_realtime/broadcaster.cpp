#include "quroui_realtime/broadcaster.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "base/logging.h"
#include "quroui_realtime/wakeup.h"

namespace quroui::realtime {

namespace {
constexpr std::string_view kTarget = "quroui_realtime::broadcaster";
}

namespace detail {

struct SubscriberState {
  explicit SubscriberState(std::uint64_t start) : next(start) {}
  std::uint64_t next;  // sequence number of the next event to read; guarded by the bus
  Wakeup wakeup;
};

// Event n (counting from 0) lives in ring[n % capacity] until event
// n + capacity overwrites it.
struct BusState {
  explicit BusState(std::size_t cap) : capacity(cap), ring(cap) {}

  const std::size_t capacity;
  mutable std::mutex mu;
  std::vector<std::optional<api_types::WsMessage>> ring;
  std::uint64_t next_seq = 0;
  bool closed = false;
  std::vector<std::shared_ptr<SubscriberState>> subscribers;

  std::uint64_t oldest_held() const { return next_seq > capacity ? next_seq - capacity : 0; }

  // Under `mu`: the next event for `me`, a lag report, Closed, or nothing yet.
  std::optional<std::expected<api_types::WsMessage, RecvError>> take(SubscriberState& me) {
    if (me.next < next_seq) {
      const std::uint64_t oldest = oldest_held();
      if (me.next < oldest) {
        const std::uint64_t missed = oldest - me.next;
        me.next = oldest;
        return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
      }
      api_types::WsMessage copy = *ring[me.next % capacity];
      ++me.next;
      return copy;
    }
    if (closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    return std::nullopt;
  }
};

}  // namespace detail

BroadcastEventBus::BroadcastEventBus(std::size_t capacity)
    : state_(std::make_shared<detail::BusState>(capacity == 0 ? 1 : capacity)) {}

BroadcastEventBus::~BroadcastEventBus() {
  std::vector<std::shared_ptr<detail::SubscriberState>> to_wake;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    to_wake = state_->subscribers;
  }
  for (const auto& s : to_wake) s->wakeup.notify();
}

EventSubscription BroadcastEventBus::subscribe() {
  std::lock_guard lock(state_->mu);
  auto me = std::make_shared<detail::SubscriberState>(state_->next_seq);
  state_->subscribers.push_back(me);
  return EventSubscription(state_, std::move(me));
}

std::size_t BroadcastEventBus::subscriber_count() const {
  std::lock_guard lock(state_->mu);
  return state_->subscribers.size();
}

void BroadcastEventBus::broadcast(api_types::WsMessage message) {
  std::unique_lock lock(state_->mu);
  if (state_->subscribers.empty()) {
    lock.unlock();
    base::log::warn(kTarget, "broadcast failed: no active receivers",
                    {{"event_name", message.name}});
    return;
  }
  state_->ring[state_->next_seq % state_->capacity] = std::move(message);
  ++state_->next_seq;
  for (const auto& s : state_->subscribers) s->wakeup.notify();
}

EventSubscription::EventSubscription(std::shared_ptr<detail::BusState> bus,
                                     std::shared_ptr<detail::SubscriberState> me)
    : bus_(std::move(bus)), me_(std::move(me)) {}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
  if (this != &other) {
    release();
    bus_ = std::move(other.bus_);
    me_ = std::move(other.me_);
  }
  return *this;
}

EventSubscription::~EventSubscription() { release(); }

void EventSubscription::release() {
  if (!bus_) return;
  std::lock_guard lock(bus_->mu);
  std::erase(bus_->subscribers, me_);
  bus_.reset();
}

std::optional<std::expected<api_types::WsMessage, RecvError>> EventSubscription::try_recv() {
  if (!bus_) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  std::lock_guard lock(bus_->mu);
  return bus_->take(*me_);
}

base::Task<std::expected<api_types::WsMessage, RecvError>> EventSubscription::recv() {
  if (!bus_) co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  auto bus = bus_;
  auto me = me_;
  for (;;) {
    {
      std::lock_guard lock(bus->mu);
      if (auto r = bus->take(*me)) co_return std::move(*r);
    }
    co_await me->wakeup.wait();
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) {
      co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    }
  }
}

}  // namespace quroui::realtime
