#include "quroui_runtime/node_runtime/validate.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_runtime/exit_status_text.h"
#include "quroui_runtime/spawn.h"

namespace quroui::runtime::node_runtime {
std::expected<SemanticVersion, NodeRuntimeError> parse_version_output(std::string_view text,
                                                                      std::string_view label) {
  std::string_view version_text = base::trim_unicode(text);
  while (!version_text.empty() && version_text.front() == 'v') version_text.remove_prefix(1);
  auto version = parse_semantic_version(version_text);
  if (!version) {
    return std::unexpected(NodeRuntimeError(fmt::format(
        "{} returned non-semver version output '{}': {}", label, version_text, version.error())));
  }
  return std::move(*version);
}

base::Task<std::expected<SemanticVersion, NodeRuntimeError>> command_version(
    ResolvedCommand command, std::string label, std::chrono::milliseconds time_limit) {
  auto builder = Builder::from_resolved(command);
  // A version probe reads nothing; the backend's own standard input is no
  // business of a child's.
  builder.arg("--version").stdin_mode(Stdio::Null).time_limit(time_limit);
  auto run = std::move(builder).output();
  auto output = co_await std::move(run);
  if (!output) {
    if (output.error() == std::errc::timed_out) {
      co_return std::unexpected(NodeRuntimeError(
          fmt::format("{} timed out after {}s", label, limit_seconds_text(time_limit))));
    }
    co_return std::unexpected(NodeRuntimeError(
        fmt::format("{} failed to start: {}", label, common::os_error_text(output.error()))));
  }
  if (!output->status.success()) {
    co_return std::unexpected(NodeRuntimeError(
        fmt::format("{} exited with {}", label, describe_exit_status(output->status))));
  }
  std::string_view printed = output->stdout_bytes;
  if (!base::is_valid_utf8(printed)) printed = {};
  co_return parse_version_output(printed, label);
}

base::Task<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> validate_runtime(
    ResolvedNodeRuntime runtime, std::chrono::milliseconds probe_time_limit) {
  std::array<std::pair<NodeTool, std::string>, 3> probes = {
      std::pair{NodeTool::Node, std::string("node")},
      std::pair{NodeTool::Npm, std::string("npm")},
      std::pair{NodeTool::Npx, std::string("npx")},
  };
  for (auto& [tool, label] : probes) {
    ResolvedCommand command = tool_command(tool, runtime);
    auto probe = command_version(std::move(command), std::move(label), probe_time_limit);
    auto version = co_await std::move(probe);
    if (!version) co_return std::unexpected(std::move(version.error()));
    if (tool == NodeTool::Node) runtime.version = std::move(*version);
  }
  co_return std::move(runtime);
}

NodeRuntimeError validation_error(NodeRuntimeError error,
                                  const NodeRuntimeProgressReporter& reporter) {
  emit_progress(reporter, NodeRuntimeProgress{
                              .message = error.message(),
                              .status_code = std::nullopt,
                              .phase = api_types::RuntimeStatusPhase::Failed,
                              .failure_kind = api_types::RuntimeFailureKind::ValidationFailed,
                          });
  return error;
}

base::Task<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> validate_managed_runtime(
    std::filesystem::path root, NodeRuntimeProgressReporter reporter,
    std::chrono::milliseconds probe_time_limit) {
  emit_progress(reporter, NodeRuntimeProgress{
                              .message = fmt::format("validating managed Node runtime under {}",
                                                     root.string()),
                              .phase = api_types::RuntimeStatusPhase::Validating,
                          });
  auto runtime = runtime_from_root(root, NodeRuntimeSource::Managed);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  auto probes = validate_runtime(std::move(*runtime), probe_time_limit);
  auto validated = co_await std::move(probes);
  if (!validated)
    co_return std::unexpected(validation_error(std::move(validated.error()), reporter));
  co_return std::move(*validated);
}

}  // namespace quroui::runtime::node_runtime
