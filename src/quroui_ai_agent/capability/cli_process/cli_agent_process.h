// The handle of one running agent program: the child process behind an ACP
// agent (a conversation's agent, or the probe of a user-defined command).
//
//   auto spec = api_types::CommandSpec{"claude-code-acp", {}, {{"ANTHROPIC_API_KEY", key}}, ws};
//   auto process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), data_dir);
//   if (!process) return process.error();        // AgentError
//   auto stdio = (*process)->take_stdio();       // for the ACP connection
//   ...
//   co_await (*process)->kill(CliAgentProcess::kKillGrace);
//
// The agent runs in the user's login-shell environment (captured once per
// backend process), as leader of a process group of its own, which is
// killed as soon as the agent has exited (before it is reaped, so the group
// id cannot name anybody else): helpers it left in its group never outlive
// it, whatever ended it. Two tasks run
// beside every handle on the executor that spawned it, independent of the
// handle's holders: the stderr reader (which logs each line with its
// secrets redacted and keeps the last 8 KiB) and the exit waiter (which
// owns the child, reaps it and publishes its exit status once).
//
// The handle is shared by every holder. Dropping the last one closes the
// agent's standard input and output if they are still held, and sends no
// signal; the child object belongs to the exit waiter and is killed only
// if that task is destroyed before the child ended (the io_context going
// away). Every member may be called from any thread.
//
// Log events go to the target "quroui_ai_agent::capability::cli_process".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "base/watch.h"
#include "quroui_ai_agent/error.h"
#include "quroui_api_types/agent_command.h"
#include "quroui_runtime/agent_env.h"
#include "quroui_runtime/spawn.h"

namespace quroui::ai_agent {

namespace stderr_monitor {
class StderrBuffer;
}

// The agent's standard input and output, taken over by the ACP connection.
struct AgentStdio {
  runtime::ChildPipe stdin_pipe;
  runtime::ChildPipe stdout_pipe;
};

class CliAgentProcess {
 public:
  // The grace period the kill paths give an agent between closing its
  // input and killing its group.
  static constexpr std::chrono::milliseconds kKillGrace{500};
  // How long `kill` waits for the exit after the SIGKILL.
  static constexpr std::chrono::milliseconds kAfterKillWait{5000};

  // Starts the command `spec`:
  // - program: a bare name is looked up on PATH (`resolve_command_path`),
  //   anything else, or a name not found, is used as it is;
  // - environment, starting from nothing, later settings of a name winning:
  //   `build_agent_process_env` of this process's environment and the
  //   login shell's (no NODE_OPTIONS, NODE_INSPECT, NODE_DEBUG, CLAUDECODE,
  //   JWT_SECRET or npm_*), then `agent_spawn_env(data_dir)`, then the
  //   pairs of `spec.env` in order, unfiltered;
  // - all three standard streams piped; working directory from
  //   `prepare_command_cwd(spec.cwd)` when set, else the backend's.
  // Errors, with nothing started: those of `prepare_command_cwd`;
  // Internal "Failed to spawn CLI process '{preview}': {os error}" when the
  // spawn fails. Logs INFO "Spawning CLI process (SDK mode)" (`command`, the
  // preview) before and "CLI process spawned (SDK mode)" (`pid`, `command`)
  // after the spawn. The reader and waiter tasks run on the executor of the
  // awaiting coroutine.
  static base::Task<std::expected<std::shared_ptr<CliAgentProcess>, AgentError>> spawn_for_sdk(
      api_types::CommandSpec spec, std::filesystem::path data_dir);

  // BUN_INSTALL_CACHE_DIR = `data_dir`/bun-cache and BUN_TMPDIR =
  // `data_dir`/bun-tmp (bytes that are not UTF-8 read as U+FFFD).
  static runtime::EnvList agent_spawn_env(const std::filesystem::path& data_dir);

  // The one-line description of `spec` in logs and messages, without any
  // argument or variable value:
  //   program=npx args=2 explicit_env_keys=1 explicit_env_key_names=["KEY"] cwd=<inherit>
  static std::string sdk_spawn_preview(const api_types::CommandSpec& spec);

  CliAgentProcess(const CliAgentProcess&) = delete;
  CliAgentProcess& operator=(const CliAgentProcess&) = delete;
  ~CliAgentProcess();

  std::uint32_t pid() const { return pid_; }
  // Always the pid: the child leads its own group.
  std::optional<std::uint32_t> process_group() const { return process_group_; }

  // Both pipes, removed from the handle; nothing when either was already
  // taken or closed (the other one is then closed too).
  std::optional<AgentStdio> take_stdio();

  // Closes the agent's input if the handle still holds it (DEBUG "Stdin
  // closed", `pid`); later calls do nothing.
  void close_stdin();

  // The exit status once the process has ended; nothing when waiting for it
  // failed. At once when it has already ended. Any number of callers may
  // wait at the same time; a cancelled wait throws operation_aborted.
  base::Task<std::optional<runtime::ExitStatus>> wait_for_exit() const;

  // The exit status if the process ends within `limit` (at once when it
  // has ended); nothing when it still runs then, or waiting for it failed.
  base::Task<std::optional<runtime::ExitStatus>> wait_for_exit_within(
      std::chrono::milliseconds limit) const;

  // The exit status now; nothing while the process runs (or when waiting
  // for it failed).
  std::optional<runtime::ExitStatus> exit_status() const;

  // The last `lines` lines of the stderr text joined with "\n" (trailing
  // newlines ignored, blank lines counted); the text is unchanged.
  std::string peek_stderr_tail(std::size_t lines) const;
  // The whole stderr text (at most the last 8192 bytes); it is left empty.
  std::string take_stderr();
  void clear_stderr();
  // Waits up to `limit` for the stderr reader to reach the end of the
  // agent's stderr (every writer closed it: normally the agent's exit), so
  // that the tail read next holds the agent's last words. True when it did.
  base::Task<bool> wait_for_stderr_end(std::chrono::milliseconds limit) const;

  // Stops the agent: closes its input, waits up to `grace` for it to end
  // (DEBUG "CLI process exited gracefully"), else WARN "Grace period
  // expired, sending SIGKILL" and `stderr_monitor::force_kill` of its group
  // (whose error is returned), then waits up to kAfterKillWait more.
  // Internal "Process {pid} did not exit after force_kill" when it is still
  // there; the handle stays usable.
  base::Task<std::expected<void, AgentError>> kill(std::chrono::milliseconds grace);

  // Once the agent itself has exited: SIGKILL to whatever is left of its
  // process group (helpers it started after the exit's own group kill, by
  // a member that was still forking). A group that is gone counts as done;
  // a lone pid is never signalled (it may have been reused).
  void kill_leftover_group() const;

  // kill(grace), then, once the agent has exited, kill_leftover_group():
  // for an agent nothing else will look after (a failed start, a probe).
  base::Task<std::expected<void, AgentError>> stop_with_group(std::chrono::milliseconds grace);

 private:
  struct Parts;
  explicit CliAgentProcess(Parts parts);

  const std::uint32_t pid_;
  const std::optional<std::uint32_t> process_group_;
  mutable std::mutex stdout_mu_;
  std::optional<runtime::ChildPipe> stdout_;
  mutable std::mutex stdin_mu_;
  std::optional<runtime::ChildPipe> stdin_;
  base::Watch<runtime::ExitStatus> exit_;
  std::shared_ptr<stderr_monitor::StderrBuffer> stderr_;
  // Settles (with true) when the stderr reader has finished.
  base::Watch<bool> stderr_end_;
};

// The working directory requested for an agent, checked: BadRequest
// "Workspace directory is empty" when it is blank (Unicode white space
// only); WorkspacePathRuntimeUnavailable with the text as given when that
// path (untrimmed, links followed) cannot be examined or is not a
// directory.
std::expected<std::filesystem::path, AgentError> prepare_command_cwd(std::string_view cwd);

}  // namespace quroui::ai_agent
