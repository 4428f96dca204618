#include "quroui_file/byte_budget.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <utility>

#include "base/async_mutex.h"
#include "base/wakeup.h"

namespace quroui::file {

struct ByteBudget::State {
  explicit State(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  mutable std::mutex mu;
  std::size_t held = 0;
  // Held by the one request that waits for room; the others queue here, in
  // the order they asked.
  base::AsyncMutex turn;
  // Raised whenever room is given back; only the holder of `turn` waits.
  base::Wakeup room;

  void give_back(std::size_t bytes) {
    if (bytes == 0) return;
    {
      std::lock_guard lock(mu);
      held -= bytes;
    }
    room.notify();
  }
};

ByteBudget::Share::Share(std::shared_ptr<State> state, std::size_t bytes)
    : state_(std::move(state)), bytes_(bytes) {}

ByteBudget::Share::Share(Share&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    if (state_) state_->give_back(bytes_);
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ByteBudget::Share::~Share() {
  if (state_) state_->give_back(bytes_);
}

void ByteBudget::Share::shrink_to(std::size_t bytes) {
  if (!state_ || bytes >= bytes_) return;
  state_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

ByteBudget::ByteBudget(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
ByteBudget::~ByteBudget() = default;

std::size_t ByteBudget::capacity() const { return state_->capacity; }

std::size_t ByteBudget::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

base::Task<std::optional<ByteBudget::Share>> ByteBudget::reserve(std::size_t bytes) {
  if (bytes > state_->capacity) co_return std::nullopt;
  std::shared_ptr<State> state = state_;
  auto turn = co_await state->turn.lock();
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->held + bytes <= state->capacity) {
        state->held += bytes;
        co_return Share(state, bytes);
      }
    }
    // A give-back between the check and this wait is not lost: the wake-up
    // then returns at once and the loop checks again.
    if (!co_await state->room.wait()) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

}  // namespace quroui::file
