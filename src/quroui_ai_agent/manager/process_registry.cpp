#include "quroui_ai_agent/manager/process_registry.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "base/async_mutex.h"
#include "base/blocking.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "base/watch.h"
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

// Blocking. Writes `text` over the file at `path` as write_registry_file
// does.
std::expected<void, IoError> write_file(const fs::path& path, std::string_view text) {
  // The entries name the agents' commands and conversations: for this user
  // alone, whatever the umask the server was started with.
  if (path.has_parent_path()) {
    if (auto made = runtime::make_private_directory(path.parent_path()); !made) {
      return std::unexpected(made.error());
    }
  }
  // The temporary sibling renamed over the file: a reader never sees a
  // part, and there is never a moment without a registry file. Not flushed
  // to disk: what the file lists lives on this boot only (after a restart
  // of the system the sweep drops every entry of an earlier boot), and a
  // process that ends leaves what it wrote to the system.
  return runtime::replace_private_file_unflushed(path, text);
}

// One entry as it stands in the file: pretty JSON indented to its place in
// the "processes" array.
std::string render_entry(const RegisteredAgentProcess& entry) {
  // The record writer keeps declared key order; ordered_json keeps it
  // through the re-indent.
  const std::string flat = nlohmann::ordered_json::parse(base::write_json(entry)).dump(2);
  std::string text;
  text.reserve(flat.size() + flat.size() / 8);
  for (const char c : flat) {
    text += c;
    if (c == '\n') text += "    ";
  }
  return text;
}

// The file's text around entries already rendered by render_entry.
template <class Texts>
std::string assemble(std::uint32_t version, const Texts& texts) {
  std::string out = fmt::format("{{\n  \"version\": {},\n  \"processes\": [", version);
  bool first = true;
  for (const std::string& text : texts) {
    out += first ? "\n    " : ",\n    ";
    out += text;
    first = false;
  }
  out += first ? "]\n}" : "\n  ]\n}";
  return out;
}

// What tells the file at a path apart from another one there: a rewrite, a
// replacement or a removal changes it.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Nothing when the path cannot be looked at (it then never matches).
std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileIdentity{};
    return std::nullopt;
  }
  return FileIdentity{true, st.st_dev, st.st_ino, st.st_size,
                      st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

using WriteResult = std::expected<void, IoError>;

struct Listed {
  RegisteredAgentProcess entry;
  std::string text;  // render_entry(entry)
};

// The registry of one data directory as this process knows it: the source
// of truth for the file, which a background writer brings up to date. A
// change takes the lock for a few map operations; the writer renders the
// file from the entries' ready texts and writes it on the blocking pool.
// Every change made while a write is under way goes into the next one, so a
// burst of starts and exits costs a few writes, not one per change.
struct LiveRegistry {
  explicit LiveRegistry(fs::path p) : path(std::move(p)) {}

  const fs::path path;
  std::mutex mu;
  // Under `mu`, all of what follows.
  bool loaded = false;
  // The file as this process last read or wrote it; a file that is no
  // longer that one (another program rewrote, replaced or removed it) is
  // read again before the next change.
  std::optional<FileIdentity> known;
  // Bumped by every completed write, so that a read of the file that a
  // write overtook is not taken for the current content.
  std::uint64_t writes = 0;
  std::uint32_t version = 1;
  // Entries found in the file that this process did not register (kept
  // ahead of its own, as registered earlier).
  std::vector<Listed> foreign;
  // This process's registrations in their order, and where each pid is.
  std::map<std::uint64_t, Listed> own;
  std::unordered_map<std::uint32_t, std::uint64_t> own_by_pid;
  std::uint64_t next_seq = 0;
  // A file must be written even without a change (an unreadable one was
  // set aside).
  bool must_write = false;
  // The write that will take the changes not yet in a write, once one is
  // needed; the write under way; whether the writer runs.
  struct Batch {
    base::WatchPublisher<WriteResult> publisher;
    base::Watch<WriteResult> done;
  };
  std::optional<Batch> next;
  std::optional<base::Watch<WriteResult>> in_flight;
  bool writing = false;
  // One read of the file at a time.
  base::AsyncMutex reload_lock;

  // Under `mu`.
  bool current() {
    // While the writer runs the file is being made ours anyway.
    return loaded && (writing || identity_of(path) == known);
  }
  std::string render() const {
    std::vector<std::reference_wrapper<const std::string>> texts;
    texts.reserve(foreign.size() + own.size());
    for (const auto& listed : foreign) texts.emplace_back(listed.text);
    for (const auto& [seq, listed] : own) texts.emplace_back(listed.text);
    return assemble(version, texts);
  }
  bool drop_own(std::uint32_t pid) {
    const auto at = own_by_pid.find(pid);
    if (at == own_by_pid.end()) return false;
    own.erase(at->second);
    own_by_pid.erase(at);
    return true;
  }
  bool drop(std::uint32_t pid) {
    const bool dropped_own = drop_own(pid);
    return std::erase_if(foreign, [pid](const Listed& l) { return l.entry.pid == pid; }) > 0 ||
           dropped_own;
  }
};

std::shared_ptr<LiveRegistry> live_registry(const fs::path& data_dir) {
  static std::mutex mu;
  static std::map<fs::path, std::shared_ptr<LiveRegistry>> registries;
  const fs::path path = registry_path(data_dir);
  std::lock_guard lock(mu);
  auto& registry = registries[path];
  if (!registry) registry = std::make_shared<LiveRegistry>(path);
  return registry;
}

// Makes `registry` hold what the file holds when the file is not the one
// it last read or wrote (first use, or another program changed it): the
// file's version and the entries this process did not register, its own
// kept as they are. An unreadable file is moved aside and a fresh one will
// be written; any other read error is returned and nothing changes.
base::Task<WriteResult> keep_current(LiveRegistry& registry) {
  {
    std::lock_guard lock(registry.mu);
    if (registry.current()) co_return WriteResult{};
  }
  auto locking = registry.reload_lock.lock();
  auto guard = co_await std::move(locking);
  std::uint64_t writes = 0;
  {
    std::lock_guard lock(registry.mu);
    if (registry.current()) co_return WriteResult{};
    writes = registry.writes;
  }
  struct Read {
    Loaded loaded;
    std::optional<FileIdentity> identity;
  };
  auto read = [path = registry.path]() -> std::expected<Read, IoError> {
    auto identity = identity_of(path);
    auto loaded = load(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (loaded->unreadable) {
      if (auto moved = set_aside(path, *loaded->unreadable); !moved) {
        return std::unexpected(std::move(moved.error()));
      }
      identity = FileIdentity{};
    }
    return Read{std::move(*loaded), identity};
  };
  auto got = co_await base::run_blocking_for(std::move(read));
  if (!got) co_return std::unexpected(std::move(got.error()));
  std::vector<Listed> foreign;
  for (auto& entry : got->loaded.registry.processes) {
    auto text = render_entry(entry);
    foreign.push_back({std::move(entry), std::move(text)});
  }
  std::lock_guard lock(registry.mu);
  // A write of ours since the read replaced what was read.
  if (registry.writes != writes || registry.writing) co_return WriteResult{};
  registry.version = got->loaded.registry.version;
  std::erase_if(foreign, [&](const Listed& l) { return registry.own_by_pid.contains(l.entry.pid); });
  registry.foreign = std::move(foreign);
  registry.known = got->identity;
  if (got->loaded.unreadable) registry.must_write = true;
  registry.loaded = true;
  co_return WriteResult{};
}

// Writes the current content as long as changes wait for a write, then
// ends. Whatever ends it, a change waits for nothing that will not come.
base::Task<void> write_batches(std::shared_ptr<LiveRegistry> registry) {
  struct Finish {
    LiveRegistry& registry;
    bool done = false;
    ~Finish() {
      if (done) return;
      std::lock_guard lock(registry.mu);
      registry.writing = false;
      registry.in_flight.reset();
      registry.next.reset();  // its waiters learn that no write came
    }
  } finish{*registry};
  for (;;) {
    std::optional<LiveRegistry::Batch> batch;
    std::string text;
    {
      std::lock_guard lock(registry->mu);
      if (!registry->next) {
        registry->writing = false;
        finish.done = true;
        co_return;
      }
      batch.emplace(std::move(*registry->next));
      registry->next.reset();
      registry->in_flight = batch->done;
      text = registry->render();
    }
    struct Written {
      WriteResult result;
      std::optional<FileIdentity> identity;
    };
    auto write = [path = registry->path, text = std::move(text)] {
      auto result = write_file(path, text);
      return Written{std::move(result), identity_of(path)};
    };
    auto written = co_await base::run_blocking_for(std::move(write));
    {
      std::lock_guard lock(registry->mu);
      // A failed write left the previous file, still the one known.
      if (written.result) {
        registry->known = written.identity;
        ++registry->writes;
      }
      registry->in_flight.reset();
    }
    batch->publisher.publish(std::move(written.result));
  }
}

// Applies `change` (under the registry's lock; true when it changed
// something) and waits for the write that holds it. A change that changed
// nothing waits for the writes already due, so that once it returns the
// file holds every change made before it.
template <class Change>
base::Task<WriteResult> apply(fs::path data_dir, Change change) {
  const std::shared_ptr<LiveRegistry> registry = live_registry(data_dir);
  auto keeping = keep_current(*registry);
  auto fresh = co_await std::move(keeping);
  if (!fresh) co_return fresh;
  std::optional<base::Watch<WriteResult>> wait;
  bool start_writer = false;
  {
    std::lock_guard lock(registry->mu);
    const bool changed = change(*registry);
    if (changed || registry->must_write) {
      registry->must_write = false;
      if (!registry->next) {
        auto [publisher, done] = base::make_watch<WriteResult>();
        registry->next.emplace(std::move(publisher), std::move(done));
      }
      wait = registry->next->done;
      start_writer = !std::exchange(registry->writing, true);
    } else if (registry->next) {
      wait = registry->next->done;
    } else if (registry->in_flight) {
      wait = *registry->in_flight;
    }
  }
  if (!wait) co_return WriteResult{};
  if (start_writer) {
    asio::co_spawn(co_await asio::this_coro::executor, write_batches(registry), asio::detached);
  }
  auto waiting = wait->wait();
  auto result = co_await std::move(waiting);
  if (!result) {
    co_return std::unexpected(IoError::custom(std::errc::operation_canceled,
                                              "the process registry's writer stopped"));
  }
  co_return std::move(*result);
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
  std::vector<std::string> texts;
  texts.reserve(registry.processes.size());
  for (const auto& entry : registry.processes) texts.push_back(render_entry(entry));
  return assemble(registry.version, texts);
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
  return write_file(path, render_registry(registry));
}

base::Task<std::expected<void, IoError>> register_agent_process(fs::path data_dir,
                                                                RegisteredAgentProcess entry) {
  const std::uint32_t pid = entry.pid;
  // Set once the entry is in the registry.
  std::optional<std::uint64_t> seq;
  auto add = [&](LiveRegistry& registry) {
    registry.drop(pid);
    seq = registry.next_seq++;
    auto text = render_entry(entry);
    registry.own.emplace(*seq, Listed{std::move(entry), std::move(text)});
    registry.own_by_pid.emplace(pid, *seq);
    return true;
  };
  auto applying = apply(data_dir, add);
  auto registered = co_await std::move(applying);
  if (registered || !seq) co_return registered;
  // Its write failed: the entry is taken out again, unless a later
  // registration of the pid took its place. A later write that already
  // holds it leaves it in the file until the next change; the sweep tells
  // such an entry from a live agent by its marks.
  const std::shared_ptr<LiveRegistry> registry = live_registry(data_dir);
  std::lock_guard lock(registry->mu);
  const auto at = registry->own_by_pid.find(pid);
  if (at != registry->own_by_pid.end() && at->second == *seq) registry->drop_own(pid);
  co_return registered;
}

base::Task<std::expected<void, IoError>> unregister_agent_process(fs::path data_dir,
                                                                  std::uint32_t pid) {
  auto remove = [pid](LiveRegistry& registry) { return registry.drop(pid); };
  auto applying = apply(std::move(data_dir), remove);
  co_return co_await std::move(applying);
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
