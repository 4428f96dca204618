// Local preparation of an ACP bridge: npm, run from the managed Node
// runtime, installs the pinned package for the tool platform into a
// throw-away npm project under a staging directory; the project is checked,
// given its manifest.json and copied to the target root, where it is checked
// again.
//
// Two paths use the one pipeline: the runtime path installs into the tool
// root in the runtime cache (mode Download only), the packaging path lays a
// tool out under a bundle root for shipping.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_runtime/acp_tool_runtime/manifest.h"
#include "quroui_runtime/acp_tool_runtime/types.h"
#include "quroui_runtime/acp_tool_runtime/validate.h"
#include "quroui_runtime/node_runtime/types.h"

namespace quroui::runtime::acp_tool_runtime {

// The name of the staging project's package.json.
inline constexpr std::string_view kDevPackageName = "quroui-managed-acp-dev";

// "<identifier>-<version>-<platform>-<nanoseconds since the epoch>" (0 for
// a clock before the epoch).
std::string staging_name(ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec,
                         std::int64_t epoch_nanoseconds);

// <managed ACP tool root>/.staging/<staging name for now>, not created;
// "runtime cache dir unavailable" without a runtime root.
std::expected<std::filesystem::path, ManagedAcpToolError> prepare_staging_root(
    ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec);
// <bundle_root>/.staging/<staging name for now>, not created.
std::filesystem::path bundle_prepare_staging_root(ManagedAcpTool tool,
                                                  const ManagedAcpPlatformSpec& spec,
                                                  const std::filesystem::path& bundle_root);

// Writes <dir>/package.json: {"name": "quroui-managed-acp-dev", "private":
// true}, two-space indent, no final newline.
std::expected<void, ManagedAcpToolError> write_dev_package_json(const std::filesystem::path& dir);

// The manifest of the bridge installed in the npm project `root`: the
// entrypoint "node_modules/<package segments>/<bin entry>" with "/"
// separators, and the one path entry "node_modules/.bin".
std::expected<LocalArtifactManifestWrite, ManagedAcpToolError> build_local_artifact_manifest(
    ManagedAcpTool tool, const std::filesystem::path& root);

// The npm arguments of the two installation steps, after npm's own.
std::vector<std::string> lockfile_arguments(ManagedAcpTool tool,
                                            const ManagedAcpPlatformSpec& spec);
std::vector<std::string> install_arguments(const ManagedAcpPlatformSpec& spec);

// Limits of the child processes of one preparation.
struct PrepareLimits {
  std::chrono::milliseconds npm_step = kNpmStepTimeLimit;
  std::chrono::milliseconds smoke_test = kSmokeTestTimeLimit;
};

// The pipeline, from the empty staging root to a validated `target`:
// project and npm cache created, package.json written, npm resolves the
// lockfile and installs from it, the manifest is built, the entry script,
// agent program, dependency tree and load test are checked, manifest.json
// is written, the project is copied to `target` (replacing it) and `target`
// is validated, its dependency tree and load test run again. When a check
// after the copy fails, the copy is removed before the error is returned,
// so that a rejected installation never validates later. The first failure
// ends it; the staging root is the caller's to remove.
base::Task<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>>
prepare_local_tool_source_to_root(ManagedAcpTool tool, ManagedAcpPlatformSpec spec,
                                  const node_runtime::ResolvedNodeRuntime& runtime,
                                  std::filesystem::path staging_root, std::filesystem::path target,
                                  PrepareLimits limits = {});

// The runtime path. In mode Bundled: false at once, nothing touched or
// reported. Otherwise the tool root is removed, one extracting step
// "preparing managed <display name> artifact under local runtime resources"
// is reported, the Node runtime is ensured ("prepare managed Node runtime:
// <text>" on failure), and the pipeline runs in a fresh staging root that is
// removed afterwards whatever the outcome. True when the tool root now holds
// a checked installation.
base::Task<std::expected<bool, ManagedAcpToolError>> maybe_prepare_local_runtime_tool_source(
    ManagedAcpTool tool, ManagedAcpPlatformSpec spec, ManagedAcpToolProgressReporter reporter = {},
    PrepareLimits limits = {});

// The packaging path: prepares `tool` into bundle_tool_root(bundle_root)
// through a staging root under `bundle_root`, removed afterwards. Looks at
// no mode and reports nothing.
base::Task<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>>
prepare_managed_acp_tool_to_root(ManagedAcpTool tool, std::filesystem::path bundle_root,
                                 PrepareLimits limits = {});

}  // namespace quroui::runtime::acp_tool_runtime
