#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <csignal>
#include <system_error>
#include <utility>

#include "base/on_strand.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/capability/cli_process/stderr_monitor.h"
#include "quroui_common/os_error.h"
#include "quroui_runtime/leftover_processes.h"
#include "quroui_runtime/exit_status_text.h"
#include "quroui_runtime/shell_env.h"

namespace quroui::ai_agent {

namespace asio = boost::asio;
using stderr_monitor::kCliProcessTarget;

struct CliAgentProcess::Parts {
  std::uint32_t pid;
  runtime::ChildPipe stdin_pipe;
  runtime::ChildPipe stdout_pipe;
  base::Watch<runtime::ExitStatus> exit;
  std::shared_ptr<stderr_monitor::StderrBuffer> stderr_buffer;
  base::Watch<bool> stderr_end;
};

namespace {

// A name as a quoted string of the preview: `"`, `\` and control characters
// escaped, so that no name can fake the rest of the line.
void append_quoted(std::string& out, std::string_view name) {
  out.push_back('"');
  for (const char c : name) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Owns the child until it ends: the waiter publishes its status, or drops
// the publisher unpublished when waiting fails, which every reader of the
// watch then sees as "no status".
base::Task<void> wait_for_child(runtime::Child child,
                                base::WatchPublisher<runtime::ExitStatus> publisher,
                                std::uint32_t pid) {
  auto status = co_await child.wait();
  if (!status) {
    base::log::error(kCliProcessTarget, "Failed to wait on CLI process",
                     {{"pid", pid}, {"error", common::os_error_text(status.error())}});
    co_return;
  }
  base::log::info(kCliProcessTarget, "CLI process exited",
                  {{"pid", pid}, {"status", runtime::describe_exit_status(*status)}});
  publisher.publish(*status);
}

// The stderr reader, and the signal that it reached the end.
base::Task<void> read_stderr_to_end(runtime::ChildPipe pipe, std::uint32_t pid,
                                    std::shared_ptr<stderr_monitor::StderrBuffer> buffer,
                                    base::WatchPublisher<bool> done) {
  co_await stderr_monitor::read_stderr(std::move(pipe), pid, std::move(buffer));
  done.publish(true);
}

// Whether `watch` settled within `limit`, and with what.
template <class T>
base::Task<std::optional<std::optional<T>>> wait_at_most(const base::Watch<T>& watch,
                                                         std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto racing =
      base::first_of(watch.wait(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

AgentError missing_stream(std::string_view message, std::uint32_t pid) {
  base::log::error(kCliProcessTarget, message, {{"pid", pid}});
  return AgentError::internal(std::string(message));
}

}  // namespace

// ------------------------------------------------------------------ statics

runtime::EnvList CliAgentProcess::agent_spawn_env(const std::filesystem::path& data_dir) {
  return {{"BUN_INSTALL_CACHE_DIR", base::utf8_lossy((data_dir / "bun-cache").native())},
          {"BUN_TMPDIR", base::utf8_lossy((data_dir / "bun-tmp").native())}};
}

std::string CliAgentProcess::sdk_spawn_preview(const api_types::CommandSpec& spec) {
  std::string names = "[";
  for (std::size_t i = 0; i < spec.env.size(); ++i) {
    if (i > 0) names += ", ";
    append_quoted(names, spec.env[i].first);
  }
  names += "]";
  return fmt::format("program={} args={} explicit_env_keys={} explicit_env_key_names={} cwd={}",
                     spec.program, spec.args.size(), spec.env.size(), names,
                     spec.cwd ? std::string_view(*spec.cwd) : std::string_view("<inherit>"));
}

std::expected<std::filesystem::path, AgentError> prepare_command_cwd(std::string_view cwd) {
  if (base::trim_unicode(cwd).empty()) {
    return std::unexpected(AgentError::bad_request("Workspace directory is empty"));
  }
  std::filesystem::path path(cwd);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_directory(status)) {
    return std::unexpected(AgentError::workspace_path_runtime_unavailable(base::utf8_lossy(cwd)));
  }
  return path;
}

// -------------------------------------------------------------------- spawn

base::Task<std::expected<std::shared_ptr<CliAgentProcess>, AgentError>>
CliAgentProcess::spawn_for_sdk(api_types::CommandSpec spec, std::filesystem::path data_dir) {
  co_await quroui::runtime::process_path_ready();
  auto builder = runtime::Builder::make(spec.program);
  // An agent ends with the server that talks to it, also when the server
  // is killed.
  builder.die_with_backend();

  // Agents run with what the user has in a terminal, which a backend
  // started by a desktop host lacks.
  const runtime::EnvList own = runtime::current_process_env();
  const runtime::EnvList shell = co_await runtime::full_shell_env();
  const runtime::EnvList merged = runtime::build_agent_process_env(own, shell);

  builder.args(spec.args);
  builder.env_clear();
  builder.envs(merged);
  builder.envs(agent_spawn_env(data_dir));
  // The agent's own settings come last and are not filtered: a catalogue
  // entry may need NODE_OPTIONS or a PATH of its own.
  builder.envs(spec.env);
  // The mark by which the next start finds what this agent's tools leave
  // running should the server end without its stop, whatever group or
  // session they moved to.
  if (const std::string& mark = runtime::this_run_mark(); !mark.empty()) {
    builder.env(std::string(runtime::kRunMarkVariable), mark);
  }
  // The agent's helpers in its group end with it, whether it exits, is
  // stopped or dies.
  builder.stdin_mode(runtime::Stdio::Pipe)
      .stdout_mode(runtime::Stdio::Pipe)
      .stderr_mode(runtime::Stdio::Pipe)
      .kill_group_on_exit();
  if (spec.cwd) {
    auto dir = prepare_command_cwd(*spec.cwd);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    builder.current_dir(std::move(*dir));
  }

  const std::string preview = sdk_spawn_preview(spec);
  base::log::info(kCliProcessTarget, "Spawning CLI process (SDK mode)", {{"command", preview}});
  auto child = builder.spawn();
  if (!child) {
    const std::string error = common::os_error_text(child.error());
    base::log::error(kCliProcessTarget, "Failed to spawn CLI process",
                     {{"command", preview}, {"error", error}});
    co_return std::unexpected(
        AgentError::internal(fmt::format("Failed to spawn CLI process '{}': {}", preview, error)));
  }
  const auto raw_pid = child->id();
  if (!raw_pid) {
    constexpr std::string_view kNoPid = "Failed to obtain PID from spawned process";
    base::log::error(kCliProcessTarget, kNoPid, {{"command", preview}});
    co_return std::unexpected(AgentError::internal(std::string(kNoPid)));
  }
  const auto pid = static_cast<std::uint32_t>(*raw_pid);
  base::log::info(kCliProcessTarget, "CLI process spawned (SDK mode)",
                  {{"pid", pid}, {"command", preview}});

  // A missing stream drops `child` on return, which kills it.
  auto out = child->take_stdout();
  if (!out)
    co_return std::unexpected(missing_stream("Failed to capture stdout from child process", pid));
  auto err = child->take_stderr();
  if (!err)
    co_return std::unexpected(missing_stream("Failed to capture stderr from child process", pid));
  auto in = child->take_stdin();
  if (!in)
    co_return std::unexpected(missing_stream("Failed to capture stdin for child process", pid));

  auto watch = base::make_watch<runtime::ExitStatus>();
  auto buffer = std::make_shared<stderr_monitor::StderrBuffer>();
  auto stderr_end = base::make_watch<bool>();

  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 read_stderr_to_end(std::move(*err), pid, buffer, std::move(stderr_end.first)),
                 asio::detached);
  asio::co_spawn(executor, wait_for_child(std::move(*child), std::move(watch.first), pid),
                 asio::detached);

  co_return std::shared_ptr<CliAgentProcess>(
      new CliAgentProcess(Parts{pid, std::move(*in), std::move(*out), std::move(watch.second),
                                std::move(buffer), std::move(stderr_end.second)}));
}

CliAgentProcess::CliAgentProcess(Parts parts)
    : pid_(parts.pid),
      process_group_(parts.pid),
      stdout_(std::move(parts.stdout_pipe)),
      stdin_(std::move(parts.stdin_pipe)),
      exit_(std::move(parts.exit)),
      stderr_(std::move(parts.stderr_buffer)),
      stderr_end_(std::move(parts.stderr_end)) {}

CliAgentProcess::~CliAgentProcess() = default;

// ------------------------------------------------------------------- stdio

std::optional<AgentStdio> CliAgentProcess::take_stdio() {
  std::optional<runtime::ChildPipe> out;
  {
    std::lock_guard lock(stdout_mu_);
    out = std::exchange(stdout_, std::nullopt);
  }
  std::optional<runtime::ChildPipe> in;
  {
    std::lock_guard lock(stdin_mu_);
    in = std::exchange(stdin_, std::nullopt);
  }
  // A lone survivor is closed as it goes out of scope.
  if (!out || !in) return std::nullopt;
  return AgentStdio{std::move(*in), std::move(*out)};
}

void CliAgentProcess::close_stdin() {
  std::optional<runtime::ChildPipe> in;
  {
    std::lock_guard lock(stdin_mu_);
    in = std::exchange(stdin_, std::nullopt);
  }
  if (!in) return;
  in->close();
  base::log::debug(kCliProcessTarget, "Stdin closed", {{"pid", pid_}});
}

// -------------------------------------------------------------------- exit

base::Task<std::optional<runtime::ExitStatus>> CliAgentProcess::wait_for_exit() const {
  return exit_.wait();
}

base::Task<std::optional<runtime::ExitStatus>> CliAgentProcess::wait_for_exit_within(
    std::chrono::milliseconds limit) const {
  auto waiting = wait_at_most(exit_, limit);
  auto settled = co_await std::move(waiting);
  if (!settled) co_return std::nullopt;
  co_return std::move(*settled);
}

std::optional<runtime::ExitStatus> CliAgentProcess::exit_status() const { return exit_.get(); }

// ------------------------------------------------------------------ stderr

std::string CliAgentProcess::peek_stderr_tail(std::size_t lines) const {
  return stderr_->tail(lines);
}

std::string CliAgentProcess::take_stderr() { return stderr_->take(); }

void CliAgentProcess::clear_stderr() { stderr_->clear(); }

base::Task<bool> CliAgentProcess::wait_for_stderr_end(std::chrono::milliseconds limit) const {
  auto waiting = wait_at_most(stderr_end_, limit);
  auto settled = co_await std::move(waiting);
  co_return settled.has_value();
}

// -------------------------------------------------------------------- kill

base::Task<std::expected<void, AgentError>> CliAgentProcess::kill(std::chrono::milliseconds grace) {
  close_stdin();
  const auto within_grace = co_await wait_at_most(exit_, grace);
  if (within_grace && *within_grace) {
    base::log::debug(kCliProcessTarget, "CLI process exited gracefully", {{"pid", pid_}});
    co_return std::expected<void, AgentError>{};
  }
  base::log::warn(kCliProcessTarget, "Grace period expired, sending SIGKILL", {{"pid", pid_}});
  if (auto killed = stderr_monitor::force_kill(pid_, process_group_); !killed) {
    co_return std::unexpected(std::move(killed.error()));
  }
  if (!co_await wait_at_most(exit_, kAfterKillWait)) {
    co_return std::unexpected(
        AgentError::internal(fmt::format("Process {} did not exit after force_kill", pid_)));
  }
  co_return std::expected<void, AgentError>{};
}

base::Task<std::expected<void, AgentError>> CliAgentProcess::stop_with_group(
    std::chrono::milliseconds grace) {
  auto stopping = kill(grace);
  auto stopped = co_await std::move(stopping);
  if (stopped) kill_leftover_group();
  co_return stopped;
}

void CliAgentProcess::kill_leftover_group() const {
  if (!process_group_ || *process_group_ < 2 ||
      *process_group_ > static_cast<std::uint32_t>(INT_MAX)) {
    return;
  }
  // The group id stays taken while any member lives, so it cannot name
  // anybody else's processes.
  if (::kill(-static_cast<pid_t>(*process_group_), SIGKILL) == 0) {
    base::log::debug(kCliProcessTarget, "Killed what was left of the process group",
                     {{"pid", pid_}, {"process_group", *process_group_}});
  }
}

}  // namespace quroui::ai_agent
