#include "quroui_realtime/outbound_queue.h"

#include <algorithm>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>

#include "base/wakeup.h"

namespace quroui::realtime {

namespace detail {

struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex mu;
  std::deque<OutboundItem> items;
  bool sender_alive = true;
  bool receiver_alive = true;
  base::Wakeup wakeup;
};

}  // namespace detail

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState>(std::max<std::size_t>(capacity, 1));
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

PushResult OutboundSender::try_push(OutboundItem item) const {
  if (!state_) return PushResult::Closed;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return PushResult::Closed;
    if (state_->items.size() >= state_->capacity) return PushResult::Full;
    state_->items.push_back(std::move(item));
  }
  state_->wakeup.notify();
  return PushResult::Accepted;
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
  std::lock_guard lock(state_->mu);
  state_->receiver_alive = false;
  state_->items.clear();
}

std::optional<OutboundItem> OutboundReceiver::try_pop() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->items.empty()) return std::nullopt;
  OutboundItem item = std::move(state_->items.front());
  state_->items.pop_front();
  return item;
}

base::Task<std::optional<OutboundItem>> OutboundReceiver::pop() {
  if (!state_) co_return std::nullopt;
  // Holds the state even if this receiver is moved from while waiting.
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (!state->receiver_alive) co_return std::nullopt;
      if (!state->items.empty()) {
        OutboundItem item = std::move(state->items.front());
        state->items.pop_front();
        co_return item;
      }
      if (!state->sender_alive) co_return std::nullopt;
    }
    co_await state->wakeup.wait();
    // A cancelled wait returns early; the cancellation state tells.
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
  }
}

}  // namespace quroui::realtime
