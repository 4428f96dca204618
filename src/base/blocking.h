// Blocking work (file locks, bcrypt, SQLite) runs on a thread pool so that the
// asynchronous I/O threads stay free; the awaiting coroutine resumes on its
// own executor afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/task.h"

namespace boost::asio {
class thread_pool;
}

namespace base {

// The cores the calling thread may run on (its affinity mask), which the
// blocking pool has one thread for each of: hardware_concurrency() counts
// every core of the machine, also those a pinned process never gets, and
// threads beyond the cores only contend for them.
unsigned usable_cores();

// Runs `job` on `pool`; an exception thrown by `job` is rethrown to the
// awaiter.
Task<void> run_blocking_on(boost::asio::thread_pool& pool, std::function<void()> job);

// Runs `job` on a thread of its own, for work too long to hold a pool
// thread; counted as in flight like a pool's job, so that the thread is
// done with the caller's executor before wait_for_blocking_jobs says so.
Task<void> run_on_own_thread(std::function<void()> job);

// Jobs posted to a pool whose completion has not yet been handed back to
// the caller's executor (in every pool). Until it is zero, an executor that
// awaits a job must stay alive. The destruction of an execution context
// waits itself for the jobs that hand back to it (and stops the process
// with a message if one has not ended within a minute), so a job cannot
// outlive the context its awaiter ran on; what it hands back is then
// destroyed unrun, with the context's other pending work.
std::size_t blocking_jobs_in_flight();

// Waits, at most `limit`, until no job is in flight; false when some still
// are. The executors the jobs hand back to must keep running meanwhile.
// Before an io_context is destroyed, this is what makes it safe: no job
// can then post to it any more.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

// The same on the process-wide blocking pool. Awaited by a coroutine that
// itself runs on that pool (run_on_blocking_pool), `job` runs in place.
Task<void> run_blocking(std::function<void()> job);

// Runs `steps` on a thread of the process-wide blocking pool and resumes
// the awaiting coroutine on its own executor once they are done, rethrowing
// what they threw. Every blocking job `steps` awaits through run_blocking or
// a database's run() then runs in place on that thread: a chain of short
// blocking steps is handed to the pool and back once, not twice per step.
// `steps` may await anything else as well and then goes on on some thread
// of the pool, so what it touches must be safe from any thread. It counts
// as a job in flight until it has been handed back.
Task<void> run_on_blocking_pool(Task<void> steps);

// Whether `executor` is the process-wide blocking pool's: a coroutine on it
// runs its blocking jobs in place.
bool is_blocking_pool(const boost::asio::any_io_executor& executor);

namespace detail {
template <class T>
Task<void> keep_result(Task<T> steps, std::optional<T>& result) {
  result.emplace(co_await std::move(steps));
}
}  // namespace detail

// run_on_blocking_pool for steps with a result.
template <class T>
requires(!std::is_void_v<T>) Task<T> run_on_blocking_pool(Task<T> steps) {
  std::optional<T> result;
  Task<void> keeping = detail::keep_result(std::move(steps), result);
  co_await run_on_blocking_pool(std::move(keeping));
  co_return std::move(*result);
}

// run_blocking for a job with a result.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) Task<R> run_blocking_for(F f) {
  std::optional<R> result;
  // A named job: GCC 12 destroys owning temporaries inside co_await twice.
  std::function<void()> job = [&result, f = std::move(f)]() mutable { result.emplace(f()); };
  co_await run_blocking(std::move(job));
  co_return std::move(*result);
}

}  // namespace base
