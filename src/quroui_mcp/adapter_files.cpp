#include "quroui_mcp/adapter_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <exception>
#include <utility>

#include "base/blocking.h"
#include "quroui_common/os_error.h"
#include "quroui_runtime/file_io.h"

namespace quroui::mcp {
namespace {

constexpr std::string_view kBackgroundFailed = "background task failed";

// `job` on the blocking pool; `lost` when the pool could not complete it.
template <class F, class R = std::invoke_result_t<F&>>
base::Task<R> on_file_pool(F job, R lost) {
  try {
    auto task = base::run_blocking_for(std::move(job));
    co_return co_await std::move(task);
  } catch (const std::exception&) {
  }
  co_return lost;
}

}  // namespace

base::Task<McpResult<std::optional<std::string>>> read_config_if_present(
    std::filesystem::path path, std::string read_error_prefix) {
  using Outcome = std::expected<std::optional<std::string>, std::string>;
  auto job = [path]() -> Outcome {
    struct ::stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::optional<std::string>();
    auto text = runtime::read_text_file(path);
    if (!text) return std::unexpected(std::move(text.error().message));
    return std::optional<std::string>(std::move(*text));
  };
  auto pooled =
      on_file_pool(std::move(job), Outcome(std::unexpected(std::string(kBackgroundFailed))));
  Outcome outcome = co_await std::move(pooled);
  if (!outcome) {
    co_return std::unexpected(McpError::AgentOperationFailed(read_error_prefix + outcome.error()));
  }
  co_return std::move(*outcome);
}

base::Task<bool> path_metadata_readable(std::filesystem::path path) {
  auto job = [path]() {
    struct ::stat info {};
    return ::stat(path.c_str(), &info) == 0;
  };
  auto pooled = on_file_pool(std::move(job), false);
  co_return co_await std::move(pooled);
}

base::Task<std::expected<void, std::string>> create_config_dir(std::filesystem::path dir) {
  using Outcome = std::expected<void, std::string>;
  auto job = [dir]() -> Outcome {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(common::os_error_text(ec));
    return {};
  };
  auto pooled =
      on_file_pool(std::move(job), Outcome(std::unexpected(std::string(kBackgroundFailed))));
  co_return co_await std::move(pooled);
}

base::Task<std::expected<void, std::string>> write_config_file(std::filesystem::path path,
                                                               std::string text) {
  using Outcome = std::expected<void, std::string>;
  auto job = [path, text = std::move(text)]() -> Outcome {
    auto written = runtime::replace_file_atomically(path, text);
    if (!written) return std::unexpected(std::move(written.error().message));
    return {};
  };
  auto pooled =
      on_file_pool(std::move(job), Outcome(std::unexpected(std::string(kBackgroundFailed))));
  co_return co_await std::move(pooled);
}

base::Task<McpResult<void>> write_config_or_fail(std::filesystem::path path, std::string text) {
  auto write = write_config_file(path, std::move(text));
  auto written = co_await std::move(write);
  if (!written) {
    co_return std::unexpected(McpError::AgentOperationFailed(
        fmt::format("failed to write {}: {}", path.string(), written.error())));
  }
  co_return McpResult<void>{};
}

std::expected<std::string, std::string> pretty_config_json(const base::Json& document) {
  try {
    return document.dump(2, ' ', false, base::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quroui::mcp
