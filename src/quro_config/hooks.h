// Tool hooks: shell commands the user attaches to the engine's tool calls.
// A pre-tool hook runs before a matching call and can stop it by exiting
// with a non-zero status; a post-tool hook runs after it and sees its result.
//
// Hook values reach a command only through its environment (TOOL_NAME,
// TOOL_INPUT, TOOL_INPUT_FILE_PATH, TOOL_INPUT_COMMAND, TOOL_INPUT_PATTERN,
// TOOL_OUTPUT); a "${TOOL_NAME}" placeholder in the command is expanded by
// the shell itself, so a value is always data and never command text.
// Hooks run in the default shell whatever the `shell` setting says.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quro_config/hook_def.h"
#include "quro_config/shell.h"

namespace quro::config {

// Variable name to value, passed to every hook of one tool call.
using HookEnv = std::map<std::string, std::string, std::less<>>;

// One finished hook command.
struct HookOutput {
  // Standard output and standard error (joined by a line feed when both
  // hold something), decoded as UTF-8 with invalid bytes replaced, untrimmed.
  std::string output;
  // The process exited with status 0.
  bool success = false;

  friend bool operator==(const HookOutput&, const HookOutput&) = default;
};

class HookError {
 public:
  enum class Kind {
    Blocked,          // a pre-tool hook exited with a non-zero status
    ExecutionFailed,  // the process could not be started or read
    Timeout,          // the time limit passed first
  };

  static HookError blocked(std::string hook_name, std::string output) {
    return HookError(Kind::Blocked, std::move(hook_name), std::move(output), 0);
  }
  static HookError execution_failed(std::string system_error) {
    return HookError(Kind::ExecutionFailed, {}, std::move(system_error), 0);
  }
  static HookError timeout(std::uint64_t timeout_ms) {
    return HookError(Kind::Timeout, {}, {}, timeout_ms);
  }

  Kind kind() const { return kind_; }
  // "Hook '<name>' blocked execution: <output>", "Hook execution failed:
  // <error>" or "Hook timed out after <n>ms".
  std::string message() const;

  friend bool operator==(const HookError&, const HookError&) = default;

 private:
  HookError(Kind kind, std::string hook_name, std::string detail, std::uint64_t timeout_ms)
      : kind_(kind),
        hook_name_(std::move(hook_name)),
        detail_(std::move(detail)),
        timeout_ms_(timeout_ms) {}

  Kind kind_;
  std::string hook_name_;
  std::string detail_;
  std::uint64_t timeout_ms_;
};

// Whether `hook` applies to a call of `tool_name` with `input`: some pattern
// of `tool_match` (when any) matches the whole name, and, when `file_match`
// is not empty, the input's `file_path` is a string that some pattern
// matches. Patterns are case-sensitive shell globs where '*' also crosses
// '/'; an invalid pattern (an unclosed '[') matches nothing.
bool matches_tool(const HookDef& hook, std::string_view tool_name, const base::Json& input);

// TOOL_NAME, TOOL_INPUT (compact JSON) and, for string fields of the input
// only, TOOL_INPUT_FILE_PATH, TOOL_INPUT_COMMAND, TOOL_INPUT_PATTERN.
HookEnv build_env_vars(std::string_view tool_name, const base::Json& input);

// Prepares the "${NAME}" placeholders of `command` for `kind`: POSIX shells
// expand them from the environment as written; for PowerShell those naming a
// variable of `env` become "${env:NAME}". cmd gets the text unchanged (it
// never expands that form, so no value can turn into command text).
std::string interpolate_command(std::string_view command, const HookEnv& env, ShellKind kind);

// Runs `command` in the default shell with `env` added to the inherited
// environment, in `cwd`, with standard input from the null device. When
// `timeout_ms` passes first the run fails with Timeout and the command's
// whole process group is killed; a limit too large for the clock means none.
base::Task<std::expected<HookOutput, HookError>> run_hook_command(std::string command, HookEnv env,
                                                                  std::filesystem::path cwd,
                                                                  std::uint64_t timeout_ms);

// Appends each of `additions` whose name `target` does not hold yet (names
// appended a moment before count): the hook already present wins.
void merge_vec(std::vector<HookDef>& target, const std::vector<HookDef>& additions);

// The hooks of one engine and the directory they run in. The lists only
// grow; they are read-only while a tool call runs its hooks.
class HookEngine {
 public:
  HookEngine() = default;
  HookEngine(HooksConfig hooks, std::filesystem::path cwd)
      : hooks_(std::move(hooks)), cwd_(std::move(cwd)) {}

  // Runs the matching pre-tool hooks one after another. The first that
  // exits non-zero stops the chain with Blocked (its name, its whole
  // output); a failed run stops it with that error; later hooks do not run.
  base::Task<std::expected<void, HookError>> run_pre_tool_use(std::string tool_name,
                                                              base::Json input) const;

  // Runs the matching post-tool hooks one after another with TOOL_OUTPUT set
  // to `tool_result`; gives "[hook:<name>] <trimmed output>" for each that
  // printed something and "[hook:<name>] error: <message>" for each whose
  // run failed, in hook order. Exit statuses play no part.
  base::Task<std::vector<std::string>> run_post_tool_use(std::string tool_name, base::Json input,
                                                         std::string tool_result) const;

  // Adds a skill's hooks (see merge_vec) to the three lists.
  void merge_hooks(const HooksConfig& more);

  const HooksConfig& hooks() const { return hooks_; }
  const std::filesystem::path& cwd() const { return cwd_; }

 private:
  HooksConfig hooks_;
  std::filesystem::path cwd_;
};

}  // namespace quro::config
