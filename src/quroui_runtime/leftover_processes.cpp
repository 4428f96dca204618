#include "quroui_runtime/leftover_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string_view>
#include <vector>

namespace quroui::runtime {
namespace {

struct StatLine {
  ProcessMark mark;
  bool live = false;  // neither a zombie nor dead
};

// /proc/<pid>/stat read after the name, which may hold blanks and
// parentheses: state, ppid, pgrp, session, then 17 more numbers up to the
// start time.
std::optional<StatLine> read_stat(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat owner {};
  char text[1024];
  const bool owned = ::fstat(fd, &owner) == 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (!owned || n <= 0) return std::nullopt;
  text[n] = '\0';
  char* close = nullptr;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return std::nullopt;
  StatLine line;
  line.live = close[2] != 'Z' && close[2] != 'X';
  line.mark.pid = pid;
  line.mark.owner = owner.st_uid;
  char* at = close + 3;
  // Fields 4 to 22; only ppid (4), pgrp (5), session (6) and starttime (22)
  // are kept.
  for (int field = 4; field <= 22; ++field) {
    char* end = nullptr;
    const long long value = std::strtoll(at, &end, 10);
    if (end == at) return std::nullopt;
    if (field == 5) line.mark.process_group = static_cast<pid_t>(value);
    if (field == 6) line.mark.session = static_cast<pid_t>(value);
    if (field == 22) line.mark.start_ticks = static_cast<std::uint64_t>(value);
    at = end;
  }
  return line;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == '\0') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

bool belongs(const StatLine& line, const RecordedGroup& group, uid_t self) {
  return line.live && line.mark.owner == self && line.mark.process_group == group.process_group &&
         line.mark.session == group.session && line.mark.start_ticks >= group.leader_start_ticks;
}

// SIGKILL to every live process for which `matches(pid, stat)` holds, in
// rounds until a round finds none (a member killed while it forks leaves a
// child the next round sees). Each is checked again through a pidfd taken
// first, so a pid reused between the look and the signal is never hit.
template <class Matches>
int kill_matching(Matches&& matches) {
  int signalled = 0;
  for (int round = 0; round < 20; ++round) {
    bool any = false;
    for (const pid_t pid : all_pids()) {
      auto line = read_stat(pid);
      if (!line || !matches(pid, *line)) continue;
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) continue;
      if (auto again = read_stat(pid);
          again && again->mark.start_ticks == line->mark.start_ticks && matches(pid, *again)) {
        if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
          ++signalled;
          any = true;
        }
      }
      ::close(pidfd);
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return signalled;
}

// Whether the environment of `pid` holds `entry` ("NAME=value") whole.
bool environment_holds(pid_t pid, std::string_view entry) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[16384];
  // The environment block is bounded by the kernel's argument limit; a
  // read stops at 1 MiB anyway.
  while (text.size() < (1u << 20)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    if (std::string_view(text).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

const std::string& this_run_mark() {
  static const std::string mark = [] {
    const auto self = identify_process(::getpid());
    const std::string boot = current_boot_id();
    if (!self || boot.empty()) return std::string();
    return boot + ":" + std::to_string(self->pid) + ":" + std::to_string(self->start_ticks);
  }();
  return mark;
}

int end_marked_processes(const std::string& run_mark, std::uint64_t started_after_ticks) {
  if (run_mark.empty() || run_mark == this_run_mark()) return 0;
  const std::string boot = current_boot_id();
  if (boot.empty() || !run_mark.starts_with(boot + ":")) return 0;
  const std::string entry = std::string(kRunMarkVariable) + "=" + run_mark;
  const uid_t self = ::geteuid();
  const pid_t own = ::getpid();
  const auto marked = [&](pid_t pid, const StatLine& line) {
    return line.live && pid != own && line.mark.owner == self &&
           line.mark.start_ticks >= started_after_ticks && environment_holds(pid, entry);
  };
  return kill_matching(marked);
}

std::optional<ProcessMark> identify_process(pid_t pid) {
  auto line = read_stat(pid);
  if (!line) return std::nullopt;
  return line->mark;
}

std::string current_boot_id() {
  std::FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "re");
  if (file == nullptr) return {};
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!read) return {};
  std::string id(text);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

bool is_same_process_running(pid_t pid, std::uint64_t start_ticks) {
  if (pid <= 0) return false;
  auto line = read_stat(pid);
  return line && line->live && line->mark.start_ticks == start_ticks;
}

int end_leftover_group(const RecordedGroup& group) {
  if (group.process_group <= 1 || group.process_group == ::getpgrp()) return 0;
  if (group.boot_id.empty() || group.boot_id != current_boot_id()) return 0;
  const uid_t self = ::geteuid();
  // The leader still there but not the recorded one: the id was handed out
  // again, and the group is somebody else's.
  const auto reused = [&] {
    auto leader = read_stat(group.process_group);
    return leader && leader->mark.start_ticks != group.leader_start_ticks;
  };
  if (reused()) return 0;
  return kill_matching(
      [&](pid_t, const StatLine& line) { return belongs(line, group, self) && !reused(); });
}

}  // namespace quroui::runtime
