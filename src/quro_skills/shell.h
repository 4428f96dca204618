// A skill's inline expansion: the header with the skill's directory, the
// filled placeholders, and the output of every shell command the body
// embeds ("```!" blocks and "!`command`" forms) in place of the command.
//
// The commands run at the same time, each in the user's default shell in a
// process group of its own, with an empty standard input. Each has a time
// limit (two minutes unless the caller sets another); when it passes, the
// command's whole group is killed and the expansion fails. Abandoning the
// expansion (cancelling or destroying the awaiting task) kills every command
// still running. Skills loaded from MCP resources never run anything.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quro_config/shell.h"
#include "quro_skills/inline_plan.h"
#include "quro_skills/types.h"

namespace quro::skills {

// The time limit of one inline command unless the caller sets another.
inline constexpr std::chrono::milliseconds kInlineCommandTimeLimit{120000};

// The one error of an expansion: a command that could not run, timed out, or
// failed without printing anything.
class ShellExecutionError {
 public:
  static ShellExecutionError command_failed(std::string pattern, std::string error) {
    return ShellExecutionError(std::move(pattern), std::move(error));
  }

  // The matched text (or, from `execute_command`, the command itself).
  const std::string& pattern() const { return pattern_; }
  const std::string& error() const { return error_; }
  // "Shell command failed for pattern \"<pattern>\": <error>".
  std::string message() const;

  friend bool operator==(const ShellExecutionError&, const ShellExecutionError&) = default;

 private:
  ShellExecutionError(std::string pattern, std::string error)
      : pattern_(std::move(pattern)), error_(std::move(error)) {}

  std::string pattern_;
  std::string error_;
};

struct InlineShellOptions {
  std::chrono::milliseconds command_time_limit = kInlineCommandTimeLimit;
};

// The text that replaces a command: stdout, "[stderr]\n<stderr>", both
// joined by "\n[stderr]\n", or nothing.
std::string format_output(std::string_view stdout_text, std::string_view stderr_text);

// Runs `command` in `shell` in `cwd` and gives its formatted output (each
// stream decoded leniently, trailing white space removed). Fails with the
// command as pattern when it cannot start ("<system error>"), runs past
// `time_limit` ("Command timed out after <n>ms", its group killed) or exits
// unsuccessfully without any output ("exit code <n>", -1 for a signal).
base::Task<std::expected<std::string, ShellExecutionError>> execute_command(
    std::string command, std::filesystem::path cwd, config::ResolvedShell shell,
    std::chrono::milliseconds time_limit = kInlineCommandTimeLimit);

// The same in the user's default shell.
base::Task<std::expected<std::string, ShellExecutionError>> execute_command(
    std::string command, std::filesystem::path cwd);

// Expands `skill` for a run with the model's `arguments` and the engine's
// `session_id`; commands run in `cwd`. The first failed command (in text
// order) fails the expansion, naming its pattern; every command has run by
// then.
base::Task<std::expected<std::string, ShellExecutionError>> prepare_inline_content(
    SkillMetadata skill, std::filesystem::path cwd, std::optional<std::string> arguments,
    std::optional<std::string> session_id, InlineShellOptions options = {});

}  // namespace quro::skills
