#include "base/blocking.h"

#include <sched.h>

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace base {

namespace asio = boost::asio;

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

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

// The jobs in flight that will hand their completion back to one execution
// context, as a service of that context. Its destruction shuts the
// context's services down newest first, and this one is created with the
// first job, after the context's scheduler: so the shutdown below runs while
// the scheduler (and any strand made before the job) can still take what a
// finishing job posts, which the context then destroys with the rest of its
// queue. Without it a job that outlived the context's loop would post into
// freed memory, or end the last copy of a strand after its service. A job
// that does not end is a fault of whoever destroyed the context that early:
// the process stops there with a message rather than corrupting memory.
class JobsOfContext final : public asio::execution_context::service {
 public:
  // Shared with every job, which may still touch it after its decrement
  // has let the shutdown go on and the service be freed.
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t n = 0;
  };

  static asio::execution_context::id id;

  explicit JobsOfContext(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  std::shared_ptr<Count> started() {
    std::lock_guard lock(count_->mu);
    ++count_->n;
    return count_;
  }
  static void ended(Count& count) {
    std::lock_guard lock(count.mu);
    if (--count.n == 0) count.cv.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kLimit{60};

  void shutdown() override {
    std::unique_lock lock(count_->mu);
    if (count_->cv.wait_for(lock, kLimit, [this] { return count_->n == 0; })) return;
    std::fprintf(stderr,
                 "an execution context was destroyed while %zu blocking job(s) that hand their "
                 "completion back to it were still running\n",
                 count_->n);
    std::fflush(stderr);
    std::abort();
  }

  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

asio::execution_context::id JobsOfContext::id;

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(2u, usable_cores()));
  return pool;
}

// Awaits work that `start(finish)` begins on a pool: `finish(thrown)` is
// called once, on a pool thread, when it is done. The awaiting coroutine's
// executor keeps counting the work as its own until it has been handed back,
// and so does blocking_jobs_in_flight().
template <class Start>
Task<void> through_pool(Start start) {
  std::exception_ptr failure;
  auto token = asio::use_awaitable;
  auto initiation = [&](auto handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    jobs_in_flight.fetch_add(1, std::memory_order_acq_rel);
    auto of_context =
        asio::use_service<JobsOfContext>(asio::query(work, asio::execution::context)).started();
    start([&failure, work = std::move(work), handler = std::move(handler),
           of_context = std::move(of_context)](std::exception_ptr thrown) mutable {
      failure = std::move(thrown);
      // The work count travels with the handler and ends on the caller's
      // executor: ended here, on the pool thread, it could touch an
      // io_context that the resumed caller has already destroyed.
      {
        auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
        asio::post(target, [work = std::move(work), handler = std::move(handler)]() mutable {
          auto finished = std::move(work);
          std::move(handler)();
        });
        // `target` (a strand's executor holds its strand) goes here, before
        // the work stops counting as in flight.
      }
      // Only now is the caller's executor no longer touched from here.
      JobsOfContext::ended(*of_context);
      job_left();
    });
  };
  co_await asio::async_initiate<decltype(token), void()>(initiation, token);
  if (failure) std::rethrow_exception(failure);
}
}  // namespace

std::size_t blocking_jobs_in_flight() { return jobs_in_flight.load(std::memory_order_acquire); }

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
  Drained& d = drained();
  std::unique_lock lock(d.mu);
  return d.cv.wait_for(lock, limit, [] { return blocking_jobs_in_flight() == 0; });
}

namespace {
// Runs `job` where it is called and hands what it threw, if anything, to
// `finish`.
template <class Finish>
void run_then_finish(std::function<void()>& job, Finish& finish) {
  std::exception_ptr thrown;
  try {
    job();
  } catch (...) {
    thrown = std::current_exception();
  }
  finish(std::move(thrown));
}
}  // namespace

Task<void> run_blocking_on(asio::thread_pool& pool, std::function<void()> job) {
  co_await through_pool([&](auto finish) {
    asio::post(pool.get_executor(),
               [&job, finish = std::move(finish)]() mutable { run_then_finish(job, finish); });
  });
}

Task<void> run_on_own_thread(std::function<void()> job) {
  co_await through_pool([&](auto finish) {
    std::thread([&job, finish = std::move(finish)]() mutable {
      run_then_finish(job, finish);
    }).detach();
  });
}

bool is_blocking_pool(const asio::any_io_executor& executor) {
  return executor && &asio::query(executor, asio::execution::context) ==
                         static_cast<asio::execution_context*>(&blocking_pool());
}

Task<void> run_blocking(std::function<void()> job) {
  if (is_blocking_pool(co_await asio::this_coro::executor)) {
    job();
    co_return;
  }
  co_await run_blocking_on(blocking_pool(), std::move(job));
}

Task<void> run_on_blocking_pool(Task<void> steps) {
  // Steps of steps already run here.
  if (is_blocking_pool(co_await asio::this_coro::executor)) {
    co_await std::move(steps);
    co_return;
  }
  co_await through_pool([&](auto finish) {
    // The steps hand their end back themselves: the spawned coroutine's own
    // completion comes through one more turn of the pool, which the caller
    // need not wait for.
    auto running = [](Task<void> steps, auto finish) -> Task<void> {
      std::exception_ptr thrown;
      try {
        co_await std::move(steps);
      } catch (...) {
        thrown = std::current_exception();
      }
      finish(std::move(thrown));
    };
    asio::co_spawn(blocking_pool(), running(std::move(steps), std::move(finish)), asio::detached);
  });
}

}  // namespace base
