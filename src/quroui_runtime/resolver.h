// Command lookup: turns the bare name of a command-line tool into the path of
// an executable on this machine. Everything that starts or probes a tool by
// name (the process builder, the runtime probes, agent detection, MCP tests)
// comes through `resolve_command_path`.
//
// On top of a plain PATH search it knows two things: the `bun` runtime, which
// a QUROUI_BUN_PATH override may place outside PATH, and application bundles
// ("<root>/<App>.app/Contents/...") for tools that desktop applications carry
// inside themselves. None of these operations reports an error: a candidate
// that cannot be examined is simply a miss. They make short blocking
// file-system calls and may be called from any thread, also inline from
// asynchronous code.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quroui::runtime {

// The plain search: a name containing '/' is taken as a path (a relative one
// against the current directory) and only tested; any other name is joined
// to each entry of the current PATH in order (a leading "~" component of an
// entry means the home directory; a relative or empty entry is taken against
// the current directory). A candidate qualifies when it is a regular file
// (links followed) that the process may execute (access check). The result
// is the candidate as built, not canonicalised. PATH unset finds nothing.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The override of the `bun` executable: QUROUI_BUN_PATH, trimmed of Unicode
// white space, when it names an existing regular file (execute permission
// not examined). Otherwise nothing; a value that is set but names no file
// logs a warning each time it is consulted.
std::optional<std::filesystem::path> env_override();

// The two process-wide cells of the bun lookup. Tests make their own; the
// rest of the backend uses `process_bun_cells()`.
class BunCells {
 public:
  // The found `bun`: the cached path, else the override, else the PATH
  // search. The first path found is kept for the life of the cells (a
  // concurrent finder that loses the race still returns its own, equally
  // valid, find); a miss is not remembered.
  std::optional<std::filesystem::path> resolve_bun();

  // The directory of the override's file, computed once on first use (an
  // absent result is remembered too). The PATH repair puts it first in PATH.
  const std::optional<std::filesystem::path>& bun_dir();

 private:
  std::mutex mu_;
  std::optional<std::filesystem::path> resolved_bun_;
  std::once_flag bun_dir_once_;
  std::optional<std::filesystem::path> bun_dir_;
};

BunCells& process_bun_cells();

// The roots searched for application bundles: "/Applications", then
// "$HOME/Applications" when HOME is set.
std::vector<std::filesystem::path> default_app_roots();

// The bundle names tried for `name`: the known application of a fixed table
// (exact, case-sensitive match), the capitalised form of `name` and `name`
// itself, sorted by byte order without duplicates.
std::vector<std::string> app_bundle_names(std::string_view name);

// `name` with ' ', '-' and '_' dropped and the first character and each one
// that followed a dropped one upper-cased (full Unicode mapping):
// "open-code" gives "OpenCode", "qwen_code" gives "QwenCode".
std::string capitalize_command_name(std::string_view name);

// The executable for `name`, or nothing:
//   "bunx": "<bun_dir>/bunx" when that entry exists, else the PATH search;
//   "bun":  `bun.resolve_bun()`;
//   others: the PATH search, else the first executable (any execute bit)
//           regular file among <root>/<App>.app/Contents/Resources/<name>,
//           .../Contents/Resources/app/bin/<name> and .../Contents/MacOS/<name>
//           for each root, then each name of `app_bundle_names`. Blank names
//           and names with a directory part never reach the bundles.
std::optional<std::filesystem::path> resolve_command_path(
    std::string_view name, BunCells& bun, std::span<const std::filesystem::path> app_roots);

// The same with the process-wide cells and the default roots.
std::optional<std::filesystem::path> resolve_command_path(std::string_view name);

// `process_bun_cells().resolve_bun()`.
std::optional<std::filesystem::path> resolve_bun();

}  // namespace quroui::runtime
