// A value computed once by a coroutine and then shared, for process-wide
// state that needs asynchronous work to build (a resolved runtime, a
// probed tool).
//
//   base::AsyncOnceCell<Runtime> runtime;
//   auto init = [&]() -> base::Task<std::expected<Runtime, Error>> { ... };
//   std::expected<Runtime, Error> r = co_await runtime.get_or_init(init);
//
// Concurrent callers wait for the one initialisation in progress (in
// arrival order) and then see its value. An initialisation that fails (an
// unexpected result, an exception, or a cancellation of the caller running
// it) stores nothing: the next waiter, or a later call, runs its own `init`.
// Once a value is stored it never changes, and reading it no longer waits.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async_mutex.h"
#include "base/task.h"

namespace base {

template <class T>
class AsyncOnceCell {
 public:
  AsyncOnceCell() = default;
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  // The stored value, or null while the cell is empty. The pointer stays
  // valid for the cell's lifetime.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // A copy of the value, running `init` first when the cell is empty and no
  // other initialisation is running; otherwise waits for that one. `init`
  // is a callable returning Task<T> or Task<std::expected<T, E>>; with the
  // latter an error is handed back to this caller and the cell stays empty.
  // Hold heavy values through a shared_ptr to make the copy cheap. The
  // cancellation of a waiting caller throws as AsyncMutex::lock does.
  template <class F>
  auto get_or_init(F init) -> Task<typename std::invoke_result_t<F&>::value_type> {
    using R = typename std::invoke_result_t<F&>::value_type;
    if (const T* value = get()) co_return R(*value);
    auto guard = co_await mutex_.lock();
    if (const T* value = get()) co_return R(*value);
    R result = co_await init();
    if constexpr (is_expected<R>::value) {
      if (!result) co_return result;
      store(*result);
    } else {
      store(result);
    }
    co_return result;
  }

 private:
  template <class X>
  struct is_expected : std::false_type {};
  template <class V, class E>
  struct is_expected<std::expected<V, E>> : std::true_type {};

  void store(const T& value) {
    value_.emplace(value);
    ready_.store(true, std::memory_order_release);
  }

  AsyncMutex mutex_;
  std::optional<T> value_;  // written once, under mutex_, before ready_
  std::atomic<bool> ready_{false};
};

}  // namespace base
