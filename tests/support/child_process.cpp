#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace quroui::testkit {
namespace {

namespace fs = std::filesystem;

// This process's environment with `overlay` ("NAME=value") laid over it.
std::vector<std::string> environment_with(const std::vector<std::string>& overlay) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& entry : overlay) {
    const std::string_view name(entry.data(), std::min(entry.find('='), entry.size()));
    std::erase_if(env, [&](const std::string& have) {
      return have.size() > name.size() && have.starts_with(name) && have[name.size()] == '=';
    });
    env.push_back(entry);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// True when data came, false at the end of the pipe; an interrupted read
// and a pipe with nothing to read (the ends are non-blocking) count as data
// (the pipe stays open).
bool read_into(int fd, std::string& into) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  return n != 0 && !(n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
}

int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

int ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ProcessOptions options)
    : group_(options.new_process_group) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argument vector");
  int out[2];
  int err[2] = {-1, -1};
  const bool capture_err = options.stderr_path.empty();
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (capture_err && ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw std::system_error(e, std::generic_category(), "pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string stderr_path = options.stderr_path.string();
  if (capture_err) {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (group_) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  auto env = environment_with(options.env);
  auto envp = pointers(env);
  auto args = pointers(argv);
  // glibc reports a failed exec here rather than as the child's exit.
  const int rc = ::posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (capture_err) ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Never block on a read: poll may report data that another reader took.
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  err_eof_ = !capture_err;
  if (rc != 0) {
    pid_ = -1;
    close_fds();
    throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  }
  pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      pid_fd_(std::exchange(other.pid_fd_, -1)),
      group_(other.group_),
      out_eof_(other.out_eof_),
      err_eof_(other.err_eof_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      exit_status_(other.exit_status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    int raw;
    ::waitpid(pid_, &raw, 0);
  }
  close_fds();
}

void ChildProcess::close_fds() {
  for (int* fd : {&out_fd_, &err_fd_, &pid_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool ChildProcess::poll_once(int ms, bool or_exit) {
  pollfd fds[3] = {{out_eof_ ? -1 : out_fd_, POLLIN, 0},
                   {err_eof_ ? -1 : err_fd_, POLLIN, 0},
                   {or_exit ? pid_fd_ : -1, POLLIN, 0}};
  if (fds[0].fd < 0 && fds[1].fd < 0 && fds[2].fd < 0) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  if (::poll(fds, 3, ms) <= 0) return false;
  bool got = false;
  if (fds[0].revents != 0) {
    out_eof_ = !read_into(out_fd_, out_);
    got = true;
  }
  if (fds[1].revents != 0) {
    err_eof_ = !read_into(err_fd_, err_);
    got = true;
  }
  return got;
}

void ChildProcess::drain(bool until_eof) {
  while (!(out_eof_ && err_eof_) && poll_once(until_eof ? 1000 : 0, false)) {
  }
}

const std::string& ChildProcess::out() {
  drain(exit_status_.has_value());
  return out_;
}

const std::string& ChildProcess::err() {
  drain(exit_status_.has_value());
  return err_;
}

bool ChildProcess::wait_for_output(const std::function<bool(const std::string&)>& found,
                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (found(out_)) return true;
    if (out_eof_ && err_eof_) return false;
    const int left = ms_until(deadline);
    if (left == 0) return false;
    poll_once(std::min(left, 50), false);
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain(false);
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      exit_status_ = status_of(raw);
      drain(true);
      return exit_status_;
    }
    const int left = ms_until(deadline);
    if (left == 0) return std::nullopt;
    // Without a pidfd nothing signals the end: look again every 10 ms.
    poll_once(pid_fd_ >= 0 ? left : std::min(left, 10), true);
  }
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds limit) {
  if (!exit_status_ && pid_ > 0) ::kill(group_ ? -pid_ : pid_, signal);
  return wait(limit);
}

ProcessResult run_process(std::vector<std::string> argv, std::chrono::milliseconds limit,
                          ProcessOptions options) {
  ProcessResult result;
  try {
    ChildProcess child(std::move(argv), std::move(options));
    auto status = child.wait(limit);
    if (!status) status = child.stop(SIGKILL);
    result.status = status.value_or(-1);
    result.out = child.out();
    result.err = child.err();
  } catch (const std::system_error& e) {
    result.status = 127;
    result.err = e.what();
  }
  return result;
}

std::optional<fs::path> find_executable(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec)) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace quroui::testkit
