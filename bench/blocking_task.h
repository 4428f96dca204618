// Runs one task to its end on the benchmark thread's own io_context, which
// is then ready for the next: the data layer's coroutines driven the way a
// request handler awaits them, one at a time.
//
//   boost::asio::io_context io;
//   auto rows = bench::run_blocking(io, repo.list_tasks("t1"));
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <utility>

#include "base/task.h"

namespace bench {

template <class T>
T run_blocking(boost::asio::io_context& io, base::Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> base::Task<void> { out.emplace(co_await std::move(task)); },
      boost::asio::detached);
  io.run();
  io.restart();
  return std::move(*out);
}

}  // namespace bench
