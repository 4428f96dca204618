#include "base/wakeup.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>

namespace base {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Handler = asio::any_completion_handler<void(ErrorCode)>;

// The waiting coroutine's completion handler is parked here until a notify
// (or the coroutine's cancellation) takes it and posts it to the waiter's own
// executor. The parked waiter counts as outstanding work of that executor,
// so an io_context does not run out of work while a coroutine waits.
struct Wakeup::Impl : std::enable_shared_from_this<Wakeup::Impl> {
  std::mutex mu;
  bool pending = false;
  std::optional<Handler> waiter;
  std::optional<asio::any_io_executor> work;
  std::uint64_t generation = 0;

  static void complete(Handler handler, asio::any_io_executor work, ErrorCode ec) {
    asio::post(work,
               [handler = std::move(handler), work, ec]() mutable { std::move(handler)(ec); });
  }

  // `Concrete` is the awaiting coroutine's handler; its executor is the
  // coroutine's (an any_io_executor).
  template <class Concrete>
  void start(Concrete concrete) {
    asio::any_io_executor work_ex =
        asio::prefer(asio::any_io_executor(asio::get_associated_executor(concrete)),
                     asio::execution::outstanding_work.tracked);
    Handler handler(std::move(concrete));
    std::unique_lock lock(mu);
    if (pending) {
      pending = false;
      lock.unlock();
      complete(std::move(handler), std::move(work_ex), {});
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
  }

  void cancel(std::uint64_t gen) {
    std::unique_lock lock(mu);
    if (!waiter || gen != generation) return;
    Handler handler = std::move(*waiter);
    waiter.reset();
    auto work_ex = std::move(*work);
    work.reset();
    lock.unlock();
    complete(std::move(handler), std::move(work_ex), asio::error::operation_aborted);
  }

  void notify() {
    std::unique_lock lock(mu);
    if (!waiter) {
      pending = true;
      return;
    }
    Handler handler = std::move(*waiter);
    waiter.reset();
    auto work_ex = std::move(*work);
    work.reset();
    lock.unlock();
    complete(std::move(handler), std::move(work_ex), {});
  }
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
  auto token = asio::as_tuple(asio::use_awaitable);
  auto initiation = [impl](auto handler) { impl->start(std::move(handler)); };
  auto [ec] = co_await asio::async_initiate<decltype(token), void(ErrorCode)>(initiation, token);
  co_return !ec;
}

}  // namespace base
