#include "quroui_ai_agent/manager/process_registry.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/async_mutex.h"
#include "base/blocking.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_common/timestamp.h"
#include "quroui_runtime/file_io.h"
#include "quroui_runtime/leftover_processes.h"

namespace quroui::ai_agent::process_registry {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using runtime::IoError;

constexpr std::string_view kTarget = "quroui_ai_agent::manager::process_registry";

// Serialises the read-modify-write of the file across every agent of this
// backend; an async lock because the file work it covers runs on the
// blocking pool while the holder is suspended.
base::AsyncMutex& registry_lock() {
  static base::AsyncMutex lock;
  return lock;
}

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

std::uint64_t registration_time_ms() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(common::now_ms(), 0));
}

// What loading the file for an update found.
struct Loaded {
  ProcessRegistry registry;
  // The file was there but is not a registry: the reason.
  std::optional<std::string> unreadable;
};

std::expected<Loaded, IoError> load(const fs::path& path) {
  auto text = runtime::read_text_file(path);
  if (!text) {
    if (text.error().code == std::errc::no_such_file_or_directory) return Loaded{};
    return std::unexpected(std::move(text.error()));
  }
  auto parsed = base::read_json<ProcessRegistry>(*text);
  if (!parsed) {
    auto reason = parsed.error().message;
    if (!parsed.error().path.empty()) reason += fmt::format(" at {}", parsed.error().path);
    return Loaded{{}, std::move(reason)};
  }
  // Unknown keys are ignored: only this server's marks are kept.
  for (auto& entry : parsed->processes) {
    std::erase_if(entry.marks, [](const auto& mark) {
      for (const std::string_view known : {kMarkStartTicks, kMarkSession, kMarkBootId,
                                           kMarkServerPid, kMarkServerStartTicks, kMarkRun}) {
        if (mark.first == known) return false;
      }
      return true;
    });
  }
  return Loaded{std::move(*parsed), std::nullopt};
}

// Moves an unreadable file out of the way, keeping it for a person to look
// at, so that the update can start from an empty registry.
std::expected<void, IoError> set_aside(const fs::path& path, const std::string& reason) {
  fs::path aside = path;
  aside += fmt::format(".corrupt-{}", common::now_ms());
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return std::unexpected(IoError::from_errno(errno));
  base::log::warn(kTarget, "Moved unreadable process registry aside",
                  {{"path", path_text(path)}, {"moved_to", path_text(aside)}, {"error", reason}});
  return {};
}

// Reads the file, applies `change` and writes the result when `change`
// says so (or when an unreadable file had to be replaced). Blocking.
template <class Change>
std::expected<void, IoError> update(const fs::path& path, Change& change) {
  auto loaded = load(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  bool must_write = false;
  if (loaded->unreadable) {
    if (auto moved = set_aside(path, *loaded->unreadable); !moved) return moved;
    must_write = true;
  }
  if (change(loaded->registry)) must_write = true;
  if (!must_write) return {};
  return write_registry_file(path, loaded->registry);
}

// GCC 12 destroys owning temporaries inside a co_await expression twice, so
// the changes and jobs handed over here are named first.
template <class Change>
base::Task<std::expected<void, IoError>> locked_update(fs::path path, Change change) {
  auto guard = co_await registry_lock().lock();
  auto job = [&path, &change] { return update(path, change); };
  co_return co_await base::run_blocking_for(std::move(job));
}

// The marks of a freshly spawned agent (see RegisteredAgentProcess::marks);
// empty when /proc does not know it.
std::map<std::string, base::Json> marks_of(std::uint32_t pid) {
  std::map<std::string, base::Json> marks;
  const auto agent = runtime::identify_process(static_cast<pid_t>(pid));
  static const auto server = runtime::identify_process(::getpid());
  static const std::string boot = runtime::current_boot_id();
  if (!agent || !server || boot.empty()) return marks;
  marks.emplace(kMarkStartTicks, agent->start_ticks);
  marks.emplace(kMarkSession, static_cast<std::uint64_t>(agent->session));
  marks.emplace(kMarkBootId, boot);
  marks.emplace(kMarkServerPid, static_cast<std::uint64_t>(server->pid));
  marks.emplace(kMarkServerStartTicks, server->start_ticks);
  if (const std::string& run = runtime::this_run_mark(); !run.empty()) marks.emplace(kMarkRun, run);
  return marks;
}

// The recorded group of `entry` when its marks are complete.
std::optional<runtime::RecordedGroup> recorded_group(const RegisteredAgentProcess& entry) {
  auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto it = entry.marks.find(std::string(key));
    if (it == entry.marks.end() || !it->second.is_number_unsigned()) return std::nullopt;
    return it->second.get<std::uint64_t>();
  };
  const auto boot = entry.marks.find(std::string(kMarkBootId));
  const auto start = number(kMarkStartTicks);
  const auto session = number(kMarkSession);
  if (!entry.process_group_id || boot == entry.marks.end() || !boot->second.is_string() || !start ||
      !session) {
    return std::nullopt;
  }
  return runtime::RecordedGroup{
      .leader = static_cast<pid_t>(entry.pid),
      .process_group = static_cast<pid_t>(*entry.process_group_id),
      .session = static_cast<pid_t>(*session),
      .leader_start_ticks = *start,
      .boot_id = boot->second.get<std::string>(),
  };
}

// Whether the server that wrote `entry` is known and no longer runs.
bool written_by_a_server_gone(const RegisteredAgentProcess& entry) {
  const auto pid = entry.marks.find(std::string(kMarkServerPid));
  const auto start = entry.marks.find(std::string(kMarkServerStartTicks));
  const auto boot = entry.marks.find(std::string(kMarkBootId));
  if (pid == entry.marks.end() || start == entry.marks.end() || boot == entry.marks.end() ||
      !pid->second.is_number_unsigned() || !start->second.is_number_unsigned() ||
      !boot->second.is_string()) {
    return false;
  }
  // After a reboot nothing of that run is left.
  if (boot->second.get<std::string>() != runtime::current_boot_id()) return true;
  return !runtime::is_same_process_running(static_cast<pid_t>(pid->second.get<std::uint64_t>()),
                                           start->second.get<std::uint64_t>());
}

std::size_t drop_pid(ProcessRegistry& registry, std::uint32_t pid) {
  return std::erase_if(registry.processes,
                       [pid](const RegisteredAgentProcess& p) { return p.pid == pid; });
}

base::Task<void> watch_until_gone(fs::path data_dir, std::shared_ptr<CliAgentProcess> process,
                                  std::uint32_t pid, std::optional<std::uint32_t> group) {
  co_await process->wait_for_exit();
  process.reset();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (is_registered_process_tree_alive(pid, group)) {
    timer.expires_after(std::chrono::milliseconds(kGroupPollMs));
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto removed = co_await unregister_agent_process(data_dir, pid);
  if (!removed) {
    base::log::warn(kTarget, "Failed to unregister exited agent process from runtime registry",
                    {{"pid", pid},
                     {"path", path_text(registry_path(data_dir))},
                     {"error", removed.error().message}});
  }
}

}  // namespace

fs::path registry_path(const fs::path& data_dir) {
  return data_dir / "runtime" / "agent-process-registry.json";
}

std::string render_registry(const ProcessRegistry& registry) {
  // The record writer keeps declared key order; ordered_json keeps it
  // through the re-indent.
  return nlohmann::ordered_json::parse(base::write_json(registry)).dump(2);
}

std::expected<ProcessRegistry, IoError> read_registry_file(const fs::path& path) {
  auto loaded = load(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->unreadable) {
    return std::unexpected(IoError::custom(std::errc::invalid_argument,
                                           fmt::format("Failed to parse process registry {}: {}",
                                                       path_text(path), *loaded->unreadable)));
  }
  return std::move(loaded->registry);
}

std::expected<void, IoError> write_registry_file(const fs::path& path,
                                                 const ProcessRegistry& registry) {
  // The entries name the agents' commands and conversations: for this user
  // alone, whatever the umask the server was started with.
  if (path.has_parent_path()) {
    if (auto made = runtime::make_private_directory(path.parent_path()); !made) {
      return std::unexpected(made.error());
    }
  }
  // The temporary sibling renamed over the file: a reader never sees a
  // part, and there is never a moment without a registry file.
  return runtime::replace_private_file_atomically(path, render_registry(registry));
}

base::Task<std::expected<void, IoError>> register_agent_process(fs::path data_dir,
                                                                RegisteredAgentProcess entry) {
  auto add = [entry = std::move(entry)](ProcessRegistry& registry) {
    drop_pid(registry, entry.pid);
    registry.processes.push_back(entry);
    return true;
  };
  auto path = registry_path(data_dir);
  co_return co_await locked_update(std::move(path), std::move(add));
}

base::Task<std::expected<void, IoError>> unregister_agent_process(fs::path data_dir,
                                                                  std::uint32_t pid) {
  auto remove = [pid](ProcessRegistry& registry) { return drop_pid(registry, pid) > 0; };
  auto path = registry_path(data_dir);
  co_return co_await locked_update(std::move(path), std::move(remove));
}

base::Task<std::expected<void, AgentError>> register_session_process(
    fs::path data_dir, std::shared_ptr<CliAgentProcess> process, std::string conversation_id,
    common::AgentType agent_type, std::optional<std::string> backend, std::string command_preview) {
  const std::uint32_t pid = process->pid();
  const auto group = process->process_group();
  RegisteredAgentProcess entry{
      .pid = pid,
      .process_group_id = group,
      .conversation_id = std::move(conversation_id),
      .agent_type = std::string(base::wire_name(agent_type)),
      .backend = std::move(backend),
      .command_preview = std::move(command_preview),
      .registered_at_ms = registration_time_ms(),
      .marks = marks_of(pid),
  };
  auto registered = co_await register_agent_process(data_dir, std::move(entry));
  if (!registered) {
    co_return std::unexpected(AgentError::internal(
        fmt::format("Failed to register agent process {} in runtime registry: {}", pid,
                    registered.error().message)));
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, watch_until_gone(std::move(data_dir), std::move(process), pid, group),
                 asio::detached);
  co_return std::expected<void, AgentError>{};
}

std::expected<std::size_t, IoError> end_leftovers_of_earlier_runs(const fs::path& data_dir) {
  const fs::path path = registry_path(data_dir);
  auto loaded = load(path);
  if (!loaded) {
    if (loaded.error().code == std::errc::no_such_file_or_directory) return 0;
    return std::unexpected(std::move(loaded.error()));
  }
  if (loaded->unreadable) return 0;
  std::size_t signalled = 0;
  std::size_t groups = 0;
  // Per run gone: the earliest start of its agents.
  std::map<std::string, std::uint64_t> runs;
  const auto dropped = std::erase_if(loaded->registry.processes, [&](const auto& entry) {
    if (!written_by_a_server_gone(entry)) return false;
    if (auto group = recorded_group(entry)) {
      const int ended = runtime::end_leftover_group(*group);
      signalled += static_cast<std::size_t>(ended);
      if (ended > 0) ++groups;
      const auto run = entry.marks.find(std::string(kMarkRun));
      if (run != entry.marks.end() && run->second.is_string()) {
        auto [at, added] = runs.emplace(run->second.template get<std::string>(),
                                        group->leader_start_ticks);
        if (!added) at->second = std::min(at->second, group->leader_start_ticks);
      }
    }
    return true;
  });
  for (const auto& [run, started] : runs) {
    signalled += static_cast<std::size_t>(runtime::end_marked_processes(run, started));
  }
  if (signalled > 0) {
    base::log::warn(kTarget, "Ended agent processes an earlier run left behind",
                    {{"processes", signalled}, {"groups", groups}, {"path", path_text(path)}});
  }
  if (dropped == 0) return signalled;
  if (auto written = write_registry_file(path, loaded->registry); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return signalled;
}

bool is_registered_process_tree_alive(std::uint32_t pid,
                                      std::optional<std::uint32_t> process_group_id) {
  auto answers = [](pid_t target) { return ::kill(target, 0) == 0 || errno != ESRCH; };
  if (process_group_id && *process_group_id >= 2 &&
      *process_group_id <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) &&
      answers(-static_cast<pid_t>(*process_group_id))) {
    return true;
  }
  // A pid beyond pid_t would turn negative and name a group (or everyone).
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) || pid == 0) {
    return false;
  }
  return answers(static_cast<pid_t>(pid));
}

}  // namespace quroui::ai_agent::process_registry
