#include "quro_tools/grep.h"

#include <fmt/format.h>

#include <vector>

#include "base/logging.h"
#include "base/utf8.h"
#include "quro_config/shell.h"
#include "quro_tools/child_capture.h"
#include "quro_tools/input.h"
#include "quroui_runtime/shell_env.h"

namespace quro::tools {
namespace {

namespace fs = std::filesystem;
using quroui::runtime::Builder;

constexpr std::string_view kGrepTarget = "quro_tools::grep";

// 250 lines rarely need more; the engine keeps 20000 bytes of the result.
constexpr std::size_t kGrepStdoutBytes = 1024 * 1024;
constexpr std::size_t kGrepStderrBytes = 64 * 1024;

constexpr std::string_view kGrepDescription =
    "Searches file contents using regex patterns (powered by ripgrep).\n"
    "\n"
    "IMPORTANT: ALWAYS use this Grep tool for content search. NEVER run grep or rg as a "
    "ExecCommand command.\n"
    "\n"
    "- Supports full regex syntax (e.g., \"log.*Error\", \"fn\\\\s+\\\\w+\").\n"
    "- Use the glob parameter to filter by file pattern (e.g., \"*.rs\").\n"
    "- Output is truncated to 250 lines.\n"
    "- Set case_insensitive to true for case-insensitive search.";

// The first 250 lines of `bytes`, decoded leniently; a CR before a LF is
// dropped and a final LF ends the last line.
std::string grep_output_lines(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  std::string out;
  std::size_t pos = 0, lines = 0;
  while (pos < text.size() && lines < kGrepMaxLines) {
    auto lf = text.find('\n', pos);
    const bool last = lf == std::string::npos;
    if (last) lf = text.size();
    std::string_view line(text.data() + pos, lf - pos);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (lines++ > 0) out += '\n';
    out += line;
    pos = lf + 1;
  }
  return out;
}

CaptureOptions grep_capture_options(std::chrono::milliseconds limit) {
  CaptureOptions options;
  options.time_limit = limit;
  options.stdout_head = kGrepStdoutBytes;
  options.stderr_head = kGrepStderrBytes;
  options.stdout_line_limit = kGrepMaxLines;
  return options;
}

// A search path that begins with '-' would read as an option.
std::string grep_safe_path(std::string path) {
  if (path.starts_with('-')) return "./" + path;
  return path;
}

bool grep_status_is(const CapturedRun& run, int code) { return run.status.code == code; }

}  // namespace

std::string GrepTool::description() const { return std::string(kGrepDescription); }

base::Json GrepTool::input_schema() const {
  return tool_schema({{"case_insensitive", "boolean", "Case insensitive search"},
                      {"glob", "string", "File filter pattern, e.g. \"*.rs\""},
                      {"path", "string", "Directory to search in (default: cwd)"},
                      {"pattern", "string", "The regex pattern to search for"}},
                     {"pattern"});
}

std::string GrepTool::describe(const base::Json& input) const {
  const std::string* pattern = input_text(input, "pattern");
  const std::string* path = input_text(input, "path");
  return fmt::format("Grep '{}' in {}", pattern ? *pattern : std::string(),
                     path ? *path : std::string("."));
}

base::Task<types::ToolResult> GrepTool::execute(base::Json input) const {
  co_await quroui::runtime::process_path_ready();
  const std::string* pattern_text = input_text(input, "pattern");
  if (pattern_text == nullptr) co_return types::ToolResult::error(missing_parameter("pattern"));
  const std::string pattern = *pattern_text;
  const std::string* path_text = input_text(input, "path");
  const fs::path path(path_text ? *path_text : std::string("."));
  const std::string search_path =
      grep_safe_path(base::utf8_lossy((path.is_absolute() ? path : working_dir_ / path).native()));
  const std::string* glob_text = input_text(input, "glob");
  const std::optional<std::string> glob =
      glob_text ? std::optional<std::string>(*glob_text) : std::nullopt;
  const bool ignore_case = input_bool(input, "case_insensitive").value_or(false);
  base::log::debug(kGrepTarget, "GrepTool searching",
                   {{"cwd", base::utf8_lossy(working_dir_.native())},
                    {"resolved_path", search_path}});
  const std::string limit_text = fmt::format("timed out after {}ms", time_limit_.count());

  if (auto rg = config::find_in_search_path("rg")) {
    Builder builder = Builder::make(*rg);
    builder.arg("--regexp=" + pattern).arg(search_path).arg("-n");
    if (glob) builder.arg("--glob=" + *glob);
    if (ignore_case) builder.arg("-i");
    auto run = co_await run_captured(std::move(builder), grep_capture_options(time_limit_));
    if (run) {
      if (run->stopped_early) co_return types::ToolResult::ok(grep_output_lines(run->stdout_bytes));
      if (grep_status_is(*run, 1) && run->stdout_bytes.empty()) {
        co_return types::ToolResult::ok("No matches found");
      }
      if (!grep_status_is(*run, 0) && !grep_status_is(*run, 1)) {
        co_return types::ToolResult::error(
            fmt::format("rg error: {}", base::utf8_lossy(run->stderr_bytes)));
      }
      co_return types::ToolResult::ok(grep_output_lines(run->stdout_bytes));
    }
    if (run.error().kind == CaptureFailure::TimedOut) {
      co_return types::ToolResult::error(fmt::format("rg error: {}", limit_text));
    }
    if (run.error().kind == CaptureFailure::Io) {
      co_return types::ToolResult::error(
          fmt::format("rg error: {}", run.error().error.message()));
    }
    base::log::debug(kGrepTarget, "rg could not be started; falling back to grep",
                     {{"error", run.error().error.message()}});
  }

  // The glob filter has no counterpart here and is not used.
  const std::string grep_program = config::find_in_search_path("grep").value_or("grep");
  Builder builder = Builder::make(grep_program);
  builder.arg("-rn").arg("-e").arg(pattern).arg(search_path);
  if (ignore_case) builder.arg("-i");
  auto run = co_await run_captured(std::move(builder), grep_capture_options(time_limit_));
  if (!run) {
    if (run.error().kind == CaptureFailure::TimedOut) {
      co_return types::ToolResult::error(fmt::format("grep error: {}", limit_text));
    }
    co_return types::ToolResult::error(
        fmt::format("grep failed: {}", run.error().error.message()));
  }
  if (!run->stopped_early && !grep_status_is(*run, 0) && !grep_status_is(*run, 1)) {
    co_return types::ToolResult::error(
        fmt::format("grep error: {}", base::utf8_lossy(run->stderr_bytes)));
  }
  if (run->stdout_bytes.empty()) co_return types::ToolResult::ok("No matches found");
  co_return types::ToolResult::ok(grep_output_lines(run->stdout_bytes));
}

}  // namespace quro::tools
