#include "quroui_runtime/acp_tool_runtime/validate.h"

#include <fmt/format.h>

#include <utility>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_runtime/exit_status_text.h"
#include "quroui_runtime/file_io.h"
#include "quroui_runtime/managed_resources.h"

namespace quroui::runtime::acp_tool_runtime {
namespace {

namespace fs = std::filesystem;
using RuntimePhase = api_types::RuntimeStatusPhase;

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool anything_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A non-empty string member `key` of the object `value`.
const std::string* string_member(const base::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  const auto& text = it->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

const std::string* non_empty_string(const base::Json& value) {
  if (!value.is_string()) return nullptr;
  const auto& text = value.get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// The first shipped copy of `tool` under the usable resource roots.
std::optional<fs::path> shipped_copy(ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec) {
  for (const auto& source : resource_roots()) {
    fs::path candidate = bundle_tool_root(source.path, tool, spec);
    if (directory_at(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::expected<ResolvedManagedAcpTool, ManagedAcpToolError> validate_tool_root(
    ManagedAcpTool tool, const fs::path& root, const ManagedAcpToolProgressReporter& reporter) {
  emit_progress(reporter, ManagedAcpToolProgress{
                              .message = fmt::format("validating managed {} artifact under {}",
                                                     display_name(tool), root.string()),
                              .phase = RuntimePhase::Validating,
                          });
  const fs::path manifest_file = manifest_path(root);
  auto text = read_text_file(manifest_file);
  if (!text) return std::unexpected(ManagedAcpToolError::io(std::move(text.error())));
  auto manifest = read_manifest(*text);
  if (!manifest) {
    return std::unexpected(
        ManagedAcpToolError(fmt::format("parse local ACP manifest failed for {}: {}",
                                        manifest_file.string(), manifest.error().message)));
  }
  fs::path entrypoint = root / manifest->entrypoint;
  if (!regular_file_at(entrypoint)) {
    return std::unexpected(ManagedAcpToolError(
        fmt::format("managed ACP entrypoint missing: {}", entrypoint.string())));
  }
  if (auto binary = validate_platform_binary(tool, root, platform_spec()); !binary) {
    return std::unexpected(std::move(binary.error()));
  }
  std::vector<fs::path> path_entries;
  for (const auto& entry : manifest->path_entries) {
    fs::path joined = root / entry;
    if (anything_at(joined)) path_entries.push_back(std::move(joined));
  }
  ResolvedManagedAcpTool resolved{
      .version = std::string(pinned_version(tool)),
      .root = root,
      .entrypoint = std::move(entrypoint),
      .path_entries = std::move(path_entries),
      .tool = tool,
  };
  emit_progress(reporter,
                ManagedAcpToolProgress{
                    .message = fmt::format("managed {} artifact is ready", display_name(tool)),
                    .phase = RuntimePhase::Ready,
                });
  return resolved;
}

std::expected<void, ManagedAcpToolError> validate_platform_binary(
    ManagedAcpTool tool, const fs::path& root, const ManagedAcpPlatformSpec& spec) {
  fs::path binary = agent_executable_path(root, tool, spec);
  if (regular_file_at(binary)) return {};
  return std::unexpected(ManagedAcpToolError(fmt::format(
      "expected managed {} platform binary missing: {}", display_name(tool), binary.string())));
}

std::expected<void, ManagedAcpToolError> validate_bridge_entrypoint(
    const fs::path& root, const LocalArtifactManifestWrite& manifest) {
  fs::path entrypoint = root / manifest.entrypoint;
  if (regular_file_at(entrypoint)) return {};
  return std::unexpected(ManagedAcpToolError(
      fmt::format("resolved managed ACP entrypoint missing: {}", entrypoint.string())));
}

std::expected<std::string, ManagedAcpToolError> resolve_package_bin_entry(
    std::string_view package_name, const base::Json& bin) {
  if (const auto* text = non_empty_string(bin)) return *text;
  if (bin.is_object()) {
    if (const auto* own = string_member(bin, package_short_name(package_name))) return *own;
    // The members are held in ascending key order, so the first usable one
    // does not depend on the order in the file.
    for (const auto& [key, value] : bin.items()) {
      if (const auto* text = non_empty_string(value)) return *text;
    }
  }
  return std::unexpected(ManagedAcpToolError(
      fmt::format("package {} does not expose a usable bin entry", package_name)));
}

std::expected<SmokeTarget, ManagedAcpToolError> resolve_package_smoke_target(
    const fs::path& root, const InstalledPackageJson& package) {
  const fs::path package_dir = package_root(root, package.name);
  auto import_of = [&](const std::string& relative) {
    return SmokeTarget{SmokeTarget::Kind::Import, package_dir / relative};
  };
  if (const auto* text = non_empty_string(package.exports)) return import_of(*text);
  if (package.exports.is_object()) {
    if (const auto* dot = string_member(package.exports, ".")) return import_of(*dot);
    auto dot = package.exports.find(".");
    if (dot != package.exports.end() && dot->is_object()) {
      if (const auto* entry = string_member(*dot, "import")) return import_of(*entry);
      if (const auto* entry = string_member(*dot, "default")) return import_of(*entry);
    }
  }
  if (package.main && !package.main->empty()) return import_of(*package.main);
  auto bin = resolve_package_bin_entry(package.name, package.bin);
  if (!bin) return std::unexpected(std::move(bin.error()));
  return SmokeTarget{SmokeTarget::Kind::Check, package_dir / *bin};
}

std::vector<std::string> smoke_arguments(const SmokeTarget& target) {
  if (target.kind == SmokeTarget::Kind::Check) return {"--check", target.path.string()};
  // The module is loaded through its file URL so that its top-level code
  // runs, whatever characters the path holds.
  return {"--input-type=module", "-e",
          "import { pathToFileURL } from 'node:url'; await "
          "import(pathToFileURL(process.argv[1]).href);",
          target.path.string()};
}

base::Task<std::expected<void, ManagedAcpToolError>> run_labelled_child(
    Builder builder, std::string label, std::chrono::milliseconds time_limit,
    std::string separator) {
  builder.time_limit(time_limit);
  auto run = std::move(builder).output();
  auto output = co_await std::move(run);
  if (!output) {
    if (output.error() == std::errc::timed_out) {
      co_return std::unexpected(ManagedAcpToolError(
          fmt::format("{} timed out after {}s", label, limit_seconds_text(time_limit))));
    }
    co_return std::unexpected(ManagedAcpToolError::io(output.error()));
  }
  if (output->status.success()) co_return std::expected<void, ManagedAcpToolError>{};
  co_return std::unexpected(ManagedAcpToolError(fmt::format("{} failed with exit code {}: {}",
                                                            label, exit_code_text(output->status),
                                                            output_detail(*output, separator))));
}

std::string output_detail(const Output& output, std::string_view separator) {
  std::string err = base::utf8_lossy(output.stderr_bytes);
  std::string out = base::utf8_lossy(output.stdout_bytes);
  std::string_view err_text = base::trim_unicode(err);
  std::string_view out_text = base::trim_unicode(out);
  if (err_text.empty()) return std::string(out_text);
  if (out_text.empty()) return std::string(err_text);
  return fmt::format("{}{}{}", err_text, separator, out_text);
}

std::string exit_code_text(const ExitStatus& status) {
  return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

base::Task<std::expected<void, ManagedAcpToolError>> validate_package_smoke(
    ManagedAcpTool tool, fs::path root, const node_runtime::ResolvedNodeRuntime& runtime,
    std::chrono::milliseconds time_limit) {
  const fs::path package_file = package_json_path(root, npm_package(tool));
  auto text = read_text_file(package_file);
  if (!text) co_return std::unexpected(ManagedAcpToolError::io(std::move(text.error())));
  auto package = read_installed_package_json(*text);
  if (!package) {
    co_return std::unexpected(
        ManagedAcpToolError(fmt::format("parse installed package manifest failed for {}: {}",
                                        package_file.string(), package.error().message)));
  }
  auto target = resolve_package_smoke_target(root, *package);
  if (!target) co_return std::unexpected(std::move(target.error()));

  // The runtime's own variables are not given: the load test sees the
  // builder's clean environment only.
  Builder builder = Builder::clean_cli(runtime.node.string());
  builder.current_dir(root).args(smoke_arguments(*target));
  std::string label = fmt::format("smoke test for managed {} package", display_name(tool));
  auto check = run_labelled_child(std::move(builder), std::move(label), time_limit);
  co_return co_await std::move(check);
}

base::Task<std::expected<void, ManagedAcpToolError>> validate_dependency_tree(
    ManagedAcpTool tool, fs::path root, fs::path npm_cache,
    const node_runtime::ResolvedNodeRuntime& runtime, std::chrono::milliseconds time_limit) {
  Builder builder = Builder::from_resolved(node_runtime::npm_command(runtime));
  // npm reads nothing here; the backend's standard input belongs to its host.
  builder.current_dir(root)
      .env("npm_config_cache", npm_cache.string())
      .args({"ls", "--omit=dev", "--all"})
      .stdin_mode(Stdio::Null);
  std::string label = fmt::format("validate managed {} dependency tree", display_name(tool));
  auto check = run_labelled_child(std::move(builder), std::move(label), time_limit);
  co_return co_await std::move(check);
}

std::expected<std::optional<ResolvedManagedAcpTool>, ManagedAcpToolError>
activate_local_tool_source(ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec,
                           const fs::path& target, const ManagedAcpToolProgressReporter& reporter) {
  if (requires_bundled_resources()) {
    auto root = bundled_root();
    if (!root) {
      return std::unexpected(ManagedAcpToolError("bundled managed resources root unavailable"));
    }
    fs::path expected = bundle_tool_root(*root, tool, spec);
    if (!directory_at(expected)) {
      return std::unexpected(ManagedAcpToolError(fmt::format(
          "bundled managed {} artifact missing under {}", display_name(tool), expected.string())));
    }
  }
  auto source = shipped_copy(tool, spec);
  if (!source) return std::optional<ResolvedManagedAcpTool>{};

  emit_progress(reporter, ManagedAcpToolProgress{
                              .message = fmt::format("activating managed {} artifact from {}",
                                                     display_name(tool), source->string()),
                              .phase = RuntimePhase::Extracting,
                          });
  const std::string source_text = source->string();
  const std::string target_text = target.string();
  if (auto copied = materialize_directory(*source, target); !copied) {
    base::log::warn(kAcpToolRuntimeTarget, "failed to activate local managed ACP tool source",
                    {{"tool", tool_id(tool)},
                     {"version", pinned_version(tool)},
                     {"source_root", source_text},
                     {"target_root", target_text},
                     {"error", copied.error().message}});
    return std::unexpected(
        ManagedAcpToolError(fmt::format("bundled managed {} artifact is invalid under {}: {}",
                                        display_name(tool), source_text, copied.error().message)));
  }
  auto resolved = validate_tool_root(tool, target, reporter);
  if (!resolved) {
    base::log::warn(kAcpToolRuntimeTarget, "local managed ACP tool source failed validation",
                    {{"tool", tool_id(tool)},
                     {"version", pinned_version(tool)},
                     {"source_root", source_text},
                     {"target_root", target_text},
                     {"error", resolved.error().message()}});
    (void)remove_tree(target);
    return std::unexpected(ManagedAcpToolError(
        fmt::format("bundled managed {} artifact failed validation under {}: {}",
                    display_name(tool), source_text, resolved.error().message())));
  }
  base::log::info(kAcpToolRuntimeTarget, "managed ACP tool activated from local resources",
                  {{"tool", tool_id(tool)},
                   {"version", pinned_version(tool)},
                   {"source_root", source_text},
                   {"target_root", target_text}});
  return std::optional<ResolvedManagedAcpTool>(std::move(*resolved));
}

node_runtime::DoctorRow doctor_row(ManagedAcpTool tool) {
  const std::string name(tool_id(tool));
  auto root = tool_root(tool, platform_spec());
  if (!root) return {name, "unavailable", root.error().message()};
  auto not_installed = [&] {
    return node_runtime::DoctorRow{
        name, "managed", fmt::format("not installed (expected under {})", root->string())};
  };
  if (!anything_at(*root)) {
    if (auto shipped = shipped_copy(tool, platform_spec()))
      return {name, "local", shipped->string()};
    return not_installed();
  }
  auto resolved = validate_tool_root(tool, *root);
  if (resolved) return {name, "managed", resolved->entrypoint.string()};
  if (!anything_at(*root)) return not_installed();
  return {name, "managed",
          fmt::format("{} (root: {})", resolved.error().message(), root->string())};
}

std::array<node_runtime::DoctorRow, 2> doctor_snapshot() {
  return {doctor_row(ManagedAcpTool::CodexAcp), doctor_row(ManagedAcpTool::ClaudeAgentAcp)};
}

}  // namespace quroui::runtime::acp_tool_runtime
