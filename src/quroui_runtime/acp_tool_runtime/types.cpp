#include "quroui_runtime/acp_tool_runtime/types.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "quroui_common/os_error.h"
#include "quroui_runtime/acp_tool_runtime/manifest.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/failure_text.h"
#include "quroui_runtime/shell_env.h"

namespace quroui::runtime::acp_tool_runtime {
namespace {

namespace fs = std::filesystem;
using api_types::RuntimeFailureKind;

// `base` joined with each "/"-separated segment of `name`.
fs::path join_segments(fs::path base, std::string_view name) {
  std::size_t start = 0;
  while (true) {
    auto slash = name.find('/', start);
    base /= name.substr(start,
                        slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) return base;
    start = slash + 1;
  }
}

fs::path versioned_dir(fs::path base, ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec) {
  return base / tool_id(tool) / pinned_version(tool) / spec.platform;
}

// `text` split at every ":", empty pieces kept (an empty text is one empty
// piece), as the directories of a PATH value.
void append_path_pieces(std::vector<std::string>& out, std::string_view text) {
  std::size_t start = 0;
  while (true) {
    auto colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return;
    }
    out.emplace_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

}  // namespace

std::string_view tool_id(ManagedAcpTool tool) {
  return tool == ManagedAcpTool::CodexAcp ? "codex-acp" : "claude-agent-acp";
}

std::string_view display_name(ManagedAcpTool tool) {
  return tool == ManagedAcpTool::CodexAcp ? "Codex ACP" : "Claude ACP";
}

std::string_view npm_package(ManagedAcpTool tool) {
  return tool == ManagedAcpTool::CodexAcp ? "@zed-industries/codex-acp"
                                          : "@agentclientprotocol/claude-agent-acp";
}

std::string_view pinned_version(ManagedAcpTool tool) {
  return tool == ManagedAcpTool::CodexAcp ? "0.14.0" : "0.39.0";
}

ManagedAcpPlatformSpec platform_spec() { return {"linux-x64", "linux", "x64"}; }

std::string platform_package(ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec) {
  std::string_view prefix = tool == ManagedAcpTool::CodexAcp ? "@zed-industries/codex-acp-"
                                                             : "@anthropic-ai/claude-agent-sdk-";
  return fmt::format("{}{}", prefix, spec.platform);
}

fs::path platform_executable(ManagedAcpTool tool) {
  return tool == ManagedAcpTool::CodexAcp ? fs::path("bin") / "codex-acp" : fs::path("claude");
}

std::string_view package_short_name(std::string_view package_name) {
  auto slash = package_name.rfind('/');
  return slash == std::string_view::npos ? package_name : package_name.substr(slash + 1);
}

ManagedAcpToolError ManagedAcpToolError::io(const std::error_code& error) {
  return ManagedAcpToolError(common::os_error_text(error));
}

ManagedAcpToolError ManagedAcpToolError::io(IoError error) {
  return ManagedAcpToolError(std::move(error.message));
}

std::expected<fs::path, ManagedAcpToolError> tool_root_under(
    const std::optional<fs::path>& acp_root, ManagedAcpTool tool,
    const ManagedAcpPlatformSpec& spec) {
  if (!acp_root) return std::unexpected(ManagedAcpToolError("runtime cache dir unavailable"));
  return versioned_dir(*acp_root, tool, spec);
}

std::expected<fs::path, ManagedAcpToolError> tool_root(ManagedAcpTool tool,
                                                       const ManagedAcpPlatformSpec& spec) {
  return tool_root_under(managed_acp_tool_root(), tool, spec);
}

fs::path bundle_tool_root(const fs::path& bundle_root, ManagedAcpTool tool,
                          const ManagedAcpPlatformSpec& spec) {
  return versioned_dir(bundle_root / "acp", tool, spec);
}

fs::path manifest_path(const fs::path& tool_root) { return tool_root / kManifestFileName; }

fs::path package_root(const fs::path& root, std::string_view package_name) {
  return join_segments(root / "node_modules", package_name);
}

fs::path package_json_path(const fs::path& root, std::string_view package_name) {
  return package_root(root, package_name) / "package.json";
}

fs::path agent_executable_path(const fs::path& root, ManagedAcpTool tool,
                               const ManagedAcpPlatformSpec& spec) {
  return package_root(root, platform_package(tool, spec)) / platform_executable(tool);
}

fs::path command_directory(const fs::path& root) { return root / "node_modules" / ".bin"; }

node_runtime::ResolvedCommand ResolvedManagedAcpTool::command(
    const node_runtime::ResolvedNodeRuntime& runtime,
    std::optional<std::string_view> backend_path) const {
  auto env = runtime.env;
  if (!path_entries.empty()) {
    auto path_pair =
        std::find_if(env.begin(), env.end(), [](const auto& pair) { return pair.first == "PATH"; });
    std::vector<std::string> dirs;
    bool joinable = true;
    for (const auto& entry : path_entries) {
      dirs.push_back(entry.string());
      if (dirs.back().find(':') != std::string::npos) joinable = false;
    }
    if (path_pair != env.end()) {
      append_path_pieces(dirs, path_pair->second);
    } else if (backend_path) {
      append_path_pieces(dirs, *backend_path);
    }
    if (joinable) {
      std::string joined;
      for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (i > 0) joined += ':';
        joined += dirs[i];
      }
      if (path_pair != env.end()) {
        path_pair->second = std::move(joined);
      } else {
        env.emplace_back("PATH", std::move(joined));
      }
    }
  }
  return node_runtime::ResolvedCommand{runtime.node, {entrypoint.string()}, std::move(env)};
}

node_runtime::ResolvedCommand ResolvedManagedAcpTool::command(
    const node_runtime::ResolvedNodeRuntime& runtime) const {
  wait_for_process_path();
  const char* backend_path = std::getenv("PATH");
  return command(runtime,
                 backend_path ? std::optional<std::string_view>(backend_path) : std::nullopt);
}

void emit_progress(const ManagedAcpToolProgressReporter& reporter,
                   ManagedAcpToolProgress progress) {
  if (reporter) reporter(std::move(progress));
}

node_runtime::FailureClassification classify_failure(const ManagedAcpToolError& error) {
  std::string lower = failure_text_lowercase(error.message());
  if (failure_text_contains_any(lower, {"timed out"})) return {RuntimeFailureKind::Timeout, {}};
  if (auto status = failure_text_http_status(lower)) {
    return {RuntimeFailureKind::HttpStatus, status};
  }
  if (failure_text_contains_any(lower, {"unsupported"})) {
    return {RuntimeFailureKind::UnsupportedPlatform, {}};
  }
  bool bundled = failure_text_contains_any(lower, {"bundled managed"});
  if (bundled && failure_text_contains_any(lower, {"artifact missing"})) {
    return {RuntimeFailureKind::BundledResourceMissing, {}};
  }
  if (bundled &&
      failure_text_contains_any(lower, {"artifact failed validation", "artifact is invalid"})) {
    return {RuntimeFailureKind::BundledResourceInvalid, {}};
  }
  if (failure_text_contains_any(lower, {"checksum mismatch"})) {
    return {RuntimeFailureKind::ChecksumMismatch, {}};
  }
  if (failure_text_contains_any(lower, {"validate", "entrypoint missing"})) {
    return {RuntimeFailureKind::ValidationFailed, {}};
  }
  if (failure_text_contains_any(lower, {"download", "extract", "connect failed"})) {
    return {RuntimeFailureKind::DownloadFailed, {}};
  }
  return {RuntimeFailureKind::Unknown, {}};
}

ManagedAcpToolError report_failure(ManagedAcpToolError error,
                                   const ManagedAcpToolProgressReporter& reporter) {
  if (reporter) {
    auto classification = classify_failure(error);
    reporter(ManagedAcpToolProgress{.message = error.message(),
                                    .status_code = classification.status_code,
                                    .phase = api_types::RuntimeStatusPhase::Failed,
                                    .failure_kind = classification.kind});
  }
  return error;
}

ManagedAcpToolError unavailable_error(ManagedAcpTool tool, const fs::path& root) {
  return ManagedAcpToolError(
      fmt::format("managed {} artifact unavailable under {} and could not be prepared locally",
                  display_name(tool), root.string()));
}

ManagedAcpToolSupport probe_support_under(const std::optional<fs::path>& acp_root,
                                          ManagedAcpTool tool) {
  auto root = tool_root_under(acp_root, tool, platform_spec());
  if (!root) return {root.error().message(), false};
  return {fmt::format("managed {} artifact supported under {}", display_name(tool), root->string()),
          true};
}

ManagedAcpToolSupport probe_managed_acp_tool_supported(ManagedAcpTool tool) {
  return probe_support_under(managed_acp_tool_root(), tool);
}

}  // namespace quroui::runtime::acp_tool_runtime
