// The records shared by everything that runs the managed Node runtime: the
// resolved runtime (where node, npm and npx are and how to start them), its
// one error type with the failure kind shown to the UI, and the progress
// records handed to an optional reporter.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quroui_api_types/runtime_status.h"
#include "quroui_runtime/node_runtime/resolved_command.h"
#include "quroui_runtime/node_runtime/semver.h"

namespace quroui::runtime::node_runtime {

// Where a runtime's files came from: the copy shipped beside the executable
// (activated into the runtime cache), or an install found in or downloaded
// into the runtime cache.
enum class NodeRuntimeSource { Bundled, Managed };

// "bundled" or "managed", as logs, doctor rows and ready messages print it.
std::string_view source_word(NodeRuntimeSource source);

// One of the three programs of a runtime.
enum class NodeTool { Node, Npm, Npx };

// "Node", "Npm" or "Npx".
std::string_view debug_name(NodeTool tool);

// A runtime ready to run. A plain value: copies are deep and independent.
// `npm_args` / `npx_args` are the leading arguments placed before the
// caller's own (empty, or the npm-cli.js / npx-cli.js script when the root
// has no bin/npm / bin/npx launcher). `env` is what npm and npx children need
// (see npm_environment). `version` stays 0.0.0 until validation has asked
// node for it.
struct ResolvedNodeRuntime {
  std::filesystem::path root;
  std::filesystem::path node;
  std::filesystem::path npm_program;
  std::vector<std::string> npm_args;
  std::filesystem::path npx_program;
  std::vector<std::string> npx_args;
  std::vector<std::pair<std::string, std::string>> env;
  SemanticVersion version;
  NodeRuntimeSource source = NodeRuntimeSource::Managed;

  friend bool operator==(const ResolvedNodeRuntime&, const ResolvedNodeRuntime&) = default;
};

// The one error of the Node runtime code: a message and nothing else. What
// kind of failure it is follows from the text (classify_error), so the
// wording of every message is part of the behaviour.
class NodeRuntimeError {
 public:
  explicit NodeRuntimeError(std::string message) : message_(std::move(message)) {}

  // The operating system's own text for `error`, nothing added
  // ("No such file or directory (os error 2)").
  static NodeRuntimeError io_system(const std::error_code& error);

  // The display form: the message, unchanged.
  const std::string& message() const { return message_; }

  friend bool operator==(const NodeRuntimeError&, const NodeRuntimeError&) = default;

 private:
  std::string message_;
};

// One preparation step, in words meant for the user. `failure_kind` is set
// only with the failed phase; `status_code` only for a failure that has an
// HTTP status.
struct NodeRuntimeProgress {
  std::string message;
  std::optional<std::uint16_t> status_code;
  api_types::RuntimeStatusPhase phase = api_types::RuntimeStatusPhase::Validating;
  std::optional<api_types::RuntimeFailureKind> failure_kind;

  friend bool operator==(const NodeRuntimeProgress&, const NodeRuntimeProgress&) = default;
};

// Receives progress records. An empty function means "no reporter": the
// records are dropped and the work runs the same. Reporters are shared by
// reference between tasks and may be called from any worker thread, so an
// implementation must be safe to call concurrently.
using NodeRuntimeProgressReporter = std::function<void(NodeRuntimeProgress)>;

// The failure kind shown to the UI for an error, and the HTTP status found
// in its text when the kind is http_status.
struct FailureClassification {
  api_types::RuntimeFailureKind kind = api_types::RuntimeFailureKind::Unknown;
  std::optional<std::uint16_t> status_code;

  friend bool operator==(const FailureClassification&, const FailureClassification&) = default;
};

// Classifies by ordered rules on the ASCII-lower-cased message; the first
// that holds wins:
//   1. "timed out"                                   -> timeout
//   2. the first "http " followed by digits worth 0..65535 -> http_status
//      with that number (otherwise the rules go on; later occurrences of
//      "http " are not examined)
//   3. "unsupported"                                 -> unsupported_platform
//   4. "bundled node runtime missing" or
//      "bundled managed resources root unavailable"  -> bundled_resource_missing
//   5. "bundled node runtime is invalid" or
//      "bundled node runtime failed validation"      -> bundled_resource_invalid
//   6. "checksum mismatch"                           -> checksum_mismatch
//   7. "validate", "executable missing" or
//      "entrypoint missing"                          -> validation_failed
//   8. "download", "extract" or "connect failed"     -> download_failed
//   9. otherwise                                     -> unknown
FailureClassification classify_error(const NodeRuntimeError& error);

// Hands `progress` to the reporter; without one it is discarded.
void emit_progress(const NodeRuntimeProgressReporter& reporter, NodeRuntimeProgress progress);

// Reports `error` as one failed step (its message, with the kind and status
// of classify_error) and gives it back unchanged. The failure path of the
// installers.
NodeRuntimeError install_error(NodeRuntimeError error, const NodeRuntimeProgressReporter& reporter);

// The environment of npm and npx children of the runtime under `root`, in
// this order:
//   PATH                     <root>/bin:<root>/tools/global/bin, then every
//                            entry of `backend_path` in order (empty entries
//                            kept; nothing appended when it is absent)
//   npm_config_cache         <root>/cache
//   npm_config_userconfig    <root>/blank_user_npmrc
//   npm_config_globalconfig  <root>/blank_global_npmrc
//   npm_config_prefix        <root>/tools/global
// Fails with "failed to build PATH: …" when a runtime entry contains ":"
// (only the root path can), since PATH could not express it.
std::expected<std::vector<std::pair<std::string, std::string>>, NodeRuntimeError> npm_environment(
    const std::filesystem::path& root, std::optional<std::string_view> backend_path);

// Builds the record of the runtime under `root` with version 0.0.0 and the
// given source, taking PATH from the backend's own environment. Stops at the
// first failure:
//   root not a directory     "managed node runtime directory missing: <root>"
//                            (nothing created)
//   creating cache, tools/global and tools/global/bin, then writing empty
//   blank_user_npmrc and blank_global_npmrc (truncating existing ones)
//                            the I/O error's text; these stay done even when
//                            a later step fails
//   bin/node not a regular file
//                            "managed node executable missing: <root>/bin/node"
//   neither bin/npm nor lib/node_modules/npm/bin/npm-cli.js
//                            "managed npm entrypoint missing under <root>"
//   the same for npx         "managed npx entrypoint missing under <root>"
//   PATH cannot be built     "failed to build PATH: …"
// bin/npm (bin/npx) is preferred and run directly; otherwise node runs the
// cli script. File tests follow symbolic links: a dangling one is absent.
std::expected<ResolvedNodeRuntime, NodeRuntimeError> runtime_from_root(
    const std::filesystem::path& root, NodeRuntimeSource source);

// How to start npm and npx: their program, a copy of their leading
// arguments and a copy of the runtime's env.
ResolvedCommand npm_command(const ResolvedNodeRuntime& runtime);
ResolvedCommand npx_command(const ResolvedNodeRuntime& runtime);

// Node: the node executable with no arguments and no env of its own (a node
// child sees only the cleaned process environment); Npm / Npx: npm_command /
// npx_command.
ResolvedCommand tool_command(NodeTool tool, const ResolvedNodeRuntime& runtime);

}  // namespace quroui::runtime::node_runtime
