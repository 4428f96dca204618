#include "quroui_runtime/acp_tool_runtime/acp_tool_runtime.h"

#include <utility>

#include "quroui_runtime/acp_tool_runtime/validate.h"

namespace quroui::runtime::acp_tool_runtime {

base::AsyncMutex& install_lock() {
  static base::AsyncMutex* lock = new base::AsyncMutex();  // never torn down
  return *lock;
}

base::Task<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>>
ensure_managed_acp_tool_with_reporter(ManagedAcpTool tool, ManagedAcpToolProgressReporter reporter,
                                      PrepareLimits limits) {
  using Result = std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>;
  const ManagedAcpPlatformSpec spec = platform_spec();
  auto root = tool_root(tool, spec);
  if (!root) co_return std::unexpected(std::move(root.error()));

  // An installed tool is used without waiting for anyone.
  if (auto installed = validate_tool_root(tool, *root, reporter)) co_return std::move(*installed);

  auto guard = co_await install_lock().lock();
  // Whoever held the lock before may just have installed it.
  if (auto installed = validate_tool_root(tool, *root, reporter)) co_return std::move(*installed);

  auto activated = activate_local_tool_source(tool, spec, *root, reporter);
  if (!activated) co_return std::unexpected(report_failure(std::move(activated.error()), reporter));
  if (*activated) co_return std::move(**activated);

  auto prepare = maybe_prepare_local_runtime_tool_source(tool, spec, reporter, limits);
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return std::unexpected(report_failure(std::move(prepared.error()), reporter));
  if (!*prepared) {
    co_return std::unexpected(report_failure(unavailable_error(tool, *root), reporter));
  }
  Result validated = validate_tool_root(tool, *root, reporter);
  if (!validated) co_return std::unexpected(report_failure(std::move(validated.error()), reporter));
  co_return validated;
}

}  // namespace quroui::runtime::acp_tool_runtime
