#include "quroui_runtime/plain_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quroui_runtime/descendants.h"

extern char** environ;

namespace quroui::runtime {
namespace {

using PlainClock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(): never negative, rounded up
// so that a wait does not end just short of the deadline.
int plain_child_ms_left(PlainClock::time_point deadline) {
  auto left = deadline - PlainClock::now();
  if (left <= PlainClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Owns one file descriptor.
class PlainFd {
 public:
  explicit PlainFd(int fd = -1) : fd_(fd) {}
  ~PlainFd() { reset(); }
  PlainFd(const PlainFd&) = delete;
  PlainFd& operator=(const PlainFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The spawn attributes and file actions, released on every path.
struct PlainSpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  PlainSpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~PlainSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Kills the child (or its group) and reaps it; failures change nothing for
// the caller, so they are ignored.
void plain_child_kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  forget_child(pid);
}

enum class PlainReadEnd { kEof, kTimedOut, kCancelled, kFailed };

PlainReadEnd read_until_eof(int fd, int cancel_fd, PlainClock::time_point deadline,
                            std::string& out, std::error_code& error) {
  char buffer[4096];
  for (;;) {
    // A cancel descriptor of -1 is ignored by poll.
    pollfd p[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int ready = ::poll(p, 2, plain_child_ms_left(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::system_category());
      return PlainReadEnd::kFailed;
    }
    if (ready == 0) return PlainReadEnd::kTimedOut;
    if (p[1].revents != 0) return PlainReadEnd::kCancelled;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return PlainReadEnd::kEof;
    } else if (errno != EINTR && errno != EAGAIN) {
      error = std::error_code(errno, std::system_category());
      return PlainReadEnd::kFailed;
    }
  }
}

enum class PlainWaitEnd { kExited, kTimedOut, kCancelled, kFailed };

// Waits for the child's exit until `deadline`. A pidfd tells when the child
// has ended; where the kernel has none, the status is polled.
PlainWaitEnd wait_until(pid_t pid, int pid_fd, int cancel_fd, PlainClock::time_point deadline,
                        ExitStatus& status, std::error_code& error) {
  for (;;) {
    int raw = 0;
    pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == pid) {
      forget_child(pid);
      if (WIFEXITED(raw)) {
        status.code = WEXITSTATUS(raw);
      } else {
        status.signal = WTERMSIG(raw);
      }
      return PlainWaitEnd::kExited;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::system_category());
      return PlainWaitEnd::kFailed;
    }
    int left = plain_child_ms_left(deadline);
    if (left == 0) return PlainWaitEnd::kTimedOut;
    // Without a pidfd the status is looked at every 5 ms.
    pollfd p[2] = {{pid_fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    ::poll(p, 2, pid_fd >= 0 ? left : std::min(left, 5));
    if (p[1].revents != 0) return PlainWaitEnd::kCancelled;
  }
}

}  // namespace

PlainChildResult run_plain_child(const PlainChildRun& run) {
  PlainChildResult result;
  if (run.argv.empty()) {
    result.error = std::make_error_code(std::errc::invalid_argument);
    return result;
  }
  auto deadline = PlainClock::now() + run.time_limit;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = std::error_code(errno, std::system_category());
    return result;
  }
  PlainFd read_end(pipe_fds[0]);
  PlainFd write_end(pipe_fds[1]);

  PlainSpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing of the backend's but the three streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The backend may block or ignore signals (SIGPIPE above all); the child
  // starts with the defaults, as it would from a terminal.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : run.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    auto registering = lock_child_registry();
    rc = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc == 0) register_child(pid, registering);
  }
  if (rc != 0) {
    result.error = std::error_code(rc, std::system_category());
    return result;
  }
  write_end.reset();
  // glibc 2.36 declares pidfd_open without C linkage; the system call is
  // reached directly.
  PlainFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  switch (read_until_eof(read_end.get(), run.cancel_fd, deadline, result.out, result.error)) {
    case PlainReadEnd::kEof:
      break;
    case PlainReadEnd::kTimedOut:
      plain_child_kill_and_reap(pid);
      result.outcome = PlainChildResult::Outcome::kTimedOut;
      return result;
    case PlainReadEnd::kCancelled:
      plain_child_kill_and_reap(pid);
      result.outcome = PlainChildResult::Outcome::kCancelled;
      return result;
    case PlainReadEnd::kFailed:
      plain_child_kill_and_reap(pid);
      result.outcome = PlainChildResult::Outcome::kReadFailed;
      return result;
  }

  switch (wait_until(pid, pid_fd.get(), run.cancel_fd, deadline, result.status, result.error)) {
    case PlainWaitEnd::kExited:
      result.outcome = PlainChildResult::Outcome::kExited;
      break;
    case PlainWaitEnd::kTimedOut:
      plain_child_kill_and_reap(pid);
      result.outcome = PlainChildResult::Outcome::kTimedOut;
      break;
    case PlainWaitEnd::kCancelled:
      plain_child_kill_and_reap(pid);
      result.outcome = PlainChildResult::Outcome::kCancelled;
      break;
    case PlainWaitEnd::kFailed:
      result.outcome = PlainChildResult::Outcome::kWaitFailed;
      break;
  }
  return result;
}

std::vector<std::string> inherited_child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name != "JWT_SECRET") env.emplace_back(entry);
  }
  return env;
}

}  // namespace quroui::runtime
