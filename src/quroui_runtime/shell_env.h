// Start-up repair of the backend's own PATH. A desktop host starts the
// backend with the short PATH of the desktop session, so tools installed
// through a shell profile (version managers, toolchains, per-user bin
// folders) would not be found. The backend asks the user's login shell for
// its PATH, adds the bin folders of common per-user toolchains and the bun
// override's folder, and writes the merged value back into the process
// environment; every later command lookup and every child that inherits the
// environment sees it. Log events go to the target "quroui_runtime::shell_env".
//
// A login shell can take seconds (nvm, conda, a slow network home), so the
// server does not wait for it: the process entry starts the repair on a
// thread of its own (`start_process_path_repair`) and goes on. What needs
// the repaired PATH waits for it instead: every child start and every
// command lookup (`process_path_ready` in asynchronous code, which suspends;
// `wait_for_process_path` in synchronous code, which blocks its thread),
// and the start-up's "startup: PATH ready" line, which is logged once the
// repair is done (`when_process_path_repaired`). Before the repair starts,
// and in a process that never starts it (tests), nothing waits.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"

namespace quroui::runtime {

class BunCells;

// What the repair reads of the process environment, taken in one go so that
// the repair itself reads no variable while other threads may set some.
struct PathRepairInputs {
  // PATH, when set and UTF-8.
  std::optional<std::string> inherited_path;
  // SHELL, when set and UTF-8.
  std::optional<std::string> shell;
  // HOME when set and not empty, else the account database's entry.
  std::optional<std::filesystem::path> home;
  // The bun override's folder (`BunCells::bun_dir`).
  std::optional<std::filesystem::path> bun_dir;
  // The login shell's environment: this process's, less JWT_SECRET.
  std::vector<std::string> child_env;
};

// The inputs as the environment holds them now. Must run while no other
// thread sets variables.
PathRepairInputs snapshot_path_repair_inputs(BunCells& bun);

// The repaired PATH from `inputs`: the login-shell probe (`login_shell_path`),
// the extra folders under the home directory and the bun folder merged with
// the inherited PATH (`merge_path_sources`). Logs INFO "PATH enhanced at
// startup" (login, extra_bin_count, bun_injected, original_len, merged_len)
// when the result differs from the inherited PATH, else WARN "PATH
// enhancement produced no changes; continuing with inherited PATH". Reads
// and writes no environment variable. A readable `cancel_fd` ends a probe
// still running (the shell is killed) as if it had failed, and then nothing
// is logged.
std::string repaired_path(const PathRepairInputs& inputs, int cancel_fd = -1);

// The repair done at once on this thread: `repaired_path` of the inputs as
// they are now, then PATH set to the result, which is returned. Never
// fails. Must run while this is the only thread that reads or writes the
// environment.
std::string enhance_process_path();

// The same with the given bun cells instead of the process-wide ones.
std::string enhance_process_path(BunCells& bun);

// Starts the repair of this process's PATH on a thread of its own and
// returns at once: the inputs are taken now (so this must run while no
// other thread sets variables, in the process entry), the result is
// written to PATH when it is ready (in place: PATH is set beforehand when it
// was unset, so that the late write never moves the environment under a
// concurrent reader), then the callbacks run and the waiters resume. At most
// once per process; a second call does nothing.
void start_process_path_repair();

// The PATH once the repair has finished (at once when it has, or when none
// was started), without blocking a thread. Cancel-safe.
base::Task<std::string> process_path_ready();

// The same for synchronous code: blocks the calling thread until the repair
// has finished. Asynchronous code awaits `process_path_ready` first, so
// that this never holds an I/O thread.
std::string wait_for_process_path();

// Runs `callback` with the repaired PATH once the repair has finished: at
// once on this thread when it has (or none was started), else on the
// repair's thread, before any waiter resumes. Callbacks run in the order
// they were given.
void when_process_path_repaired(std::function<void(const std::string&)> callback);

// Ends the repair: a login shell still running is killed, and the repair's
// thread is joined. The PATH of what the repair had (without the login
// shell's part) is still set and handed to the waiters, but nothing is
// logged and the callbacks not yet run are dropped. For the process's way
// out, before the asynchronous runtime goes; does nothing when no repair
// was started or it was already stopped.
void stop_process_path_repair();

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

// The same probe with the shell, environment and cancel descriptor given.
std::optional<std::string> login_shell_path(const PathRepairInputs& inputs, int cancel_fd);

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
