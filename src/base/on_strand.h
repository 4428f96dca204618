// Runs a task on a strand, so that what it races stays on one thread at a
// time.
//
// A race (`a || b`, `base::within`) cancels the loser from the winner's
// completion. Asio's per-operation cancellation is not thread-safe: on a
// context run by several threads the winner can complete on one thread
// while the loser is starting or ending an operation on another, and the
// cancellation then reaches a descriptor that is being torn down. Awaiting
// the race through `on_strand` keeps both sides and the cancellation
// serialised.
//
//   auto raced = co_await base::on_strand(race_body(...));
//   auto first = co_await base::first_of(std::move(a), std::move(b));
//
// When the awaiting coroutine already runs on a strand, the task runs in
// place. Pulls in co_spawn: include it from .cpp files only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "base/task.h"

namespace base {

// Whether `executor` is one of the strand types this code base makes.
inline bool is_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

template <class T>
Task<T> on_strand(Task<T> task) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (is_strand(executor)) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return;
    } else {
      co_return co_await std::move(task);
    }
  }
  auto spawned = asio::co_spawn(asio::make_strand(executor), std::move(task), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(spawned);
  } else {
    co_return co_await std::move(spawned);
  }
}

namespace on_strand_detail {
template <class A, class B>
auto race(Task<A> a, Task<B> b)
    -> decltype(boost::asio::experimental::awaitable_operators::operator||(std::move(a),
                                                                           std::move(b))) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = std::move(a) || std::move(b);
  co_return co_await std::move(raced);
}
}  // namespace on_strand_detail

// `a || b` on a strand: the outcome of whichever finishes first, the other
// cancelled where it runs.
template <class A, class B>
auto first_of(Task<A> a, Task<B> b) {
  return on_strand(on_strand_detail::race(std::move(a), std::move(b)));
}

}  // namespace base
