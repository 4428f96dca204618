// The agent process registry: a JSON file listing every ACP agent process
// this backend started that is still alive, with its process group,
// conversation and command, so that something outside the backend can find
// agents an abrupt end of the backend left behind.
//
//   <data dir>/runtime/agent-process-registry.json
//   {
//     "version": 1,
//     "processes": [
//       {
//         "pid": 4242,
//         "process_group_id": 4242,
//         "conversation_id": "c1",
//         "agent_type": "acp",
//         "backend": "claude",
//         "command_preview": "/usr/bin/claude-code-acp --verbose",
//         "registered_at_ms": 1734000000000
//       }
//     ]
//   }
//
// The file is written only by the registration done right after an ACP
// agent is spawned (`register_session_process`) and by the watcher that
// registration starts, which removes the entry once the process and every
// member of its process group are gone. The registry of a data directory is
// kept in memory, the source of truth for the file: a registration or a
// removal changes it in a few map operations under a short lock and then
// waits for the write that holds its change. One background writer per data
// directory renders the whole registry from each entry's text (rendered
// once, at registration) and writes it on the blocking pool; every change
// made while a write is under way goes into the next write, so a burst of
// starts and exits costs a few writes, not one per change, and no change
// reads the file. Every write goes to a temporary sibling that is renamed
// over the file, so a reader sees the old content or the
// new, never a part, and there is always a file. The writes are not flushed
// to disk: the entries describe processes of this boot only, and whatever
// ends the backend, the system keeps what it wrote (after a restart of the
// system the sweep drops every entry of an earlier boot). A registration
// returns only once a write that holds its entry is done: an agent reported
// started is in the file whatever ends the backend next, and the next
// start's sweep finds it. A removal is in the file when it returns too; a crash
// before that leaves the entry of an agent that has gone, which the sweep
// recognises as gone by its marks. A file that is no longer the one this
// process last read or wrote (another program rewrote, replaced or removed
// it; told by its inode, size and modification time, looked at before each
// change while no write is under way) is read again first: its version and
// the entries this process did not register are taken from it, its own
// entries are kept. A file that cannot be read as a registry is moved aside
// to "agent-process-registry.json.corrupt-<ms>" (WARN "Moved unreadable
// process registry aside") and a fresh registry takes its place, so a
// damaged file never stops an agent from starting.
//
// Log events go to the target "quroui_ai_agent::manager::process_registry".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "base/task.h"
#include "quroui_ai_agent/error.h"
#include "quroui_common/enums.h"
#include "quroui_runtime/io_error.h"

namespace quroui::ai_agent {

class CliAgentProcess;

namespace process_registry {

// One live agent process. Written with its keys in this order; read also
// from the array of its seven values in this order.
struct RegisteredAgentProcess {
  std::uint32_t pid = 0;
  // Omitted when absent; null reads as absent.
  std::optional<std::uint32_t> process_group_id;
  std::string conversation_id;
  // The `AgentType` wire name ("acp").
  std::string agent_type;
  std::optional<std::string> backend;
  // The program path, a blank, and the arguments joined by single blanks.
  std::optional<std::string> command_preview;
  // Milliseconds since the Unix epoch.
  std::uint64_t registered_at_ms = 0;
  // What tells this server's own leftovers apart after it ended without its
  // stop, written after the keys above (kMark*; numbers, the boot id and
  // the run mark strings). Other unknown keys are ignored when read.
  std::map<std::string, base::Json> marks;

  friend bool operator==(const RegisteredAgentProcess&, const RegisteredAgentProcess&) = default;
};
constexpr auto json_record(base::Tag<RegisteredAgentProcess>) {
  using R = RegisteredAgentProcess;
  return base::record<R>("RegisteredAgentProcess", base::field("pid", &R::pid),
                         base::optional("process_group_id", &R::process_group_id),
                         base::field("conversation_id", &R::conversation_id),
                         base::field("agent_type", &R::agent_type),
                         base::optional("backend", &R::backend),
                         base::optional("command_preview", &R::command_preview),
                         base::field("registered_at_ms", &R::registered_at_ms),
                         base::rest(&R::marks));
}

// The keys of `RegisteredAgentProcess::marks`: the agent's start time (clock
// ticks after boot) and session, the boot, and the server that started it.
inline constexpr std::string_view kMarkStartTicks = "started_at_ticks";
inline constexpr std::string_view kMarkSession = "session_id";
inline constexpr std::string_view kMarkBootId = "boot_id";
inline constexpr std::string_view kMarkServerPid = "server_pid";
inline constexpr std::string_view kMarkServerStartTicks = "server_started_at_ticks";
// The run's mark its agents carry in their environment (runtime::this_run_mark).
inline constexpr std::string_view kMarkRun = "run_mark";

// The whole file. Both keys are required when read; a file of another
// version keeps its version when rewritten.
struct ProcessRegistry {
  std::uint32_t version = 1;
  // At most one entry per pid, in registration order.
  std::vector<RegisteredAgentProcess> processes;

  friend bool operator==(const ProcessRegistry&, const ProcessRegistry&) = default;
};
constexpr auto json_record(base::Tag<ProcessRegistry>) {
  using R = ProcessRegistry;
  return base::record<R>("ProcessRegistry", base::field("version", &R::version),
                         base::field("processes", &R::processes));
}

// How often a watcher looks again whether an exited agent's process group
// is gone.
inline constexpr std::int64_t kGroupPollMs = 200;

// "<data dir>/runtime/agent-process-registry.json".
std::filesystem::path registry_path(const std::filesystem::path& data_dir);

// The registry text as written: pretty JSON with two-space indentation,
// keys in declared order, no trailing newline.
std::string render_registry(const ProcessRegistry& registry);

// Blocking. The registry in the file at `path`; an empty one of version 1
// when there is no file. A read error is returned unchanged; text that is
// not a registry gives invalid_argument "Failed to parse process registry
// {path}: {reason}".
std::expected<ProcessRegistry, runtime::IoError> read_registry_file(
    const std::filesystem::path& path);

// Blocking. Creates the parent directories (the file's own one 0700, and
// tightened to that when it exists) and replaces the file at `path` with a
// 0600 one through a temporary sibling renamed over it, not flushed to
// disk (`runtime::replace_private_file_unflushed`: the entries describe
// processes of this boot only). On failure the previous file is untouched
// and no temporary file is left.
std::expected<void, runtime::IoError> write_registry_file(const std::filesystem::path& path,
                                                          const ProcessRegistry& registry);

// Drops any entry with `entry.pid` (a recycled pid left by an earlier run),
// appends `entry` and returns once a write that holds it is done (see
// above). An unreadable file is moved aside first; any other
// read error is returned without writing. When the write fails, the error
// is returned and the entry is taken out again.
base::Task<std::expected<void, runtime::IoError>> register_agent_process(
    std::filesystem::path data_dir, RegisteredAgentProcess entry);

// Drops the entries with `pid` and returns once a write without them is
// done; when none was dropped nothing is written, and it
// returns once the writes already due are done (no file, or no such entry:
// nothing written). An unreadable file is moved aside and a fresh empty
// registry written.
base::Task<std::expected<void, runtime::IoError>> unregister_agent_process(
    std::filesystem::path data_dir, std::uint32_t pid);

// Registers a freshly spawned agent (pid and process group from `process`,
// registered now) and starts, detached on the caller's executor, the
// watcher that unregisters it once it has exited and its process group is
// gone (checked every kGroupPollMs); a failed unregistration there logs
// WARN "Failed to unregister exited agent process from runtime registry"
// (`pid`, `path`, `error`). Internal "Failed to register agent process
// {pid} in runtime registry: {error}" when the file cannot be written; no
// watcher is started then.
base::Task<std::expected<void, AgentError>> register_session_process(
    std::filesystem::path data_dir, std::shared_ptr<CliAgentProcess> process,
    std::string conversation_id, common::AgentType agent_type, std::optional<std::string> backend,
    std::string command_preview);

// Blocking; for the start-up, before any agent starts. For every entry
// written by a server that is no longer running (an earlier run that ended
// without its stop: a SIGKILL, a crash), ends what is left of the agent's
// process group (runtime::end_leftover_group) and whatever else still
// carries that run's mark and started after the agent
// (runtime::end_marked_processes), and drops the entry. Entries
// of a server still running, and entries without the marks, are kept as
// they are. Answers how many processes were signalled; an unreadable file is
// left for the next registration to set aside.
std::expected<std::size_t, runtime::IoError> end_leftovers_of_earlier_runs(
    const std::filesystem::path& data_dir);

// Whether `pid`, or any member of `process_group_id` when that is 2 or more
// (0 and 1 are not real groups of ours), may still exist: signal 0 is sent,
// and any answer but ESRCH counts as alive (EPERM: someone else's process).
bool is_registered_process_tree_alive(std::uint32_t pid,
                                      std::optional<std::uint32_t> process_group_id);

}  // namespace process_registry
}  // namespace quroui::ai_agent
