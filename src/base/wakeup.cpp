#include "base/wakeup.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace base {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Handler = asio::any_completion_handler<void(ErrorCode)>;

// The waiting coroutine's completion handler is parked here until a notify
// (or the coroutine's cancellation) takes it and posts it to the waiter's own
// executor. The parked waiter counts as outstanding work of that executor,
// so an io_context does not run out of work while a coroutine waits.
//
// A parked waiter is also entered in the roll of its executor's context.
// When that context shuts down (an io_context being destroyed), it drops
// the waiters still parked there, as it drops its own pending operations:
// their coroutines go with the context, and a notify that comes later finds
// nobody to wake instead of posting to a context that no longer exists.
// Lock order: the roll's mutex before a wakeup's. A waiter is taken and
// posted under both, so a context never finishes shutting down while a
// hand-over to it is under way.
struct Wakeup::Impl : std::enable_shared_from_this<Wakeup::Impl> {
  // The waiters parked on one execution context, shared between the
  // context's service and the waiters, so that a waiter may look at it
  // after the context is gone.
  struct Roll {
    std::mutex mu;
    bool open = true;
    std::unordered_set<Impl*> parked;  // each kept alive by its own waiter
  };

  class RollService : public asio::execution_context::service {
   public:
    static inline asio::execution_context::id id;
    explicit RollService(asio::execution_context& context)
        : asio::execution_context::service(context) {}
    const std::shared_ptr<Roll>& roll() const { return roll_; }

   private:
    void shutdown() override {
      std::vector<std::pair<Handler, asio::any_io_executor>> dropped;
      {
        std::lock_guard roll_lock(roll_->mu);
        roll_->open = false;
        for (Impl* impl : roll_->parked) {
          std::lock_guard lock(impl->mu);
          dropped.emplace_back(std::move(*impl->waiter), std::move(*impl->work));
          impl->clear_waiter();
        }
        roll_->parked.clear();
      }
      // Outside the locks: destroying a coroutine's handler hands the
      // destruction of its frames to this context, which is still there.
      dropped.clear();
    }

    std::shared_ptr<Roll> roll_ = std::make_shared<Roll>();
  };

  std::mutex mu;
  bool pending = false;
  std::optional<Handler> waiter;
  std::optional<asio::any_io_executor> work;
  std::shared_ptr<Roll> roll;  // of the parked waiter's context
  std::uint64_t generation = 0;

  // Under `mu`.
  void clear_waiter() {
    waiter.reset();
    work.reset();
    roll.reset();
  }

  // Deferred: a waker that runs on the waiter's own context hands the
  // waiter to its thread's queue, to run once the waker's handler returns,
  // instead of waking another thread of the context for it; a waker on
  // any other thread posts it as usual.
  static void complete(Handler handler, asio::any_io_executor work, ErrorCode ec) {
    asio::defer(work,
                [handler = std::move(handler), work, ec]() mutable { std::move(handler)(ec); });
  }

  // `Concrete` is the awaiting coroutine's handler; its executor is the
  // coroutine's (an any_io_executor).
  template <class Concrete>
  void start(Concrete concrete) {
    asio::any_io_executor work_ex =
        asio::prefer(asio::any_io_executor(asio::get_associated_executor(concrete)),
                     asio::execution::outstanding_work.tracked);
    std::shared_ptr<Roll> context_roll =
        asio::use_service<RollService>(asio::query(work_ex, asio::execution::context)).roll();
    Handler handler(std::move(concrete));
    std::unique_lock roll_lock(context_roll->mu);
    std::unique_lock lock(mu);
    if (pending) {
      pending = false;
      lock.unlock();
      roll_lock.unlock();
      // The coroutine runs on this context right now, so it is alive.
      complete(std::move(handler), std::move(work_ex), {});
      return;
    }
    if (!context_roll->open) {
      // The context is shutting down: the waiter goes the way of the ones
      // parked there (destroyed outside the locks).
      lock.unlock();
      roll_lock.unlock();
      return;
    }
    const std::uint64_t gen = ++generation;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), gen](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel(gen);
      });
    }
    waiter.emplace(std::move(handler));
    work.emplace(std::move(work_ex));
    roll = context_roll;
    context_roll->parked.insert(this);
  }

  // Takes the parked waiter and posts it with `ec`. A notify (no `gen`)
  // that finds nobody waiting is kept for the next wait; a cancellation
  // acts only on the wait of generation `gen`.
  void wake(std::optional<std::uint64_t> gen, ErrorCode ec) {
    for (;;) {
      std::shared_ptr<Roll> context_roll;
      {
        std::lock_guard lock(mu);
        if (!take_or_keep(gen)) return;
        context_roll = roll;
      }
      std::lock_guard roll_lock(context_roll->mu);
      std::lock_guard lock(mu);
      // Between the locks the waiter may have been taken, or replaced by a
      // wait of a later generation, possibly on another context.
      if (!take_or_keep(gen)) return;
      if (roll != context_roll) continue;
      context_roll->parked.erase(this);
      Handler handler = std::move(*waiter);
      auto work_ex = std::move(*work);
      clear_waiter();
      complete(std::move(handler), std::move(work_ex), ec);
      return;
    }
  }

  // Under `mu`: whether there is a waiter for `wake` to take; when not, a
  // notify is kept in `pending`.
  bool take_or_keep(std::optional<std::uint64_t> gen) {
    if (!waiter) {
      if (!gen) pending = true;
      return false;
    }
    return !gen || *gen == generation;
  }

  bool take_pending() {
    std::lock_guard lock(mu);
    return std::exchange(pending, false);
  }

  void cancel(std::uint64_t gen) { wake(gen, asio::error::operation_aborted); }
  void notify() { wake(std::nullopt, {}); }
};

Wakeup::Wakeup() : impl_(std::make_shared<Impl>()) {}
Wakeup::~Wakeup() = default;

void Wakeup::notify() { impl_->notify(); }

Task<bool> Wakeup::wait() {
  // Initiating an operation in a coroutine that is already cancelled would
  // throw; the caller asked for an answer instead.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  auto impl = impl_;
  // A notify that came while nobody waited answers at once, without a round
  // trip through the executor.
  if (impl->take_pending()) co_return true;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto initiation = [impl](auto handler) { impl->start(std::move(handler)); };
  auto [ec] = co_await asio::async_initiate<decltype(token), void(ErrorCode)>(initiation, token);
  co_return !ec;
}

}  // namespace base
