// Proof that a Node runtime directory works before the system trusts it:
// node, npm and npx each answer "--version" with a semantic version.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_runtime/node_runtime/resolved_command.h"
#include "quroui_runtime/node_runtime/semver.h"
#include "quroui_runtime/node_runtime/types.h"

namespace quroui::runtime::node_runtime {

// How long one "--version" probe may run. A runtime whose node or npm hangs
// (a broken install, a launcher waiting on something) would otherwise hold
// the install lock and every caller behind it for ever.
inline constexpr std::chrono::milliseconds kVersionProbeTimeLimit = std::chrono::seconds(20);

// Validates the runtime under `root`: reports "validating managed Node
// runtime under <root>" (phase validating), builds the record with
// runtime_from_root (source Managed; its error is returned unreported), then
// probes node, npm and npx in that order, each only after the previous one
// succeeded. The first failing probe's error is reported once as failed with
// kind validation_failed and returned. On success the record's version is
// node's (npm's and npx's only have to parse); nothing more is reported.
// Any node version that parses is accepted. Every probe gets
// `probe_time_limit`.
base::Task<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> validate_managed_runtime(
    std::filesystem::path root, NodeRuntimeProgressReporter reporter = {},
    std::chrono::milliseconds probe_time_limit = kVersionProbeTimeLimit);

// The probes of validate_managed_runtime on an already built record: the
// record with node's version, or the first probe's error (not reported).
base::Task<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> validate_runtime(
    ResolvedNodeRuntime runtime,
    std::chrono::milliseconds probe_time_limit = kVersionProbeTimeLimit);

// Runs `command` with "--version" appended after its own arguments, its env
// on top of the cleaned process environment and standard input from the
// null device, and parses what it prints on standard output (standard error
// is ignored; output that is not UTF-8 counts as empty). Errors, `label`
// naming the tool:
//   cannot be started or waited on  "<label> failed to start: <os text>"
//   exit code non-zero or a signal   "<label> exited with exit status: 1"
//                                    / "... with signal: 9 (SIGKILL)"
//   still running after `time_limit` "<label> timed out after 20s"; its whole
//                                    process group is killed
//   not a version                    see parse_version_output
base::Task<std::expected<SemanticVersion, NodeRuntimeError>> command_version(
    ResolvedCommand command, std::string label,
    std::chrono::milliseconds time_limit = kVersionProbeTimeLimit);

// Trims Unicode white space from both ends, drops every leading lower-case
// "v", and parses the rest as a strict semantic version; on failure
// "<label> returned non-semver version output '<text after trimming>':
// <parser's reason>".
std::expected<SemanticVersion, NodeRuntimeError> parse_version_output(std::string_view text,
                                                                      std::string_view label);

// Reports `error` as failed with kind validation_failed (whatever its text
// says) and gives it back unchanged.
NodeRuntimeError validation_error(NodeRuntimeError error,
                                  const NodeRuntimeProgressReporter& reporter);

}  // namespace quroui::runtime::node_runtime
