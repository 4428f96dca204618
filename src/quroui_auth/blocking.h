// The blocking pool of the authentication code: CPU-heavy work (bcrypt) runs
// here so that the asynchronous workers stay free.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/task.h"

namespace quroui::auth {

// Runs `job` on the blocking pool and resumes the awaiting coroutine on its
// own executor; an exception thrown by `job` is rethrown to the awaiter.
base::Task<void> run_blocking(std::function<void()> job);

// The same for a job with a result.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) base::Task<R> run_blocking_for(F f) {
  std::optional<R> result;
  // A named job: GCC 12 mishandles owning temporaries inside co_await.
  std::function<void()> job = [&result, f = std::move(f)]() mutable { result.emplace(f()); };
  co_await run_blocking(std::move(job));
  co_return std::move(*result);
}

}  // namespace quroui::auth
