#include "quroui_mcp/runner.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "quroui_runtime/exit_status_text.h"
#include "quroui_runtime/spawn.h"

namespace quroui::mcp {
namespace {

std::string joined_command(std::string_view program, const std::vector<std::string>& args) {
  std::string out(program);
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

// One "✓ name: target (transport) - status" line, or nothing.
struct CollectedRun {
  runtime::ExitStatus status;
  CliOutput output;
};

base::Task<McpResult<CollectedRun>> collect_cli_run(
    std::string program, std::vector<std::string> args, std::chrono::seconds limit,
    std::optional<std::filesystem::path> dir = std::nullopt) {
  auto builder = runtime::Builder::clean_cli(program);
  builder.args(args);
  if (dir) builder.current_dir(std::move(*dir));
  // A limit beyond what the clock can add is no limit at all.
  constexpr auto kNoLimitBeyond = std::chrono::hours(24 * 365 * 100);
  if (limit < kNoLimitBeyond) {
    builder.time_limit(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }
  auto run = builder.output();
  auto out = co_await std::move(run);
  if (!out) {
    if (out.error() == std::make_error_code(std::errc::timed_out)) {
      co_return std::unexpected(McpError::AgentOperationFailed(
          fmt::format("`{}` timed out after {}s", joined_command(program, args), limit.count())));
    }
    co_return std::unexpected(McpError::AgentOperationFailed(
        fmt::format("`{}` failed to start: {}", program, out.error().message())));
  }
  co_return CollectedRun{.status = out->status,
                         .output = CliOutput{.stdout_text = base::utf8_lossy(out->stdout_bytes),
                                             .stderr_text = base::utf8_lossy(out->stderr_bytes)}};
}

}  // namespace

base::Task<McpResult<CliOutput>> run_cli(std::string program, std::vector<std::string> args,
                                         std::chrono::seconds limit) {
  auto run = collect_cli_run(std::move(program), std::move(args), limit);
  auto collected = co_await std::move(run);
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  co_return std::move(collected->output);
}

base::Task<McpResult<CliOutput>> run_cli_in(std::string program, std::vector<std::string> args,
                                            std::chrono::seconds limit, std::filesystem::path dir) {
  auto run = collect_cli_run(std::move(program), std::move(args), limit, std::move(dir));
  auto collected = co_await std::move(run);
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  co_return std::move(collected->output);
}

base::Task<McpResult<std::string>> run_cli_strict(std::string program,
                                                  std::vector<std::string> args,
                                                  std::chrono::seconds limit) {
  auto run = collect_cli_run(program, args, limit);
  auto collected = co_await std::move(run);
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  if (!collected->status.success()) {
    const CliOutput& out = collected->output;
    co_return std::unexpected(McpError::AgentOperationFailed(
        fmt::format("`{}` exited with {}: {}", joined_command(program, args),
                    runtime::describe_exit_status(collected->status),
                    out.stderr_text.empty() ? out.stdout_text : out.stderr_text)));
  }
  co_return std::move(collected->output.stdout_text);
}

std::vector<std::string> build_env_args(const std::map<std::string, std::string>& env,
                                        std::string_view flag) {
  std::vector<std::string> words;
  words.reserve(env.size() * 2);
  for (const auto& [key, value] : env) {
    words.emplace_back(flag);
    words.push_back(fmt::format("{}={}", key, value));
  }
  return words;
}

}  // namespace quroui::mcp
