// run_file_job's definition (service.h).
#pragma once

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/blocking.h"
#include "quroui_file/error.h"

namespace quroui::file {

template <class T, class F>
base::Task<FileResult<T>> run_file_job(std::string_view what, F job) {
  const std::string name(what);
  std::optional<FileResult<T>> result;
  std::exception_ptr failure;
  // A named job: GCC 12 destroys owning temporaries inside co_await twice.
  std::function<void()> work = [&result, &failure, job = std::move(job)]() mutable {
    try {
      result.emplace(job());
    } catch (...) {
      failure = std::current_exception();
    }
  };
  co_await base::run_blocking(std::move(work));
  if (failure || !result) {
    co_return std::unexpected(
        FileError::Internal(fmt::format("{} task failed: {}", name, task_failure_text(failure))));
  }
  co_return std::move(*result);
}

}  // namespace quroui::file
