#include "quro_tools/exec_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/logging.h"
#include "base/utf8.h"
#include "quro_config/shell.h"
#include "quro_tools/child_capture.h"
#include "quro_tools/input.h"
#include "quroui_runtime/shell_env.h"

namespace quro::tools {
namespace {

constexpr std::string_view kExecTarget = "quro_tools::exec_command";

constexpr std::string_view kExecDescription =
    "Executes a shell command and returns its output.\n"
    "\n"
    "IMPORTANT: Do NOT use ExecCommand when a dedicated tool is available:\n"
    "- File search: use Glob (not find or ls)\n"
    "- Content search: use Grep (not grep or rg)\n"
    "- Read files: use Read (not cat, head, or tail)\n"
    "- Edit files: use Edit (not sed or awk)\n"
    "- Write files: use Write (not echo or cat with heredoc)\n"
    "\n"
    "# Instructions\n"
    "- Use absolute paths to avoid working directory confusion.\n"
    "- When issuing multiple independent commands, make parallel tool calls instead of chaining "
    "them. Use `&&` only when commands depend on each other.\n"
    "- You may specify an optional timeout in milliseconds (default 120000, max 600000).\n"
    "\n"
    "# Git safety\n"
    "- Never force push, reset --hard, or use --no-verify unless explicitly asked.\n"
    "- Prefer creating new commits over amending existing ones.";

constexpr std::size_t kExecSummaryBytes = 80;

}  // namespace

std::uint64_t exec_time_limit_ms(const base::Json& input) {
  const auto timeout = input_unsigned(input, "timeout");
  return timeout ? std::min(*timeout, kExecMaxTimeoutMs) : kExecDefaultTimeoutMs;
}

std::string ExecCommandTool::description() const { return std::string(kExecDescription); }

base::Json ExecCommandTool::input_schema() const {
  return tool_schema(
      {{"cmd", "string", "The command to execute"},
       {"shell", "string",
        "Optional shell override: auto, powershell, pwsh, cmd, bash, zsh, sh, or an executable "
        "path"},
       {"timeout", "integer", "Timeout in milliseconds (default 120000, max 600000)"}},
      {"cmd"});
}

std::string ExecCommandTool::describe(const base::Json& input) const {
  const std::string* cmd = input_text(input, "cmd");
  return "Execute: " + (cmd ? truncate_utf8(*cmd, kExecSummaryBytes) : std::string());
}

base::Task<types::ToolResult> ExecCommandTool::execute(base::Json input) const {
  co_await quroui::runtime::process_path_ready();
  const std::string* cmd_text = input_text(input, "cmd");
  if (cmd_text == nullptr) co_return types::ToolResult::error(missing_parameter("cmd"));
  const std::string cmd = *cmd_text;
  const std::string* shell_text = input_text(input, "shell");
  auto shell = config::resolve_shell(shell_text ? std::optional<std::string_view>(*shell_text)
                                                : std::nullopt);
  if (!shell) {
    co_return types::ToolResult::error(fmt::format("Invalid shell: {}", shell.error().message()));
  }
  base::log::info(kExecTarget, "ExecCommandTool executing",
                  {{"cwd", base::utf8_lossy(working_dir_.native())},
                   {"shell_kind", config::shell_kind_name(shell->kind)},
                   {"shell_path", shell->path}});
  const std::uint64_t limit_ms = exec_time_limit_ms(input);

  auto builder = config::shell_command_builder(*shell, cmd, false);
  builder.current_dir(working_dir_);
  CaptureOptions options;
  options.time_limit = std::chrono::milliseconds(limit_ms);
  options.stdout_head = options.stdout_tail = kExecKeptBytes;
  options.stderr_head = options.stderr_tail = kExecKeptBytes;
  auto run = co_await run_captured(std::move(builder), options);
  if (!run) {
    if (run.error().kind == CaptureFailure::TimedOut) {
      co_return types::ToolResult::error(fmt::format("Command timed out after {}ms", limit_ms));
    }
    co_return types::ToolResult::error(
        fmt::format("Failed to execute command: {}", run.error().error.message()));
  }
  const int code = run->status.code.value_or(-1);
  std::string content = fmt::format("Exit code: {}\nSTDOUT:\n{}\nSTDERR:\n{}", code,
                                    base::utf8_lossy(run->stdout_bytes),
                                    base::utf8_lossy(run->stderr_bytes));
  co_return types::ToolResult{std::move(content), code != 0};
}

}  // namespace quro::tools
