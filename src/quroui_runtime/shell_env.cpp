#include "quroui_runtime/shell_env.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/logging.h"
#include "base/utf8.h"
#include "base/watch.h"
#include "quroui_common/os_error.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/exit_status_text.h"
#include "quroui_runtime/plain_child.h"
#include "quroui_runtime/resolver.h"

namespace quroui::runtime {
namespace {

constexpr std::string_view kShellEnvTarget = "quroui_runtime::shell_env";

// Whatever needs the PATH waits for the probe; a profile that hangs must not
// hold it longer.
constexpr std::chrono::seconds kLoginProbeLimit{3};

// The text of an environment variable, or nothing when it is unset or not
// UTF-8.
std::optional<std::string> path_repair_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool path_repair_is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The identity of a folder as a PATH entry: its components, so that doubled
// separators, a trailing separator and inner "." components do not tell two
// spellings apart. A leading "." of a relative entry is a component of its
// own ("./bin" and "bin" differ), as is the root of an absolute one.
std::string path_repair_folder_identity(std::string_view entry) {
  std::string key;
  std::size_t pos = 0;
  if (entry.starts_with('/')) {
    key = "/";
  } else if (entry == "." || entry.starts_with("./")) {
    key = ".";
    pos = 1;
  }
  while (pos < entry.size()) {
    std::size_t end = entry.find('/', pos);
    if (end == std::string_view::npos) end = entry.size();
    std::string_view component = entry.substr(pos, end - pos);
    if (!component.empty() && component != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += component;
    }
    pos = end + 1;
  }
  return key;
}

}  // namespace

PathRepairInputs snapshot_path_repair_inputs(BunCells& bun) {
  PathRepairInputs inputs;
  inputs.inherited_path = path_repair_env_text("PATH");
  inputs.shell = path_repair_env_text("SHELL");
  inputs.home = user_home_dir();
  inputs.bun_dir = bun.bun_dir();
  inputs.child_env = inherited_child_environment();
  return inputs;
}

std::optional<std::string> login_shell_path() {
  return login_shell_path(snapshot_path_repair_inputs(process_bun_cells()), -1);
}

std::optional<std::string> login_shell_path(const PathRepairInputs& inputs, int cancel_fd) {
  const auto& shell = inputs.shell;
  if (!shell) return std::nullopt;
  if (!shell->starts_with('/')) {
    base::log::debug(kShellEnvTarget, "SHELL is not absolute, skipping login shell probe",
                     {{"shell", *shell}});
    return std::nullopt;
  }

  PlainChildRun run;
  run.argv = {*shell, "-l", "-c", "printf %s \"$PATH\""};
  run.env = inputs.child_env;
  run.time_limit = kLoginProbeLimit;
  run.cancel_fd = cancel_fd;
  PlainChildResult result = run_plain_child(run);

  using Outcome = PlainChildResult::Outcome;
  switch (result.outcome) {
    case Outcome::kSpawnFailed:
      base::log::debug(kShellEnvTarget, "login shell spawn failed",
                       {{"shell", *shell}, {"error", common::os_error_text(result.error)}});
      return std::nullopt;
    case Outcome::kReadFailed:
    case Outcome::kCancelled:
      return std::nullopt;
    case Outcome::kWaitFailed:
      base::log::debug(kShellEnvTarget, "login shell wait failed",
                       {{"error", common::os_error_text(result.error)}});
      return std::nullopt;
    case Outcome::kTimedOut:
      base::log::warn(kShellEnvTarget, "login shell PATH probe timed out after 3s");
      return std::nullopt;
    case Outcome::kExited:
      break;
  }
  // Output that is not UTF-8 fails the read before the exit is looked at.
  if (!base::is_valid_utf8(result.out)) return std::nullopt;
  if (!result.status.success()) {
    base::log::debug(kShellEnvTarget, "login shell exited non-zero",
                     {{"status", describe_exit_status(result.status)}});
    return std::nullopt;
  }
  std::string_view path = base::trim_unicode(result.out);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

std::vector<std::filesystem::path> extra_bin_dirs(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> dirs;
  for (const char* folder :
       {".bun/bin", ".cargo/bin", "go/bin", ".deno/bin", ".local/bin", ".volta/bin"}) {
    auto dir = home / folder;
    if (path_repair_is_dir(dir)) dirs.push_back(std::move(dir));
  }

  std::vector<std::filesystem::path> nvm;
  std::error_code ec;
  std::filesystem::directory_iterator it(home / ".nvm/versions/node", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto bin = it->path() / "bin";
    if (path_repair_is_dir(bin)) nvm.push_back(std::move(bin));
  }
  // path's ordering compares component by component, each by its bytes.
  std::sort(nvm.begin(), nvm.end(), std::greater<>());
  dirs.insert(dirs.end(), nvm.begin(), nvm.end());
  return dirs;
}

std::string merge_path_sources(const PathSources& sources) {
  std::string merged;
  std::set<std::string> seen;
  auto offer = [&](std::string_view entry) {
    // PATH has no way to write a folder whose name holds its separator.
    if (entry.empty() || entry.find(':') != std::string_view::npos) return;
    if (!seen.insert(path_repair_folder_identity(entry)).second) return;
    if (!merged.empty()) merged += ':';
    merged += entry;
  };
  auto offer_list = [&](std::string_view list) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t end = list.find(':', pos);
      offer(list.substr(pos, end == std::string_view::npos ? end : end - pos));
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
  };

  if (sources.bun_dir) offer(sources.bun_dir->native());
  for (const auto& dir : sources.extra_dirs) offer(dir.native());
  offer_list(sources.inherited);
  if (sources.login) offer_list(*sources.login);
  return base::utf8_lossy(merged);
}

std::string repaired_path(const PathRepairInputs& inputs, int cancel_fd) {
  const std::string inherited = inputs.inherited_path.value_or("");
  PathSources sources;
  sources.login = login_shell_path(inputs, cancel_fd);
  if (inputs.home) sources.extra_dirs = extra_bin_dirs(*inputs.home);
  sources.bun_dir = inputs.bun_dir;
  sources.inherited = inherited;
  std::string merged = merge_path_sources(sources);

  // A repair ended by the process's exit reports nothing: its result is no
  // longer of interest and "login=false" would mislead.
  if (cancel_fd >= 0) {
    pollfd cancelled{cancel_fd, POLLIN, 0};
    if (::poll(&cancelled, 1, 0) > 0) return merged;
  }
  if (merged != inherited) {
    base::log::info(kShellEnvTarget, "PATH enhanced at startup",
                    {{"login", sources.login.has_value()},
                     {"extra_bin_count", sources.extra_dirs.size()},
                     {"bun_injected", sources.bun_dir.has_value()},
                     {"original_len", inherited.size()},
                     {"merged_len", merged.size()}});
  } else {
    base::log::warn(kShellEnvTarget,
                    "PATH enhancement produced no changes; continuing with inherited PATH");
  }
  return merged;
}

std::string enhance_process_path() { return enhance_process_path(process_bun_cells()); }

std::string enhance_process_path(BunCells& bun) {
  std::string merged = repaired_path(snapshot_path_repair_inputs(bun));
  ::setenv("PATH", merged.c_str(), 1);
  return merged;
}

namespace {

// The process's one repair, run by `start_process_path_repair`. Never
// destroyed: waiters and callbacks may come from threads that outlive
// static destruction.
class ProcessPathRepair {
 public:
  static ProcessPathRepair& instance() {
    static auto* repair = new ProcessPathRepair;
    return *repair;
  }

  void start() {
    std::lock_guard lock(mu_);
    if (state_ != State::kNotStarted) return;
    auto inputs = snapshot_path_repair_inputs(process_bun_cells());
    // Written in place later: an existing entry is replaced by one pointer
    // store, while adding one could move the whole environment under a
    // reader on another thread.
    if (!std::getenv("PATH")) ::setenv("PATH", "", 1);
    cancel_fd_ = ::eventfd(0, EFD_CLOEXEC);
    state_ = State::kRunning;
    thread_ = std::thread([this, inputs = std::move(inputs)] { run(inputs); });
    thread_id_ = thread_.get_id();
  }

  base::Task<std::string> ready() {
    std::optional<base::Watch<std::string>> watch;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kRunning) co_return current_path_locked();
      watch = watch_;
    }
    auto path = co_await watch->wait();
    co_return path.value_or(std::string());
  }

  std::string wait() {
    std::unique_lock lock(mu_);
    // The repair's own thread (a callback looking a command up) would wait
    // for itself.
    if (state_ == State::kRunning && std::this_thread::get_id() != thread_id_) {
      base::log::debug(kShellEnvTarget, "waiting for the login shell's PATH");
      finished_.wait(lock, [this] { return state_ != State::kRunning; });
    }
    return current_path_locked();
  }

  void when_done(std::function<void(const std::string&)> callback) {
    std::string path;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kRunning) {
        callbacks_.push_back(std::move(callback));
        return;
      }
      path = current_path_locked();
    }
    callback(path);
  }

  void stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) return;
      thread = std::move(thread_);
      stopping_ = true;
      if (cancel_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(cancel_fd_, &one, sizeof one);
      }
    }
    thread.join();
  }

 private:
  enum class State { kNotStarted, kRunning, kDone };

  ProcessPathRepair() {
    auto [publisher, watch] = base::make_watch<std::string>();
    publisher_.emplace(std::move(publisher));
    watch_.emplace(std::move(watch));
  }

  // What PATH holds once no repair is running: the repair's result, or the
  // variable itself when none was started.
  std::string current_path_locked() const {
    if (state_ == State::kDone) return path_;
    return path_repair_env_text("PATH").value_or("");
  }

  void run(const PathRepairInputs& inputs) {
    std::string merged = repaired_path(inputs, cancel_fd_);
    std::vector<std::function<void(const std::string&)>> callbacks;
    {
      std::lock_guard lock(mu_);
      ::setenv("PATH", merged.c_str(), 1);
      path_ = merged;
      ::close(cancel_fd_);
      cancel_fd_ = -1;
    }
    // The callbacks run before the repair counts as done: what they set up
    // (the adoption of orphans, a log line) is in place before any waiter
    // goes on to start a child. One given meanwhile joins the queue.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        callbacks.clear();
        callbacks.swap(callbacks_);
        // At exit what they would set up is of no use.
        if (stopping_) callbacks.clear();
        if (callbacks.empty()) {
          state_ = State::kDone;
          break;
        }
      }
      for (auto& callback : callbacks) callback(merged);
    }
    finished_.notify_all();
    publisher_->publish(std::move(merged));
  }

  std::mutex mu_;
  std::condition_variable finished_;
  State state_ = State::kNotStarted;
  std::string path_;
  std::vector<std::function<void(const std::string&)>> callbacks_;
  std::optional<base::WatchPublisher<std::string>> publisher_;
  std::optional<base::Watch<std::string>> watch_;
  int cancel_fd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace

void start_process_path_repair() { ProcessPathRepair::instance().start(); }

base::Task<std::string> process_path_ready() { return ProcessPathRepair::instance().ready(); }

std::string wait_for_process_path() { return ProcessPathRepair::instance().wait(); }

void when_process_path_repaired(std::function<void(const std::string&)> callback) {
  ProcessPathRepair::instance().when_done(std::move(callback));
}

void stop_process_path_repair() { ProcessPathRepair::instance().stop(); }

}  // namespace quroui::runtime
