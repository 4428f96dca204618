// The front door of the managed Node runtime: the process-wide cached
// runtime (re-validated on every request, installed at most once at a time
// inside the process), how a configured command text is to be launched, and
// the Node rows of the doctor report.
//
// Log events use the target "quroui_runtime::node_runtime".
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_mutex.h"
#include "base/task.h"
#include "quroui_runtime/node_runtime/resolved_command.h"
#include "quroui_runtime/node_runtime/types.h"

namespace quroui::runtime::node_runtime {

// The process-wide cache: at most one runtime, guarded by `mutex`. The mutex
// is held only to copy the runtime out, put one in or empty the slot, never
// across validation or installation.
struct ManagedRuntimeCache {
  base::AsyncMutex mutex;
  std::optional<ResolvedNodeRuntime> runtime;
};

// The one cache of the process, created empty on first use and never torn
// down.
ManagedRuntimeCache& managed_runtime_cache();

// The cached runtime after a fresh validate_managed_runtime of its root
// (reporting its validating step, and the ready step of emit_runtime_ready
// on success); the validated record (source Managed, version just measured)
// replaces the cached one. An empty cache gives nothing without validating;
// a runtime that no longer validates is dropped from the cache with the
// WARN event "managed node runtime cache invalidated" (error, root) and
// nothing is returned.
base::Task<std::optional<ResolvedNodeRuntime>> cached_managed_runtime(
    NodeRuntimeProgressReporter reporter = {});

// The runtime for whoever needs node, npm or npx: the cached one when it
// still validates; otherwise, under the process-wide install mutex, the
// cache is looked at once more (a caller that waited usually finds what the
// previous holder installed) and only then install_and_validate_with_reporter
// runs, its result going into the cache. Installation errors come back
// unchanged and leave the cache empty. Logs INFO "node runtime selected" for
// the runtime returned.
base::Task<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> ensure_node_runtime_with_reporter(
    NodeRuntimeProgressReporter reporter = {});

// How a command text is to be launched.
struct RuntimeCommandProbe {
  enum class Kind {
    ExplicitPath,  // contains a slash or a backslash: used as it stands
    PathLookup,    // any other name, the empty one included: looked up in PATH
    ManagedTool,   // exactly "node", "npm" or "npx": served by the managed runtime
  };
  Kind kind = Kind::PathLookup;
  // The trimmed command text.
  std::string text;
  // Set for ManagedTool only.
  std::optional<NodeTool> tool;

  friend bool operator==(const RuntimeCommandProbe&, const RuntimeCommandProbe&) = default;
};

// "explicit-path", "path-lookup" or "node-tool".
std::string_view probe_log_word(RuntimeCommandProbe::Kind kind);

// Classifies `command` after trimming surrounding white space (the names
// are compared case-sensitively) and logs DEBUG "node runtime probe
// decided" (command, probe, and tool for ManagedTool). Touches nothing on
// disk.
RuntimeCommandProbe probe_runtime_command(std::string_view command);

// A launchable command for `command`: for node/npm/npx the managed
// runtime's tool_command (ensuring the runtime; its error's message on
// failure); for another bare name the PATH lookup's result with no
// arguments ("command '<name>' not found in PATH"); for a path the path
// itself when its metadata can be read, links followed ("command '<path>'
// not found").
base::Task<std::expected<ResolvedCommand, std::string>> ensure_runtime_command_with_reporter(
    std::string command, NodeRuntimeProgressReporter reporter = {});

// Logs INFO "node runtime selected" (source, version, root, node, npm, npx).
void log_runtime_selected(const ResolvedNodeRuntime& runtime);

// Reports the ready step "<source word> Node runtime <version> is ready";
// nothing without a reporter.
void emit_runtime_ready(const NodeRuntimeProgressReporter& reporter,
                        const ResolvedNodeRuntime& runtime);

// One line of the doctor report.
struct DoctorRow {
  std::string name;
  std::string status;
  std::string detail;

  friend bool operator==(const DoctorRow&, const DoctorRow&) = default;
};

// The rows node, npm and npx: with a complete shipped copy
// (probe_preferred_local_runtime) status "bundled" and the path of each
// program; otherwise status "managed" and the probe_support text. Starts
// nothing and writes nothing.
std::array<DoctorRow, 3> doctor_snapshot();

}  // namespace quroui::runtime::node_runtime
