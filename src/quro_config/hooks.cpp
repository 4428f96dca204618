#include "quro_config/hooks.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_runtime/shell_env.h"

namespace quro::config {

namespace {

constexpr std::string_view kHooksLogTarget = "quro_config::hooks";

// fnmatch reads an unclosed '[' as a literal; here it makes the pattern
// invalid, and an invalid pattern matches nothing.
bool hooks_glob_is_valid(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
    // A ']' right after the opening (or its negation) is a member.
    if (j < pattern.size() && pattern[j] == ']') ++j;
    while (j < pattern.size() && pattern[j] != ']') {
      if (pattern[j] == '\\') ++j;
      ++j;
    }
    if (j >= pattern.size()) return false;
    i = j;
  }
  return true;
}

bool hooks_any_glob_matches(const std::vector<std::string>& patterns, const std::string& text) {
  for (const auto& pattern : patterns) {
    if (hooks_glob_is_valid(pattern) && ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) {
      return true;
    }
  }
  return false;
}

// The deadline of a run that starts now, or none when the limit does not
// fit the clock.
std::optional<std::chrono::steady_clock::time_point> hooks_deadline(std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - now - std::chrono::hours(24));
  if (headroom.count() < 0 || timeout_ms > static_cast<std::uint64_t>(headroom.count())) {
    return std::nullopt;
  }
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

std::string hooks_join_output(const std::string& out, const std::string& err) {
  if (err.empty()) return out;
  if (out.empty()) return err;
  return out + "\n" + err;
}

void hooks_set_string_field(HookEnv& env, const base::Json& input, const char* field,
                            const char* variable) {
  if (!input.is_object()) return;
  auto it = input.find(field);
  if (it != input.end() && it->is_string()) env[variable] = it->get<std::string>();
}

std::vector<const HookDef*> hooks_matching(const std::vector<HookDef>& hooks,
                                           std::string_view tool_name, const base::Json& input) {
  std::vector<const HookDef*> out;
  for (const auto& hook : hooks) {
    if (matches_tool(hook, tool_name, input)) out.push_back(&hook);
  }
  return out;
}

}  // namespace

std::string HookError::message() const {
  switch (kind_) {
    case Kind::Blocked:
      return fmt::format("Hook '{}' blocked execution: {}", hook_name_, detail_);
    case Kind::ExecutionFailed:
      return fmt::format("Hook execution failed: {}", detail_);
    case Kind::Timeout:
      return fmt::format("Hook timed out after {}ms", timeout_ms_);
  }
  return {};
}

bool matches_tool(const HookDef& hook, std::string_view tool_name, const base::Json& input) {
  if (!hook.tool_match.empty() &&
      !hooks_any_glob_matches(hook.tool_match, std::string(tool_name))) {
    return false;
  }
  if (hook.file_match.empty()) return true;
  if (!input.is_object()) return false;
  auto it = input.find("file_path");
  if (it == input.end() || !it->is_string()) return false;
  return hooks_any_glob_matches(hook.file_match, it->get_ref<const std::string&>());
}

HookEnv build_env_vars(std::string_view tool_name, const base::Json& input) {
  HookEnv env;
  env["TOOL_NAME"] = std::string(tool_name);
  env["TOOL_INPUT"] = input.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  hooks_set_string_field(env, input, "file_path", "TOOL_INPUT_FILE_PATH");
  hooks_set_string_field(env, input, "command", "TOOL_INPUT_COMMAND");
  hooks_set_string_field(env, input, "pattern", "TOOL_INPUT_PATTERN");
  return env;
}

std::string interpolate_command(std::string_view command, const HookEnv& env, ShellKind kind) {
  if (kind != ShellKind::PowerShell) return std::string(command);
  std::string out;
  out.reserve(command.size());
  std::size_t pos = 0;
  while (pos < command.size()) {
    const std::size_t open = command.find("${", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = command.find('}', open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = command.substr(open + 2, close - open - 2);
    out.append(command.substr(pos, open - pos));
    if (env.contains(name)) {
      out.append("${env:").append(name).append("}");
      pos = close + 1;
    } else {
      // Not a hook variable: keep the "${" and look again right after it.
      out.append("${");
      pos = open + 2;
    }
  }
  out.append(command.substr(pos));
  return out;
}

base::Task<std::expected<HookOutput, HookError>> run_hook_command(std::string command, HookEnv env,
                                                                  std::filesystem::path cwd,
                                                                  std::uint64_t timeout_ms) {
  co_await quroui::runtime::process_path_ready();
  const auto deadline = hooks_deadline(timeout_ms);
  const ResolvedShell shell = default_shell();
  const std::string prepared = interpolate_command(command, env, shell.kind);
  base::log::debug(kHooksLogTarget, "hook executing",
                   {{"cwd", cwd.string()},
                    {"shell_kind", shell_kind_name(shell.kind)},
                    {"shell_path", shell.path}});

  auto builder = shell_command_builder(shell, prepared, false);
  for (const auto& [name, value] : env) builder.env(name, value);
  builder.current_dir(cwd).stdin_mode(quroui::runtime::Stdio::Null);
  if (deadline) {
    // The limit counts from the start of the run, not from the spawn. On
    // expiry the builder kills the command's whole process group, so no
    // hook outlives its time limit.
    auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    builder.time_limit(std::max(remaining, std::chrono::milliseconds(0)));
  }

  auto finished = co_await builder.output();
  if (!finished) {
    if (finished.error() == std::errc::timed_out) {
      co_return std::unexpected(HookError::timeout(timeout_ms));
    }
    co_return std::unexpected(HookError::execution_failed(finished.error().message()));
  }
  HookOutput result;
  result.output = hooks_join_output(base::utf8_lossy(finished->stdout_bytes),
                                    base::utf8_lossy(finished->stderr_bytes));
  result.success = finished->status.success();
  co_return result;
}

void merge_vec(std::vector<HookDef>& target, const std::vector<HookDef>& additions) {
  std::set<std::string, std::less<>> names;
  for (const auto& hook : target) names.insert(hook.name);
  for (const auto& hook : additions) {
    if (names.insert(hook.name).second) target.push_back(hook);
  }
}

void HookEngine::merge_hooks(const HooksConfig& more) {
  merge_vec(hooks_.pre_tool_use, more.pre_tool_use);
  merge_vec(hooks_.post_tool_use, more.post_tool_use);
  merge_vec(hooks_.stop, more.stop);
}

base::Task<std::expected<void, HookError>> HookEngine::run_pre_tool_use(std::string tool_name,
                                                                        base::Json input) const {
  const auto matching = hooks_matching(hooks_.pre_tool_use, tool_name, input);
  if (matching.empty()) co_return std::expected<void, HookError>{};
  const HookEnv env = build_env_vars(tool_name, input);
  for (const HookDef* hook : matching) {
    auto run = co_await run_hook_command(hook->command, env, cwd_, hook->timeout_ms);
    if (!run) co_return std::unexpected(std::move(run.error()));
    if (!run->success) co_return std::unexpected(HookError::blocked(hook->name, run->output));
  }
  co_return std::expected<void, HookError>{};
}

base::Task<std::vector<std::string>> HookEngine::run_post_tool_use(std::string tool_name,
                                                                   base::Json input,
                                                                   std::string tool_result) const {
  std::vector<std::string> messages;
  const auto matching = hooks_matching(hooks_.post_tool_use, tool_name, input);
  if (matching.empty()) co_return messages;
  HookEnv env = build_env_vars(tool_name, input);
  env["TOOL_OUTPUT"] = std::move(tool_result);
  for (const HookDef* hook : matching) {
    auto run = co_await run_hook_command(hook->command, env, cwd_, hook->timeout_ms);
    if (!run) {
      messages.push_back(fmt::format("[hook:{}] error: {}", hook->name, run.error().message()));
    } else if (!run->output.empty()) {
      messages.push_back(fmt::format("[hook:{}] {}", hook->name, base::trim_unicode(run->output)));
    }
  }
  co_return messages;
}

}  // namespace quro::config
