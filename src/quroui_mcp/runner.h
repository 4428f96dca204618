// The toolbox of the CLI-driven adapters: running one agent command under a
// time limit, and reading the server list several agent CLIs print.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_mcp/adapter.h"
#include "quroui_mcp/error.h"

namespace quroui::mcp {

struct CliOutput {
  std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD
  std::string stderr_text;
};

// Runs `program` (a bare name is looked up on PATH) with `args`, standard
// input closed, NO_COLOR=1 and TERM=dumb, both outputs collected. The exit
// status is not examined. Fails (AgentOperationFailed) with
// "`{program}` failed to start: {system text}", or, when `limit` passes
// first, "`{program} {args joined by blanks}` timed out after {N}s": the
// child's whole process group is killed then, and also when the run is
// abandoned.
base::Task<McpResult<CliOutput>> run_cli(std::string program, std::vector<std::string> args,
                                         std::chrono::seconds limit);

// run_cli with `dir` as the program's working folder.
base::Task<McpResult<CliOutput>> run_cli_in(std::string program, std::vector<std::string> args,
                                            std::chrono::seconds limit, std::filesystem::path dir);

// run_cli that also requires exit code 0, yielding standard output; any
// other end fails with "`{program} {args}` exited with {status}: {stderr,
// or stdout when stderr is empty}" ("exit status: 1", "signal: 9 (SIGKILL)").
base::Task<McpResult<std::string>> run_cli_strict(std::string program,
                                                  std::vector<std::string> args,
                                                  std::chrono::seconds limit);

// `text` without terminal escapes: ESC "[" … up to the first ASCII letter,
// "@" or "~" (an unfinished one drops the rest); an ESC before anything else
// is dropped alone.
std::string strip_ansi(std::string_view text);

// For every entry in map order: `flag`, then "key=value".
std::vector<std::string> build_env_args(const std::map<std::string, std::string>& env,
                                        std::string_view flag);

// `output` without terminal escapes, split at line feeds, each line handed
// to `read_line` (which trims it); the servers it reads, in line order.
std::vector<DetectedServer> read_list_lines(
    std::string_view output, std::optional<DetectedServer> (*read_line)(std::string_view));

// Reads the "✓ name: target (transport) - status" lines that the Gemini and
// Qwen CLIs print, in line order; any other line is skipped. Stdio targets
// are kept whole as the command; "connected" (any ASCII case) is enabled
// without status, anything else disabled with the cleaned status.
std::vector<DetectedServer> parse_standard_list_output(std::string_view output);

}  // namespace quroui::mcp
