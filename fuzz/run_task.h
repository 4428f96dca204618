// Runs one of the HTTP layer's tasks (a router, a middleware) to its end on
// this thread, for targets that check what the task answers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "base/http_response.h"
#include "base/task.h"
#include "fuzz/check.h"

namespace fuzz {

inline base::HttpResponse run_task(base::Task<base::HttpResponse> task) {
  static boost::asio::io_context io;
  std::optional<base::HttpResponse> answer;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, base::HttpResponse r) {
    require(!failure, "an HTTP task does not throw");
    answer = std::move(r);
  });
  io.restart();
  io.run();
  require(answer.has_value(), "an HTTP task answers");
  return std::move(*answer);
}

}  // namespace fuzz
