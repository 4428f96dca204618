// A task raced against a time limit, on a strand of the awaiting
// coroutine's executor (see on_strand.h for why a race needs one).
//
//   auto answer = co_await base::within(request(), std::chrono::seconds(30));
//   if (!answer) ...  // the limit passed first; the task was cancelled
//
// Pulls in Asio's awaitable operators: include it from .cpp files only.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "base/on_strand.h"
#include "base/task.h"

namespace base {

namespace within_detail {
template <class T>
Task<std::optional<T>> race(Task<T> task, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto race = std::move(task) || timer.async_wait(boost::asio::use_awaitable);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}
}  // namespace within_detail

// `task`'s outcome, or none when `limit` passes first (the task is then
// cancelled at its current await point).
template <class T>
Task<std::optional<T>> within(Task<T> task, std::chrono::milliseconds limit) {
  auto raced = within_detail::race(std::move(task), limit);
  auto serialised = on_strand(std::move(raced));
  co_return co_await std::move(serialised);
}

}  // namespace base
