// The managed ACP bridge tools: the catalogue of the two npm-packaged
// bridges the backend keeps in its runtime cache, where their files lie, the
// validated tool with the command that starts it, the one error type with
// the failure kind shown to the UI, and the progress records handed to an
// optional reporter.
//
// Layout (every path built component by component; an npm package name is
// split at "/" and each segment joined on its own):
//   tool root      <managed ACP tool root>/<identifier>/<version>/<platform>
//   shipped copy   <resource root>/acp/<identifier>/<version>/<platform>
//   packaged copy  <bundle root>/acp/<identifier>/<version>/<platform>
//   manifest       <tool root>/manifest.json
//   package root   <root>/node_modules/<package name segments>
//   agent program  <root>/node_modules/<platform package segments>/<executable>
//   commands       <root>/node_modules/.bin
// A tool root is an npm project: besides manifest.json it holds what npm
// installed (the bridge, its dependencies and the platform package). Other
// pinned versions live in other directories and are left alone.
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
#include "quroui_runtime/io_error.h"
#include "quroui_runtime/node_runtime/resolved_command.h"
#include "quroui_runtime/node_runtime/types.h"

namespace quroui::runtime::acp_tool_runtime {

// The two bridges. Every per-tool constant is chosen by this value; there is
// no way to add a tool at run time.
enum class ManagedAcpTool : std::uint8_t { CodexAcp = 0, ClaudeAgentAcp = 1 };

// Both tools in listing order (codex-acp first).
inline constexpr ManagedAcpTool kManagedAcpTools[] = {ManagedAcpTool::CodexAcp,
                                                      ManagedAcpTool::ClaudeAgentAcp};

// "codex-acp" / "claude-agent-acp": names the tool's directories, starts its
// doctor row and names it in status events.
std::string_view tool_id(ManagedAcpTool tool);
// "Codex ACP" / "Claude ACP", as messages about the tool name it.
std::string_view display_name(ManagedAcpTool tool);
// The bridge's npm package: "@zed-industries/codex-acp" /
// "@agentclientprotocol/claude-agent-acp".
std::string_view npm_package(ManagedAcpTool tool);
// The pinned version: "0.14.0" / "0.39.0". It names a directory level and is
// the version of a resolved tool; nothing reads it from the installed
// package.
std::string_view pinned_version(ManagedAcpTool tool);

// The platform of the managed tools: the last level of every tool directory,
// the suffix of the platform package's name, and the os and cpu npm is asked
// to install for. A record of its own, apart from the Node runtime's.
struct ManagedAcpPlatformSpec {
  std::string_view platform;
  std::string_view os;
  std::string_view cpu;

  friend bool operator==(const ManagedAcpPlatformSpec&, const ManagedAcpPlatformSpec&) = default;
};

// The one supported platform: {"linux-x64", "linux", "x64"}.
ManagedAcpPlatformSpec platform_spec();

// The optional dependency of the bridge holding the native agent for
// `spec`: "@zed-industries/codex-acp-<platform>" /
// "@anthropic-ai/claude-agent-sdk-<platform>".
std::string platform_package(ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec);
// The agent program inside the platform package: "bin/codex-acp" / "claude".
std::filesystem::path platform_executable(ManagedAcpTool tool);

// The last "/"-separated segment of a package name ("@zed-industries/
// codex-acp" -> "codex-acp"): the key of the package's command in a bin map.
std::string_view package_short_name(std::string_view package_name);

// The one error of the ACP tool code: a message and nothing else (no code,
// no cause). The failure kind follows from the text (classify_failure), so
// the wording of every message is part of the behaviour.
class ManagedAcpToolError {
 public:
  explicit ManagedAcpToolError(std::string message) : message_(std::move(message)) {}

  // The operating system's own text for `error`; the path involved is not
  // part of it.
  static ManagedAcpToolError io(const std::error_code& error);
  static ManagedAcpToolError io(IoError error);

  // The display form: the message, unchanged.
  const std::string& message() const { return message_; }

  friend bool operator==(const ManagedAcpToolError&, const ManagedAcpToolError&) = default;

 private:
  std::string message_;
};

// <acp_root>/<identifier>/<version>/<platform>; "runtime cache dir
// unavailable" without an `acp_root`. Split from tool_root so that both
// answers can be checked without touching the process's runtime root.
std::expected<std::filesystem::path, ManagedAcpToolError> tool_root_under(
    const std::optional<std::filesystem::path>& acp_root, ManagedAcpTool tool,
    const ManagedAcpPlatformSpec& spec);

// The tool root under the process's managed ACP tool root (cache.h), or
// "runtime cache dir unavailable" when there is no runtime root.
std::expected<std::filesystem::path, ManagedAcpToolError> tool_root(
    ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec);

// <bundle_root>/acp/<identifier>/<version>/<platform>: where the packaging
// command writes a prepared copy, and, under a resource root, where a
// shipped copy lies. No file-system access.
std::filesystem::path bundle_tool_root(const std::filesystem::path& bundle_root,
                                       ManagedAcpTool tool, const ManagedAcpPlatformSpec& spec);

// <tool_root>/manifest.json.
std::filesystem::path manifest_path(const std::filesystem::path& tool_root);
// <root>/node_modules/<each segment of package_name>. No file-system access.
std::filesystem::path package_root(const std::filesystem::path& root,
                                   std::string_view package_name);
// <package_root>/package.json. No file-system access.
std::filesystem::path package_json_path(const std::filesystem::path& root,
                                        std::string_view package_name);
// The native agent program of `tool` inside the npm project `root`.
std::filesystem::path agent_executable_path(const std::filesystem::path& root, ManagedAcpTool tool,
                                            const ManagedAcpPlatformSpec& spec);
// <root>/node_modules/.bin: npm's directory of package commands.
std::filesystem::path command_directory(const std::filesystem::path& root);

// A tool root that passed validation. A plain value owned by its caller.
//   entrypoint    tool root joined with the manifest's entrypoint
//   path_entries  the manifest's path entries joined to the tool root, in
//                 manifest order, only those that existed when validated
struct ResolvedManagedAcpTool {
  std::string version;
  std::filesystem::path root;
  std::filesystem::path entrypoint;
  std::vector<std::filesystem::path> path_entries;
  ManagedAcpTool tool = ManagedAcpTool::CodexAcp;

  // Node running the entrypoint, with the runtime's environment pairs in
  // their order. With path entries, PATH becomes the entries followed by the
  // directories of the first "PATH" pair of that environment (or, when it
  // has none, of `backend_path`, the backend's own PATH; nothing when that
  // is absent too); that pair's value is replaced, or a PATH pair appended
  // when there is none. An entry containing ":" cannot be expressed in PATH:
  // the environment then stays unchanged.
  node_runtime::ResolvedCommand command(const node_runtime::ResolvedNodeRuntime& runtime,
                                        std::optional<std::string_view> backend_path) const;
  // The same with the backend process's own PATH.
  node_runtime::ResolvedCommand command(const node_runtime::ResolvedNodeRuntime& runtime) const;

  friend bool operator==(const ResolvedManagedAcpTool&, const ResolvedManagedAcpTool&) = default;
};

// One preparation step. The ACP tool operations always set `message` and
// use the phases extracting, validating, ready and failed; `failure_kind` is
// set only with failed, `status_code` only for a failure with an HTTP status.
struct ManagedAcpToolProgress {
  std::optional<std::string> message;
  std::optional<std::uint16_t> status_code;
  api_types::RuntimeStatusPhase phase = api_types::RuntimeStatusPhase::Validating;
  std::optional<api_types::RuntimeFailureKind> failure_kind;

  friend bool operator==(const ManagedAcpToolProgress&, const ManagedAcpToolProgress&) = default;
};

// Receives progress records, one at a time per operation; the operation
// waits for it to return. An empty function means "no reporter": records
// are dropped and the work runs the same. Operations may run on any worker
// thread, so a shared reporter must be safe to call concurrently.
using ManagedAcpToolProgressReporter = std::function<void(ManagedAcpToolProgress)>;

// Hands `progress` to the reporter; without one it is discarded.
void emit_progress(const ManagedAcpToolProgressReporter& reporter, ManagedAcpToolProgress progress);

// The failure kind shown to the UI, by ordered rules on the ASCII-lower-
// cased message; the first that holds wins:
//   1. "timed out"                                   -> timeout
//   2. the first "http " followed by digits worth 0..65535 -> http_status
//      with that number (otherwise the rules go on)
//   3. "unsupported"                                 -> unsupported_platform
//   4. "bundled managed" and "artifact missing"      -> bundled_resource_missing
//   5. "bundled managed" and ("artifact failed validation" or
//      "artifact is invalid")                        -> bundled_resource_invalid
//   6. "checksum mismatch"                           -> checksum_mismatch
//   7. "validate" or "entrypoint missing"            -> validation_failed
//   8. "download", "extract" or "connect failed"     -> download_failed
//   9. otherwise                                     -> unknown
node_runtime::FailureClassification classify_failure(const ManagedAcpToolError& error);

// Reports `error` as one failed step (its message as given, with the kind
// and status of classify_failure) and gives it back unchanged. Never fails.
ManagedAcpToolError report_failure(ManagedAcpToolError error,
                                   const ManagedAcpToolProgressReporter& reporter);

// "managed <display name> artifact unavailable under <root> and could not be
// prepared locally": no valid tool root, no shipped copy and no way to
// prepare one.
ManagedAcpToolError unavailable_error(ManagedAcpTool tool, const std::filesystem::path& root);

// The answer of the support probe.
struct ManagedAcpToolSupport {
  std::string detail;
  bool supported = false;

  friend bool operator==(const ManagedAcpToolSupport&, const ManagedAcpToolSupport&) = default;
};

// Whether a tool root can be named for `tool` under `acp_root` on the
// platform of platform_spec: "managed <display name> artifact supported
// under <tool root>" and true, or the tool_root_under error's message and
// false. Nothing on disk is looked at.
ManagedAcpToolSupport probe_support_under(const std::optional<std::filesystem::path>& acp_root,
                                          ManagedAcpTool tool);

// probe_support_under the process's managed ACP tool root.
ManagedAcpToolSupport probe_managed_acp_tool_supported(ManagedAcpTool tool);

}  // namespace quroui::runtime::acp_tool_runtime
