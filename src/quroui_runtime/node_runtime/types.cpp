#include "quroui_runtime/node_runtime/types.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/private_files.h"
#include "quroui_common/os_error.h"
#include "quroui_runtime/failure_text.h"
#include "quroui_runtime/shell_env.h"

namespace quroui::runtime::node_runtime {
namespace {

namespace fs = std::filesystem;
using api_types::RuntimeFailureKind;

// Writes `path` as an empty file, creating it or truncating it.
std::optional<std::error_code> write_empty_npmrc(const fs::path& path) {
  if (std::error_code ec = base::write_private_file(path, {})) return ec;
  return std::nullopt;
}

// Picks the launcher of npm or npx: `<root>/bin/<name>` run directly, or node
// running the cli script.
struct NpmLauncher {
  fs::path program;
  std::vector<std::string> args;
};
std::optional<NpmLauncher> find_npm_launcher(const fs::path& root, const fs::path& node,
                                             std::string_view name) {
  std::error_code ec;
  fs::path direct = root / "bin" / name;
  if (fs::is_regular_file(direct, ec)) return NpmLauncher{direct, {}};
  fs::path script = root / "lib" / "node_modules" / "npm" / "bin" / fmt::format("{}-cli.js", name);
  if (fs::is_regular_file(script, ec)) return NpmLauncher{node, {script.string()}};
  return std::nullopt;
}

}  // namespace

std::string_view source_word(NodeRuntimeSource source) {
  return source == NodeRuntimeSource::Bundled ? "bundled" : "managed";
}

std::string_view debug_name(NodeTool tool) {
  switch (tool) {
    case NodeTool::Node:
      return "Node";
    case NodeTool::Npm:
      return "Npm";
    case NodeTool::Npx:
      return "Npx";
  }
  return "Node";
}

NodeRuntimeError NodeRuntimeError::io_system(const std::error_code& error) {
  return NodeRuntimeError(common::os_error_text(error));
}

FailureClassification classify_error(const NodeRuntimeError& error) {
  std::string lower = failure_text_lowercase(error.message());
  if (failure_text_contains_any(lower, {"timed out"}))
    return {RuntimeFailureKind::Timeout, std::nullopt};
  if (auto status = failure_text_http_status(lower)) {
    return {RuntimeFailureKind::HttpStatus, status};
  }
  if (failure_text_contains_any(lower, {"unsupported"})) {
    return {RuntimeFailureKind::UnsupportedPlatform, std::nullopt};
  }
  if (failure_text_contains_any(
          lower, {"bundled node runtime missing", "bundled managed resources root unavailable"})) {
    return {RuntimeFailureKind::BundledResourceMissing, std::nullopt};
  }
  if (failure_text_contains_any(
          lower, {"bundled node runtime is invalid", "bundled node runtime failed validation"})) {
    return {RuntimeFailureKind::BundledResourceInvalid, std::nullopt};
  }
  if (failure_text_contains_any(lower, {"checksum mismatch"})) {
    return {RuntimeFailureKind::ChecksumMismatch, std::nullopt};
  }
  if (failure_text_contains_any(lower, {"validate", "executable missing", "entrypoint missing"})) {
    return {RuntimeFailureKind::ValidationFailed, std::nullopt};
  }
  if (failure_text_contains_any(lower, {"download", "extract", "connect failed"})) {
    return {RuntimeFailureKind::DownloadFailed, std::nullopt};
  }
  return {RuntimeFailureKind::Unknown, std::nullopt};
}

void emit_progress(const NodeRuntimeProgressReporter& reporter, NodeRuntimeProgress progress) {
  if (reporter) reporter(std::move(progress));
}

NodeRuntimeError install_error(NodeRuntimeError error,
                               const NodeRuntimeProgressReporter& reporter) {
  if (reporter) {
    auto classification = classify_error(error);
    reporter(NodeRuntimeProgress{.message = error.message(),
                                 .status_code = classification.status_code,
                                 .phase = api_types::RuntimeStatusPhase::Failed,
                                 .failure_kind = classification.kind});
  }
  return error;
}

std::expected<std::vector<std::pair<std::string, std::string>>, NodeRuntimeError> npm_environment(
    const fs::path& root, std::optional<std::string_view> backend_path) {
  std::vector<std::string> entries = {(root / "bin").string(),
                                      (root / "tools" / "global" / "bin").string()};
  for (const auto& entry : entries) {
    if (entry.find(':') != std::string::npos) {
      return std::unexpected(
          NodeRuntimeError("failed to build PATH: path segment contains separator `:`"));
    }
  }
  std::string path = entries[0] + ":" + entries[1];
  if (backend_path) {
    // Every piece of the backend's PATH is kept as it is, empty ones
    // included, so an empty PATH still adds one (empty) entry.
    path += ':';
    path += *backend_path;
  }
  return std::vector<std::pair<std::string, std::string>>{
      {"PATH", std::move(path)},
      {"npm_config_cache", (root / "cache").string()},
      {"npm_config_userconfig", (root / "blank_user_npmrc").string()},
      {"npm_config_globalconfig", (root / "blank_global_npmrc").string()},
      {"npm_config_prefix", (root / "tools" / "global").string()},
  };
}

std::expected<ResolvedNodeRuntime, NodeRuntimeError> runtime_from_root(const fs::path& root,
                                                                       NodeRuntimeSource source) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return std::unexpected(
        NodeRuntimeError(fmt::format("managed node runtime directory missing: {}", root.string())));
  }
  for (const fs::path& dir :
       {root / "cache", root / "tools" / "global", root / "tools" / "global" / "bin"}) {
    if (std::error_code made = base::create_private_directories(dir)) {
      return std::unexpected(NodeRuntimeError::io_system(made));
    }
  }
  for (const char* name : {"blank_user_npmrc", "blank_global_npmrc"}) {
    if (auto failure = write_empty_npmrc(root / name)) {
      return std::unexpected(NodeRuntimeError::io_system(*failure));
    }
  }

  fs::path node = root / "bin" / "node";
  if (!fs::is_regular_file(node, ec)) {
    return std::unexpected(
        NodeRuntimeError(fmt::format("managed node executable missing: {}", node.string())));
  }
  auto npm = find_npm_launcher(root, node, "npm");
  if (!npm) {
    return std::unexpected(
        NodeRuntimeError(fmt::format("managed npm entrypoint missing under {}", root.string())));
  }
  auto npx = find_npm_launcher(root, node, "npx");
  if (!npx) {
    return std::unexpected(
        NodeRuntimeError(fmt::format("managed npx entrypoint missing under {}", root.string())));
  }

  wait_for_process_path();
  const char* backend_path = std::getenv("PATH");
  auto env = npm_environment(
      root, backend_path ? std::optional<std::string_view>(backend_path) : std::nullopt);
  if (!env) return std::unexpected(env.error());

  ResolvedNodeRuntime runtime;
  runtime.root = root;
  runtime.node = std::move(node);
  runtime.npm_program = std::move(npm->program);
  runtime.npm_args = std::move(npm->args);
  runtime.npx_program = std::move(npx->program);
  runtime.npx_args = std::move(npx->args);
  runtime.env = std::move(*env);
  runtime.source = source;
  return runtime;
}

ResolvedCommand npm_command(const ResolvedNodeRuntime& runtime) {
  return ResolvedCommand{runtime.npm_program, runtime.npm_args, runtime.env};
}

ResolvedCommand npx_command(const ResolvedNodeRuntime& runtime) {
  return ResolvedCommand{runtime.npx_program, runtime.npx_args, runtime.env};
}

ResolvedCommand tool_command(NodeTool tool, const ResolvedNodeRuntime& runtime) {
  switch (tool) {
    case NodeTool::Npm:
      return npm_command(runtime);
    case NodeTool::Npx:
      return npx_command(runtime);
    case NodeTool::Node:
      break;
  }
  return ResolvedCommand{runtime.node, {}, {}};
}

}  // namespace quroui::runtime::node_runtime
