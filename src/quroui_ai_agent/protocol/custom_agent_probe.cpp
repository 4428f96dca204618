#include "quroui_ai_agent/protocol/custom_agent_probe.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "base/on_strand.h"
#include "base/private_files.h"
#include "base/queue.h"
#include "base/utf8.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/capability/cli_process/stderr_monitor.h"
#include "quroui_ai_agent/protocol/agent_command_line.h"
#include "quroui_ai_agent/protocol/acp/process_handshake.h"
#include "quroui_runtime/exit_status_text.h"
#include "quroui_runtime/node_runtime/node_runtime.h"

namespace quroui::ai_agent {
namespace {

namespace asio = boost::asio;
using runtime::node_runtime::ResolvedCommand;

constexpr std::string_view kProbeTarget = "quroui_ai_agent::protocol::custom_agent_probe";

// The probe's own channel sizes: nobody reads them, and an agent has no
// reason to send anything before it has answered initialize.
constexpr std::size_t kProbeEventCapacity = 16;
constexpr std::size_t kProbeQueueCapacity = 4;

// How long a failed handshake waits for the agent's exit and last stderr.
constexpr std::chrono::milliseconds kProbeExitGrace{1000};

// The agent process of one probe once it has started. The run that starts
// it, the time limit and the clean-up may run on different threads.
class ProbeProcessSlot {
 public:
  void set(std::shared_ptr<CliAgentProcess> process) {
    std::lock_guard lock(mu_);
    process_ = std::move(process);
  }
  std::shared_ptr<CliAgentProcess> get() const {
    std::lock_guard lock(mu_);
    return process_;
  }
  std::shared_ptr<CliAgentProcess> take() {
    std::lock_guard lock(mu_);
    return std::exchange(process_, nullptr);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CliAgentProcess> process_;
};

// Closes the agent's input, gives it the usual grace, then kills its group
// and waits for the exit; helpers it left behind are killed too.
base::Task<void> stop_probe_process(std::shared_ptr<CliAgentProcess> process) {
  auto stopping = process->stop_with_group(CliAgentProcess::kKillGrace);
  auto stopped = co_await std::move(stopping);
  if (stopped) co_return;
  base::log::warn(kProbeTarget, "Failed to stop custom agent probe process",
                  {{"pid", process->pid()}, {"error", stopped.error().to_string()}});
}

// Stops the probe's process when the probe ends without having done so
// itself: its caller was cancelled or the frame destroyed mid-way.
class ProbeProcessGuard {
 public:
  ProbeProcessGuard(asio::any_io_executor executor, std::shared_ptr<ProbeProcessSlot> slot)
      : executor_(std::move(executor)), slot_(std::move(slot)) {}
  ProbeProcessGuard(const ProbeProcessGuard&) = delete;
  ProbeProcessGuard& operator=(const ProbeProcessGuard&) = delete;
  ~ProbeProcessGuard() {
    if (auto process = slot_->take()) {
      asio::co_spawn(executor_, stop_probe_process(std::move(process)), asio::detached);
    }
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<ProbeProcessSlot> slot_;
};

// The folder a probe's agent starts in: made for it alone (0700, a fresh
// name) and removed with everything in it when the probe ends. Never the
// shared temporary folder, nor a folder beneath it: Python's -m reads
// modules from the working folder, and npx puts the node_modules/.bin of
// the working folder and of every folder above it on the agent's PATH, so
// another local user could plant the very program being probed there. The
// folder goes below the data directory, which start-up has checked is the
// user's own.
class ProbeFolder {
 public:
  static std::expected<ProbeFolder, std::string> make(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::path parent = data_dir.empty() ? std::filesystem::temp_directory_path(ec)
                                                    : data_dir / "runtime" / "probes";
    if (ec) return std::unexpected(ec.message());
    if (std::error_code made = base::create_private_directories(parent)) {
      return std::unexpected(fmt::format("cannot create {}: {}", parent.string(), made.message()));
    }
    std::string pattern = (parent / "probe-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      const std::error_code why(errno, std::system_category());
      return std::unexpected(fmt::format("cannot create {}: {}", pattern, why.message()));
    }
    return ProbeFolder(std::filesystem::path(pattern));
  }
  ProbeFolder(ProbeFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ProbeFolder& operator=(ProbeFolder&&) = delete;
  ~ProbeFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) {
      base::log::warn(kProbeTarget, "Failed to remove custom agent probe folder",
                      {{"path", path_.string()}, {"error", ec.message()}});
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ProbeFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Starts the resolved program and performs the handshake; the process is
// left in `slot` for the caller to stop.
base::Task<std::expected<void, std::string>> acp_initialize(
    ResolvedCommand resolved, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::filesystem::path data_dir, std::filesystem::path working_dir,
    std::shared_ptr<ProbeProcessSlot> slot, std::chrono::milliseconds initialize_timeout) {
  api_types::CommandSpec spec;
  spec.program = resolved.program.string();
  spec.args = std::move(resolved.args);
  spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()),
                   std::make_move_iterator(args.end()));
  for (auto& [name, value] : env) spec.env.emplace_back(name, std::move(value));
  for (auto& pair : resolved.env) spec.env.push_back(std::move(pair));
  spec.cwd = base::utf8_lossy(working_dir.string());

  auto spawning = CliAgentProcess::spawn_for_sdk(std::move(spec), std::move(data_dir));
  auto spawned = co_await std::move(spawning);
  if (!spawned) {
    co_return std::unexpected(fmt::format("spawn failed: {}", spawned.error().public_message()));
  }
  std::shared_ptr<CliAgentProcess> process = std::move(*spawned);
  slot->set(process);

  auto stdio = process->take_stdio();
  if (!stdio) co_return std::unexpected(std::string("stdio not available after spawn_for_sdk"));

  AgentRuntime events("", "", kProbeEventCapacity);
  auto [permission_tx, permission_rx] =
      base::bounded_queue<acp::PermissionRequest>(kProbeQueueCapacity);
  auto [notification_tx, notification_rx] =
      base::bounded_queue<acp::SessionNotification>(kProbeQueueCapacity);
  acp::AcpChannels channels{events, std::move(permission_tx), std::move(notification_tx)};
  auto handshaking = handshake_with_process(
      process, std::move(*stdio), std::move(channels),
      acp::AcpProtocolOptions{.initialize_timeout = initialize_timeout}, kProbeExitGrace);
  ProcessHandshake handshake = co_await std::move(handshaking);
  if (handshake.protocol) co_return std::expected<void, std::string>{};
  if (handshake.exited) {
    const std::string status = handshake.exit_status
                                   ? runtime::describe_exit_status(*handshake.exit_status)
                                   : std::string("unknown");
    const std::string stderr_text(base::trim_unicode(process->take_stderr()));
    if (stderr_text.empty()) {
      co_return std::unexpected(
          fmt::format("CLI exited before ACP initialize completed (status={})", status));
    }
    co_return std::unexpected(fmt::format(
        "CLI exited before ACP initialize completed (status={}): {}", status, stderr_text));
  }
  co_return std::unexpected(fmt::format("ACP initialize failed: {}", handshake.error->to_string()));
}

// Completes when `limit` has passed. The run it races may be waiting on the
// agent without heeding its cancellation; killing the agent ends every such
// wait at once.
base::Task<void> expire_probe(std::shared_ptr<ProbeProcessSlot> slot,
                              std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
  if (auto process = slot->get()) {
    (void)stderr_monitor::force_kill(process->pid(), process->process_group());
  }
}

}  // namespace

std::string_view first_token(std::string_view command) {
  const std::string_view rest = base::trim_start_unicode(command);
  if (rest.empty()) return command;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t next = pos;
    const auto cp = base::utf8_decode(rest, next);
    if (cp && base::is_unicode_whitespace(*cp)) break;
    pos = next;
  }
  return rest.substr(0, pos);
}

base::Task<CustomAgentProbeOutcome> try_connect_custom_agent(
    runtime::node_runtime::NodeRuntimeProgressReporter reporter, std::string command,
    std::vector<std::string> args, std::filesystem::path data_dir,
    std::map<std::string, std::string> env, CustomAgentProbeOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto line = agent_command_line(command, args);
  if (!line) co_return api_types::TryConnectFailCli{std::move(line.error())};
  auto resolving = runtime::node_runtime::ensure_runtime_command_with_reporter(
      std::move(line->program), std::move(reporter));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return api_types::TryConnectFailCli{std::move(resolved.error())};
  base::log::debug(kProbeTarget, "probe step 1 ok", {{"program", resolved->program.string()}});

  auto folder = ProbeFolder::make(data_dir);
  if (!folder) {
    co_return api_types::TryConnectFailAcp{fmt::format("spawn failed: {}", folder.error())};
  }
  // Declared after the folder, so that the folder goes only once the agent
  // has been told to stop.
  auto slot = std::make_shared<ProbeProcessSlot>();
  auto executor = co_await asio::this_coro::executor;
  ProbeProcessGuard guard(executor, slot);
  auto running =
      acp_initialize(std::move(*resolved), std::move(line->args), std::move(env), std::move(data_dir),
                     folder->path(), slot, options.initialize_timeout);
  auto expiring = expire_probe(slot, options.overall_limit);
  auto racing = base::first_of(std::move(running), std::move(expiring));
  auto raced = co_await std::move(racing);

  if (auto process = slot->get()) {
    auto stopping = stop_probe_process(process);
    co_await std::move(stopping);
    slot->take();
  }
  if (raced.index() == 1) {
    co_return api_types::TryConnectFailAcp{
        fmt::format("ACP initialize did not complete within {}s",
                    runtime::limit_seconds_text(options.overall_limit))};
  }
  auto initialized = std::get<0>(std::move(raced));
  if (!initialized) co_return api_types::TryConnectFailAcp{std::move(initialized.error())};
  co_return api_types::TryConnectSuccess{};
}

}  // namespace quroui::ai_agent
