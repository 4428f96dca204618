#include "quroui_runtime/acp_tool_runtime/prepare.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/exit_status_text.h"
#include "quroui_runtime/file_io.h"
#include "quroui_runtime/managed_resources.h"
#include "quroui_runtime/node_runtime/node_runtime.h"
#include "quroui_runtime/spawn.h"

namespace quroui::runtime::acp_tool_runtime {

namespace fs = std::filesystem;
using node_runtime::ResolvedNodeRuntime;

namespace {

constexpr std::string_view kLockfileStepLabel = "generate managed ACP local lockfile";
constexpr std::string_view kInstallStepLabel = "install managed ACP local artifact";
constexpr std::string_view kPreparedMessage =
    "prepared managed ACP tool under local runtime resources";
constexpr std::string_view kLocalCleanupFailure =
    "failed to clean up managed ACP local preparation staging directory";
constexpr std::string_view kBundleCleanupFailure =
    "failed to clean up managed ACP bundle preparation staging directory";

// Fixed and tiny, so it is written as text: nothing can fail to serialise.
constexpr std::string_view kDevPackageJson =
    "{\n  \"name\": \"quroui-managed-acp-dev\",\n  \"private\": true\n}";

using Failure = std::unexpected<ManagedAcpToolError>;

std::int64_t epoch_nanoseconds_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The tools' folders (0700 each): the server runs what is installed there,
// so nobody else may add to it.
std::expected<void, ManagedAcpToolError> create_directory_tree(const fs::path& dir) {
  if (std::error_code ec = base::create_private_directories(dir)) {
    return Failure(ManagedAcpToolError::io(ec));
  }
  return {};
}

// A staging root of the same name can only be the leftover of an abandoned
// run; whatever of it cannot be removed is left for the creation to trip on.
std::expected<void, ManagedAcpToolError> recreate_staging_root(const fs::path& staging_root) {
  (void)remove_tree(staging_root);
  return create_directory_tree(staging_root);
}

// Never changes the preparation's result; only a removal that failed for
// another reason than the directory being gone already is worth a line.
void clean_up_staging_root(ManagedAcpTool tool, const fs::path& staging_root,
                           std::string_view failure_message) {
  auto removed = remove_tree(staging_root);
  if (removed || removed.error().code == std::errc::no_such_file_or_directory) return;
  base::log::warn(kAcpToolRuntimeTarget, failure_message,
                  {{"tool", tool_id(tool)},
                   {"version", pinned_version(tool)},
                   {"staging_root", staging_root.string()},
                   {"error", removed.error().message}});
}

// Runs the runtime's npm with `arguments` in `project`, its cache pointed at
// this preparation's own `npm_cache`. Standard input is the null device: the
// backend's own input belongs to the host that started it.
base::Task<std::expected<void, ManagedAcpToolError>> run_npm_step(
    std::string label, const ResolvedNodeRuntime& runtime, fs::path project, fs::path npm_cache,
    std::vector<std::string> arguments, std::chrono::milliseconds time_limit) {
  auto builder = Builder::from_resolved(node_runtime::npm_command(runtime));
  builder.current_dir(project)
      .env("npm_config_cache", npm_cache.string())
      .args(arguments)
      .stdin_mode(Stdio::Null);
  auto step = run_labelled_child(std::move(builder), std::move(label), time_limit,
                                 std::string(kNpmStepStreamSeparator));
  co_return co_await std::move(step);
}

// The checks of the copy at `target`, the same as those of the project
// plus the tool-root validation every later launch relies on.
base::Task<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>> validate_copied_target(
    ManagedAcpTool tool, const ResolvedNodeRuntime& runtime, fs::path target, fs::path npm_cache,
    PrepareLimits limits) {
  auto resolved = validate_tool_root(tool, target);
  if (!resolved) co_return Failure(resolved.error());
  auto tree = co_await validate_dependency_tree(tool, target, npm_cache, runtime, limits.npm_step);
  if (!tree) co_return Failure(tree.error());
  auto smoke = co_await validate_package_smoke(tool, target, runtime, limits.smoke_test);
  if (!smoke) co_return Failure(smoke.error());
  co_return std::move(*resolved);
}

// A copy that failed its checks goes (links inside it are removed, not
// followed), so that no later validation of the tool root, which looks only
// at its files, takes it for a good installation.
void discard_rejected_copy(ManagedAcpTool tool, const fs::path& target) {
  auto removed = remove_tree(target);
  if (removed) return;
  base::log::warn(kAcpToolRuntimeTarget, "failed to remove rejected managed ACP tool copy",
                  {{"tool", tool_id(tool)},
                   {"version", pinned_version(tool)},
                   {"target_root", target.string()},
                   {"error", removed.error().message}});
}

}  // namespace

std::string staging_name(ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec,
                         std::int64_t epoch_nanoseconds) {
  return fmt::format("{}-{}-{}-{}", tool_id(tool), pinned_version(tool), spec.platform,
                     std::max<std::int64_t>(epoch_nanoseconds, 0));
}

std::expected<fs::path, ManagedAcpToolError> prepare_staging_root(
    ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec) {
  const auto now = epoch_nanoseconds_now();
  auto acp_root = managed_acp_tool_root();
  if (!acp_root) return Failure(ManagedAcpToolError("runtime cache dir unavailable"));
  return *acp_root / ".staging" / staging_name(tool, spec, now);
}

fs::path bundle_prepare_staging_root(ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec,
                                     const fs::path& bundle_root) {
  return bundle_root / ".staging" / staging_name(tool, spec, epoch_nanoseconds_now());
}

std::expected<void, ManagedAcpToolError> write_dev_package_json(const fs::path& dir) {
  if (auto written = write_text_file(dir / "package.json", kDevPackageJson); !written) {
    return Failure(ManagedAcpToolError::io(std::move(written.error())));
  }
  return {};
}

std::expected<LocalArtifactManifestWrite, ManagedAcpToolError> build_local_artifact_manifest(
    ManagedAcpTool tool, const fs::path& root) {
  const std::string_view package = npm_package(tool);
  const fs::path package_file = package_json_path(root, package);
  auto text = read_text_file(package_file);
  if (!text) return Failure(ManagedAcpToolError::io(std::move(text.error())));
  auto parsed = read_installed_package_json(*text);
  if (!parsed) {
    return Failure(
        ManagedAcpToolError(fmt::format("parse installed package manifest failed for {}: {}",
                                        package_file.string(), parsed.error().message)));
  }
  auto bin_entry = resolve_package_bin_entry(package, parsed->bin);
  if (!bin_entry) return Failure(bin_entry.error());

  // Relative to the project, and so to every copy of it; "/" whatever the
  // platform writes, since the manifest travels with shipped copies.
  fs::path entrypoint = package_root(fs::path(), package) / *bin_entry;
  std::string entry_text = base::utf8_lossy(entrypoint.string());
  std::replace(entry_text.begin(), entry_text.end(), '\\', '/');
  return LocalArtifactManifestWrite{.entrypoint = std::move(entry_text),
                                    .path_entries = {"node_modules/.bin"}};
}

std::vector<std::string> lockfile_arguments(ManagedAcpTool tool,
                                            const ManagedAcpPlatformSpec& spec) {
  return {"install",
          "--package-lock-only",
          "--ignore-scripts",
          "--include=optional",
          "--fund=false",
          "--audit=false",
          "--save-exact",
          "--os",
          std::string(spec.os),
          "--cpu",
          std::string(spec.cpu),
          fmt::format("{}@{}", npm_package(tool), pinned_version(tool))};
}

std::vector<std::string> install_arguments(const ManagedAcpPlatformSpec& spec) {
  return {"ci",
          "--omit=dev",
          "--ignore-scripts",
          "--include=optional",
          "--fund=false",
          "--audit=false",
          "--os",
          std::string(spec.os),
          "--cpu",
          std::string(spec.cpu)};
}

base::Task<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>>
prepare_local_tool_source_to_root(ManagedAcpTool tool, ManagedAcpPlatformSpec spec,
                                  const ResolvedNodeRuntime& runtime, fs::path staging_root,
                                  fs::path target, PrepareLimits limits) {
  const fs::path project = staging_root / "project";
  const fs::path npm_cache = staging_root / "npm-cache";
  for (const fs::path& dir : {project, npm_cache}) {
    if (auto created = create_directory_tree(dir); !created) co_return Failure(created.error());
  }
  if (auto written = write_dev_package_json(project); !written) co_return Failure(written.error());

  auto locked = co_await run_npm_step(std::string(kLockfileStepLabel), runtime, project, npm_cache,
                                      lockfile_arguments(tool, spec), limits.npm_step);
  if (!locked) co_return Failure(locked.error());
  auto installed = co_await run_npm_step(std::string(kInstallStepLabel), runtime, project,
                                         npm_cache, install_arguments(spec), limits.npm_step);
  if (!installed) co_return Failure(installed.error());

  auto manifest = build_local_artifact_manifest(tool, project);
  if (!manifest) co_return Failure(manifest.error());
  if (auto entry = validate_bridge_entrypoint(project, *manifest); !entry) {
    co_return Failure(entry.error());
  }
  if (auto binary = validate_platform_binary(tool, project, spec); !binary) {
    co_return Failure(binary.error());
  }
  auto tree = co_await validate_dependency_tree(tool, project, npm_cache, runtime, limits.npm_step);
  if (!tree) co_return Failure(tree.error());
  auto smoke = co_await validate_package_smoke(tool, project, runtime, limits.smoke_test);
  if (!smoke) co_return Failure(smoke.error());

  if (auto written = write_text_file(manifest_path(project), manifest_text(*manifest)); !written) {
    co_return Failure(ManagedAcpToolError::io(std::move(written.error())));
  }
  if (auto copied = materialize_directory(project, target); !copied) {
    co_return Failure(ManagedAcpToolError::io(std::move(copied.error())));
  }
  auto resolved = co_await validate_copied_target(tool, runtime, target, npm_cache, limits);
  if (!resolved) {
    discard_rejected_copy(tool, target);
    co_return Failure(resolved.error());
  }

  base::log::info(kAcpToolRuntimeTarget, kPreparedMessage,
                  {{"tool", tool_id(tool)},
                   {"version", pinned_version(tool)},
                   {"platform", spec.platform},
                   {"target_root", target.string()}});
  co_return std::move(*resolved);
}

base::Task<std::expected<bool, ManagedAcpToolError>> maybe_prepare_local_runtime_tool_source(
    ManagedAcpTool tool, ManagedAcpPlatformSpec spec, ManagedAcpToolProgressReporter reporter,
    PrepareLimits limits) {
  if (requires_bundled_resources()) co_return false;
  auto target = tool_root(tool, spec);
  if (!target) co_return Failure(target.error());
  // Whatever is there failed validation before this was called; it goes
  // first, so that a failure below never leaves it to be trusted again.
  std::error_code status_error;
  if (fs::exists(*target, status_error)) {
    if (auto removed = remove_tree(*target); !removed) {
      co_return Failure(ManagedAcpToolError::io(std::move(removed.error())));
    }
  }

  emit_progress(reporter, ManagedAcpToolProgress{
                              .message = fmt::format(
                                  "preparing managed {} artifact under local runtime resources",
                                  display_name(tool)),
                              .phase = api_types::RuntimeStatusPhase::Extracting});
  base::log::info(kAcpToolRuntimeTarget, "preparing managed ACP tool into local runtime resources",
                  {{"tool", tool_id(tool)},
                   {"version", pinned_version(tool)},
                   {"platform", spec.platform},
                   {"target_root", target->string()}});

  auto runtime = co_await node_runtime::ensure_node_runtime_with_reporter();
  if (!runtime) {
    co_return Failure(ManagedAcpToolError(
        fmt::format("prepare managed Node runtime: {}", runtime.error().message())));
  }
  auto staging_root = prepare_staging_root(tool, spec);
  if (!staging_root) co_return Failure(staging_root.error());
  if (auto created = recreate_staging_root(*staging_root); !created) {
    co_return Failure(created.error());
  }
  auto prepared = co_await prepare_local_tool_source_to_root(tool, spec, *runtime, *staging_root,
                                                             *target, limits);
  clean_up_staging_root(tool, *staging_root, kLocalCleanupFailure);
  if (!prepared) co_return Failure(prepared.error());
  co_return true;
}

base::Task<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>>
prepare_managed_acp_tool_to_root(ManagedAcpTool tool, fs::path bundle_root, PrepareLimits limits) {
  const ManagedAcpPlatformSpec spec = platform_spec();
  auto runtime = co_await node_runtime::ensure_node_runtime_with_reporter();
  if (!runtime) {
    co_return Failure(ManagedAcpToolError(
        fmt::format("prepare managed Node runtime: {}", runtime.error().message())));
  }
  const fs::path target = bundle_tool_root(bundle_root, tool, spec);
  const fs::path staging_root = bundle_prepare_staging_root(tool, spec, bundle_root);
  if (auto created = recreate_staging_root(staging_root); !created) {
    co_return Failure(created.error());
  }
  auto prepared = co_await prepare_local_tool_source_to_root(tool, spec, *runtime, staging_root,
                                                             target, limits);
  clean_up_staging_root(tool, staging_root, kBundleCleanupFailure);
  co_return prepared;
}

}  // namespace quroui::runtime::acp_tool_runtime
