// Start-up repair of the backend's own PATH. A desktop host starts the
// backend with the short PATH of the desktop session, so tools installed
// through a shell profile (version managers, toolchains, per-user bin
// folders) would not be found. Once, before the asynchronous runtime and its
// threads exist, the process entry asks the user's login shell for its PATH,
// adds the bin folders of common per-user toolchains and the bun override's
// folder, and writes the merged value back into the process environment;
// every later command lookup and every child that inherits the environment
// sees it. Log events go to the target "quroui_runtime::shell_env".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quroui::runtime {

class BunCells;

// Repairs PATH: runs the login-shell probe (`login_shell_path`), gathers the
// extra folders under the home directory (HOME when set and not empty, else
// the account database's entry of the current user) and the bun folder, and
// merges them with the inherited PATH (`merge_path_sources`). Logs INFO
// "PATH enhanced at startup" (login, extra_bin_count, bun_injected,
// original_len, merged_len) when the result differs from the inherited
// PATH, else WARN "PATH enhancement produced no changes; continuing with
// inherited PATH". Sets PATH to the result in either case and returns it.
// Never fails. Must run while this is the only thread that reads or writes
// the environment.
std::string enhance_process_path();

// The same with the given bun cells instead of the process-wide ones.
std::string enhance_process_path(BunCells& bun);

// The PATH that the login shell reports: the program named by SHELL run as
// `$SHELL -l -c 'printf %s "$PATH"'` with the backend's environment (less
// JWT_SECRET) and working directory, standard input from the null device,
// standard error discarded, reading and waiting bounded by 3 seconds. The
// output trimmed of Unicode white space, or nothing when SHELL is unset or
// not UTF-8, not absolute, cannot be started, does not finish in time,
// fails, prints text that is not UTF-8, or prints only white space. Logs
// DEBUG for a relative SHELL, a failed start, a failed wait and an
// unsuccessful exit, WARN when the time runs out; an unset SHELL and
// unreadable output pass silently.
std::optional<std::string> login_shell_path();

// The per-user bin folders under `home` that exist as directories (links
// followed), in this order: .bun/bin, .cargo/bin, go/bin, .deno/bin,
// .local/bin, .volta/bin, then the `bin` folder of each entry of
// .nvm/versions/node that has one, in descending order of their paths
// (component by component, bytewise: v9.0.0 comes before v22.3.0).
std::vector<std::filesystem::path> extra_bin_dirs(const std::filesystem::path& home);

// What the repaired PATH is made of, in the order of precedence.
struct PathSources {
  std::optional<std::filesystem::path> bun_dir;
  std::vector<std::filesystem::path> extra_dirs;
  std::string inherited;
  std::optional<std::string> login;
};

// The bun folder, the extra folders, the entries of the inherited PATH and
// those of the login PATH (both split at ':'), joined with ':' keeping each
// folder where it first appears. Empty entries are dropped; two entries are
// the same folder when their components are equal, so "/usr/bin/",
// "/usr//bin" and "/usr/./bin" all repeat "/usr/bin". A folder whose name
// contains ':' cannot be written into PATH and is left out. Bytes that are
// not UTF-8 come out as U+FFFD.
std::string merge_path_sources(const PathSources& sources);

}  // namespace quroui::runtime
