#include "quroui_runtime/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quroui::runtime {
namespace {

struct ChildRegistry {
  std::mutex mu;
  std::unordered_set<pid_t> children;
};

ChildRegistry& child_registry() {
  // Never destroyed: children end during static destruction too.
  static auto* instance = new ChildRegistry;
  return *instance;
}

// What /proc tells of one process.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  bool live = false;  // neither a zombie nor dead
};

std::optional<ProcEntry> read_proc_entry(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses,
  // so the fields are read after its last ')'.
  char* close = nullptr;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return std::nullopt;
  const char state = close[2];
  char* end = nullptr;
  const long ppid = std::strtol(close + 3, &end, 10);
  if (end == close + 3) return std::nullopt;
  return ProcEntry{pid, static_cast<pid_t>(ppid), state != 'Z' && state != 'X'};
}

// Every process /proc lists now (one that ends while it is read is left out).
std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto read = read_proc_entry(static_cast<pid_t>(pid))) out.push_back(*read);
  }
  ::closedir(dir);
  return out;
}

// Reaps `pid` if it is an exited child; true when it was.
bool reap_if_exited(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 && info.si_pid == pid;
}

int reap_unregistered_locked(const ChildRegistry& r) {
  int reaped = 0;
  // The cheap question first: which exited child would a wait take? Most
  // often an adopted helper, reaped without looking at /proc.
  for (;;) {
    siginfo_t peek{};
    if (::waitid(P_ALL, 0, &peek, WEXITED | WNOHANG | WNOWAIT) != 0 || peek.si_pid == 0) {
      return reaped;
    }
    if (r.children.contains(peek.si_pid)) break;
    if (!reap_if_exited(peek.si_pid)) return reaped;
    ++reaped;
  }
  // A registered child waits in front for its starter; the adopted ones
  // behind it are found by their parent.
  const pid_t self = ::getpid();
  for (const auto& entry : process_table()) {
    if (entry.ppid != self || entry.live || r.children.contains(entry.pid)) continue;
    if (reap_if_exited(entry.pid)) ++reaped;
  }
  return reaped;
}

int open_process_fd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// SIGKILL to `pid` if it is still the child of `parent` it was when the
// table was read: through a pidfd taken before the check, so a pid reused
// meanwhile is never signalled.
void kill_if_still_child_of(pid_t pid, pid_t parent) {
  const int pidfd = open_process_fd(pid);
  if (pidfd < 0) return;
  if (auto now = read_proc_entry(pid); now && now->ppid == parent && now->live) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  ::close(pidfd);
}

void reaper_loop() {
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (void)reap_adopted_children();
  }
}

}  // namespace

std::unique_lock<std::mutex> lock_child_registry() { return std::unique_lock(child_registry().mu); }

void register_child(pid_t pid, const std::unique_lock<std::mutex>& held) {
  (void)held;
  child_registry().children.insert(pid);
}

void forget_child(pid_t pid) {
  auto& r = child_registry();
  std::lock_guard lock(r.mu);
  r.children.erase(pid);
}

std::error_code adopt_orphaned_descendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return std::error_code(errno, std::system_category());
  }
  std::thread(reaper_loop).detach();
  return {};
}

int reap_adopted_children() {
  auto& r = child_registry();
  std::lock_guard lock(r.mu);
  return reap_unregistered_locked(r);
}

void kill_all_descendants() {
  constexpr int kRounds = 50;
  const pid_t self = ::getpid();
  for (int round = 0; round < kRounds; ++round) {
    const auto table = process_table();
    std::unordered_multimap<pid_t, const ProcEntry*> by_parent;
    for (const auto& entry : table) by_parent.emplace(entry.ppid, &entry);
    // Top down: a parent killed first forks nothing more, and what it forked
    // after the table was read comes to this process for the next round.
    std::vector<pid_t> parents = {self};
    bool any_live = false;
    for (std::size_t at = 0; at < parents.size(); ++at) {
      const pid_t parent = parents[at];
      const auto [first, last] = by_parent.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        const ProcEntry& child = *it->second;
        parents.push_back(child.pid);
        if (!child.live) continue;
        any_live = true;
        kill_if_still_child_of(child.pid, parent);
      }
    }
    (void)reap_adopted_children();
    if (!any_live) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quroui::runtime
