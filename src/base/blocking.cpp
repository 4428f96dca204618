#include "base/blocking.h"

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace base {

namespace asio = boost::asio;

namespace {
std::atomic<std::size_t> jobs_in_flight{0};

// Wakes wait_for_blocking_jobs when the count drops to zero.
struct Drained {
  std::mutex mu;
  std::condition_variable cv;
};
Drained& drained() {
  static auto* d = new Drained;  // used by pool threads until the very end
  return *d;
}

void job_left() {
  if (jobs_in_flight.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Drained& d = drained();
  std::lock_guard lock(d.mu);
  d.cv.notify_all();
}
}  // namespace

std::size_t blocking_jobs_in_flight() { return jobs_in_flight.load(std::memory_order_acquire); }

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
  Drained& d = drained();
  std::unique_lock lock(d.mu);
  return d.cv.wait_for(lock, limit, [] { return blocking_jobs_in_flight() == 0; });
}

Task<void> run_blocking_on(asio::thread_pool& pool, std::function<void()> job) {
  std::exception_ptr failure;
  auto token = asio::use_awaitable;
  auto initiation = [&](auto handler) {
    // The awaiting coroutine's executor keeps counting the job as its work.
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    jobs_in_flight.fetch_add(1, std::memory_order_acq_rel);
    asio::post(
        pool.get_executor(), [&, work = std::move(work), handler = std::move(handler)]() mutable {
          try {
            job();
          } catch (...) {
            failure = std::current_exception();
          }
          // The work count travels with the handler and ends on the caller's
          // executor: ended here, on the pool thread, it could touch an
          // io_context that the resumed caller has already destroyed.
          {
            auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
            asio::post(target, [work = std::move(work), handler = std::move(handler)]() mutable {
              auto finished = std::move(work);
              std::move(handler)();
            });
            // `target` (a strand's executor holds its strand) goes here,
            // before the job stops counting as in flight.
          }
          // Only now is the caller's executor no longer touched from here.
          job_left();
        });
  };
  co_await asio::async_initiate<decltype(token), void()>(initiation, token);
  if (failure) std::rethrow_exception(failure);
}

Task<void> run_blocking(std::function<void()> job) {
  static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  co_await run_blocking_on(pool, std::move(job));
}

}  // namespace base
