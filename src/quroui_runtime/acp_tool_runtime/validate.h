// Checks of an installed ACP bridge and the activation of a shipped copy.
//
// A tool root is trusted when its manifest parses and its entry script and
// native agent program are regular files; nothing is run for that, so the
// check is cheap enough to precede every launch. A freshly installed npm
// project gets two more checks that do run children: `npm ls` over its
// dependency tree and a load test of the bridge package with node.
//
// Log events use the target "quroui_runtime::acp_tool_runtime".
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_runtime/acp_tool_runtime/manifest.h"
#include "quroui_runtime/acp_tool_runtime/types.h"
#include "quroui_runtime/node_runtime/node_runtime.h"
#include "quroui_runtime/node_runtime/types.h"
#include "quroui_runtime/spawn.h"

namespace quroui::runtime::acp_tool_runtime {

inline constexpr std::string_view kAcpToolRuntimeTarget = "quroui_runtime::acp_tool_runtime";

// How long the load test of a package may run.
inline constexpr std::chrono::milliseconds kSmokeTestTimeLimit = std::chrono::seconds(20);
// How long one npm run (`npm ls` here, the two installation steps of the
// local preparation) may take: the same bound as the Node download. A hung
// npm would otherwise hold the process-wide install lock for ever.
inline constexpr std::chrono::milliseconds kNpmStepTimeLimit = std::chrono::seconds(600);

// Reports "validating managed <display name> artifact under <root>", reads
// and parses <root>/manifest.json, and requires the entry script and the
// native agent program to be regular files; manifest path entries that do
// not exist are dropped. On success reports "managed <display name>
// artifact is ready" (phase ready). Failures are returned, not reported:
//   manifest unreadable     the system's text
//   manifest not valid      "parse local ACP manifest failed for <path>: <reader's text>"
//   entry script missing    "managed ACP entrypoint missing: <path>"
//   agent program missing   see validate_platform_binary
std::expected<ResolvedManagedAcpTool, ManagedAcpToolError> validate_tool_root(
    ManagedAcpTool tool, const std::filesystem::path& root,
    const ManagedAcpToolProgressReporter& reporter = {});

// The native agent program of the platform package under the npm project
// `root` must be a regular file (permissions are not looked at); otherwise
// "expected managed <display name> platform binary missing: <path>".
std::expected<void, ManagedAcpToolError> validate_platform_binary(
    ManagedAcpTool tool, const std::filesystem::path& root, const ManagedAcpPlatformSpec& spec);

// <root>/<manifest entrypoint> must be a regular file; otherwise "resolved
// managed ACP entrypoint missing: <path>".
std::expected<void, ManagedAcpToolError> validate_bridge_entrypoint(
    const std::filesystem::path& root, const LocalArtifactManifestWrite& manifest);

// The package's command script relative to its root, from its "bin" value:
// a non-empty string as it stands; in an object, the member named after the
// package's short name when its value is a non-empty string, else the first
// member in ascending key order with a non-empty string value. Anything else
// fails with "package <name> does not expose a usable bin entry".
std::expected<std::string, ManagedAcpToolError> resolve_package_bin_entry(
    std::string_view package_name, const base::Json& bin);

// What the load test runs: a module imported (its top-level code runs) or a
// script only parsed ("--check").
struct SmokeTarget {
  enum class Kind { Import, Check };
  Kind kind = Kind::Import;
  std::filesystem::path path;

  friend bool operator==(const SmokeTarget&, const SmokeTarget&) = default;
};

// The load-test target of `package` installed under the npm project `root`:
// "exports" as a non-empty string, or its "." member as a non-empty string,
// or that member's "import" then "default" when "." is an object; else a
// non-empty "main"; all imported. Without any, the bin entry, only checked.
std::expected<SmokeTarget, ManagedAcpToolError> resolve_package_smoke_target(
    const std::filesystem::path& root, const InstalledPackageJson& package);

// The node arguments of the load test for `target`.
std::vector<std::string> smoke_arguments(const SmokeTarget& target);

// How the two streams of a failed check are joined in its detail; the npm
// installation steps join them without the line break.
inline constexpr std::string_view kCheckStreamSeparator = "\n; stdout: ";
inline constexpr std::string_view kNpmStepStreamSeparator = "; stdout: ";

// The detail of a failed child: both streams decoded (invalid UTF-8
// replaced) and trimmed; "<stderr><separator><stdout>" when both have text,
// else whichever has (possibly the empty text).
std::string output_detail(const Output& output, std::string_view separator = kCheckStreamSeparator);

// Runs `builder` to the end with both streams collected, bounded by
// `time_limit`: nothing on exit code 0; otherwise "<label> failed with exit
// code Some(1): <detail>" (None for a signal), "<label> timed out after
// <n>s" (the child's whole group killed), or the system's text when it
// cannot be started or waited for.
base::Task<std::expected<void, ManagedAcpToolError>> run_labelled_child(
    Builder builder, std::string label, std::chrono::milliseconds time_limit,
    std::string separator = std::string(kCheckStreamSeparator));

// "Some(<code>)" for a child that exited, "None" for one a signal ended.
std::string exit_code_text(const ExitStatus& status);

// Loads the tool's bridge package from the npm project `root` with the
// runtime's node (clean environment, working directory `root`), bounded by
// `time_limit`. Errors:
//   package.json unreadable   the system's text
//   package.json not valid    "parse installed package manifest failed for <path>: <reader's text>"
//   no target                 see resolve_package_smoke_target
//   bound reached             "smoke test for managed <display name> package timed out after 20s"
//   start or wait failed      the system's text
//   not exit code 0           "smoke test for managed <display name> package failed with exit
//                             code Some(1): <detail>"
base::Task<std::expected<void, ManagedAcpToolError>> validate_package_smoke(
    ManagedAcpTool tool, std::filesystem::path root,
    const node_runtime::ResolvedNodeRuntime& runtime,
    std::chrono::milliseconds time_limit = kSmokeTestTimeLimit);

// Runs the runtime's npm with "ls --omit=dev --all" in the npm project
// `root`, npm_config_cache set to `npm_cache`, bounded by `time_limit`.
// Errors: "validate managed <display name> dependency tree failed with exit
// code Some(1): <detail>", "validate managed <display name> dependency tree
// timed out after 600s", or the system's text when npm cannot be started.
base::Task<std::expected<void, ManagedAcpToolError>> validate_dependency_tree(
    ManagedAcpTool tool, std::filesystem::path root, std::filesystem::path npm_cache,
    const node_runtime::ResolvedNodeRuntime& runtime,
    std::chrono::milliseconds time_limit = kNpmStepTimeLimit);

// Activates the copy of `tool` shipped in the managed resources into
// `target` (removing what was there) and validates it there. Nothing (no
// report) when no shipped copy exists, which is always so in mode Download.
// In mode Bundled a missing shipped root or copy is an error ("bundled
// managed resources root unavailable", "bundled managed <display name>
// artifact missing under <copy>"). A failed copy gives "bundled managed
// <display name> artifact is invalid under <source>: <text>"; a copy that
// does not validate is removed and gives "bundled managed <display name>
// artifact failed validation under <source>: <message>".
std::expected<std::optional<ResolvedManagedAcpTool>, ManagedAcpToolError>
activate_local_tool_source(ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec,
                           const std::filesystem::path& target,
                           const ManagedAcpToolProgressReporter& reporter = {});

// The doctor line of `tool`, named by its identifier; reports nothing.
node_runtime::DoctorRow doctor_row(ManagedAcpTool tool);
// The lines of codex-acp and claude-agent-acp, in that order.
std::array<node_runtime::DoctorRow, 2> doctor_snapshot();

}  // namespace quroui::runtime::acp_tool_runtime
