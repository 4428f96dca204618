#include "quro_skills/shell.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>
#include <vector>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_runtime/shell_env.h"

namespace quro::skills {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kShellLogTarget = "quro_skills::shell";

using ShellCommandResult = std::expected<std::string, ShellExecutionError>;

}  // namespace

std::string ShellExecutionError::message() const {
  return fmt::format("Shell command failed for pattern \"{}\": {}", pattern_, error_);
}

std::string format_output(std::string_view stdout_text, std::string_view stderr_text) {
  if (stderr_text.empty()) return std::string(stdout_text);
  if (stdout_text.empty()) return fmt::format("[stderr]\n{}", stderr_text);
  return fmt::format("{}\n[stderr]\n{}", stdout_text, stderr_text);
}

base::Task<ShellCommandResult> execute_command(std::string command, std::filesystem::path cwd,
                                               config::ResolvedShell shell,
                                               std::chrono::milliseconds time_limit) {
  co_await quroui::runtime::process_path_ready();
  auto builder = config::shell_command_builder(shell, command, false);
  builder.current_dir(cwd).stdin_mode(quroui::runtime::Stdio::Null).time_limit(time_limit);
  // The builder kills the command's whole process group when the limit
  // passes or when this run is abandoned.
  auto finished = co_await builder.output();
  if (!finished) {
    if (finished.error() == std::errc::timed_out) {
      base::log::warn(kShellLogTarget, "inline command timed out",
                      {{"command", command}, {"timeout_ms", time_limit.count()}});
      co_return std::unexpected(ShellExecutionError::command_failed(
          command, fmt::format("Command timed out after {}ms", time_limit.count())));
    }
    co_return std::unexpected(
        ShellExecutionError::command_failed(command, finished.error().message()));
  }
  const std::string out = base::utf8_lossy(finished->stdout_bytes);
  const std::string err = base::utf8_lossy(finished->stderr_bytes);
  if (!finished->status.success() && out.empty() && err.empty()) {
    const int code = finished->status.code.value_or(-1);
    co_return std::unexpected(
        ShellExecutionError::command_failed(command, fmt::format("exit code {}", code)));
  }
  co_return format_output(base::trim_end_unicode(out), base::trim_end_unicode(err));
}

base::Task<ShellCommandResult> execute_command(std::string command, std::filesystem::path cwd) {
  auto result = co_await execute_command(std::move(command), std::move(cwd),
                                         config::default_shell(), kInlineCommandTimeLimit);
  co_return result;
}

namespace {

// execute_command with any exception (an allocation failure, say) turned
// into the command's failure, so one command cannot take the others down.
base::Task<ShellCommandResult> execute_command_guarded(std::string command,
                                                       std::filesystem::path cwd,
                                                       config::ResolvedShell shell,
                                                       std::chrono::milliseconds time_limit) {
  std::string what;
  try {
    auto result = co_await execute_command(command, std::move(cwd), std::move(shell), time_limit);
    co_return result;
  } catch (const std::exception& e) {
    what = e.what();
  }
  co_return std::unexpected(ShellExecutionError::command_failed(std::move(command), what));
}

}  // namespace

base::Task<ShellCommandResult> prepare_inline_content(SkillMetadata skill,
                                                      std::filesystem::path cwd,
                                                      std::optional<std::string> arguments,
                                                      std::optional<std::string> session_id,
                                                      InlineShellOptions options) {
  // Placeholders inside a command are quoted for the shell that runs it, so
  // the shell is chosen before the plan is made.
  const bool may_run = skill.loaded_from != SkillLoadedFrom::Mcp;
  const config::ResolvedShell shell = may_run ? config::default_shell() : config::ResolvedShell{};
  const InlinePlan plan = plan_inline_content(skill, arguments, session_id, shell.kind);
  if (plan.commands.empty()) co_return plan.assemble({});

  auto executor = co_await asio::this_coro::executor;
  using Op =
      decltype(asio::co_spawn(executor, execute_command_guarded({}, {}, {}, {}), asio::deferred));
  std::vector<Op> runs;
  runs.reserve(plan.commands.size());
  for (const auto& command : plan.commands) {
    runs.push_back(asio::co_spawn(
        executor, execute_command_guarded(command.command, cwd, shell, options.command_time_limit),
        asio::deferred));
  }
  // Waits for every command; cancelling this wait cancels each run, whose
  // builder then kills its process group.
  auto [order, failures, results] =
      co_await asio::experimental::make_parallel_group(std::move(runs))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;

  std::vector<std::string> outputs;
  outputs.reserve(plan.commands.size());
  for (std::size_t i = 0; i < plan.commands.size(); ++i) {
    const auto& pattern = plan.commands[i].pattern;
    // The guarded runs catch their own exceptions; this is the spawn itself.
    if (failures[i]) {
      co_return std::unexpected(
          ShellExecutionError::command_failed(pattern, "the command's task failed to run"));
    }
    if (!results[i]) {
      co_return std::unexpected(
          ShellExecutionError::command_failed(pattern, results[i].error().message()));
    }
    outputs.push_back(std::move(*results[i]));
  }
  co_return plan.assemble(outputs);
}

}  // namespace quro::skills
