// A number of bytes shared by the requests that hold large buffers at the
// same time (the baselines being read or sent), so that together they stay
// within it.
//
//   ByteBudget budget(512 << 20);
//   auto share = co_await budget.reserve(2 * size);   // waits for room
//   ...                                                 // read the object
//   share.shrink_to(size);                              // the read's scratch is gone
//
// Fair: requests get their room in the order they asked, so a large one is
// never passed over for ever by small ones. Never a deadlock: a holder only
// gives room back (a share is never grown), and only the oldest waiter
// waits for room; a request larger than the whole budget is refused at once
// instead of waiting for room that can never be. Cancel-safe as
// base::AsyncMutex is. Every member may be called from any thread; shares
// may outlive the budget.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/task.h"

namespace quroui::file {

class ByteBudget {
  struct State;

 public:
  // Room held; given back when the share goes.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    std::size_t bytes() const { return bytes_; }
    // Gives back what is held above `bytes` (nothing when it holds less).
    void shrink_to(std::size_t bytes);

   private:
    friend class ByteBudget;
    Share(std::shared_ptr<State> state, std::size_t bytes);
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(std::size_t capacity);
  ~ByteBudget();
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::size_t capacity() const;
  // Bytes held by shares now.
  std::size_t held() const;

  // `bytes` of room, once the requests that asked earlier have theirs and
  // enough is free; nothing, at once, when `bytes` is above the capacity.
  // A cancelled wait throws boost::system::system_error
  // (asio::error::operation_aborted) and holds nothing.
  base::Task<std::optional<Share>> reserve(std::size_t bytes);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quroui::file
