#include "quroui_runtime/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/on_strand.h"
#include "base/utf8.h"
#include "quroui_runtime/descendants.h"
#include "quroui_runtime/resolver.h"
#include "quroui_runtime/shell_env.h"

extern char** environ;

namespace quroui::runtime {
namespace asio = boost::asio;

namespace {

using StreamDescriptor = asio::posix::stream_descriptor;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::error_code errno_code(int err = errno) { return {err, std::system_category()}; }

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{.code = std::nullopt, .signal = WTERMSIG(status)};
  return ExitStatus{.code = WEXITSTATUS(status), .signal = std::nullopt};
}

// Reaps children whose handles were dropped while they ran. They were sent
// SIGKILL just before, so each blocking wait here is short; doing it on this
// one thread keeps the I/O threads from ever blocking in waitpid.
class BackgroundReaper {
 public:
  static BackgroundReaper& instance() {
    // Never destroyed: a handle may be dropped during static destruction.
    static auto* reaper = new BackgroundReaper;
    return *reaper;
  }

  void reap(pid_t pid) {
    std::lock_guard lock(mu_);
    pending_.push_back(pid);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void run() {
    while (true) {
      pid_t pid;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !pending_.empty(); });
        pid = pending_.front();
        pending_.pop_front();
      }
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      forget_child(pid);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pid_t> pending_;
  bool started_ = false;
};

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { ::posix_spawnattr_init(&attr); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
};

// The start of a child that dies with the backend happens on this one
// thread, which lives as long as the process: a parent-death signal
// follows the thread that started the child, so a child started from a
// pool thread that later ends would be killed with it.
class ForkThread {
 public:
  static ForkThread& instance() {
    // Never destroyed, like the reaper.
    static auto* thread = new ForkThread;
    return *thread;
  }

  void run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(task));
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
    done.get();
  }

 private:
  void loop() {
    while (true) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !pending_.empty(); });
        task = std::move(pending_.front());
        pending_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> pending_;
  bool started_ = false;
};

// What the child does before exec, all of it prepared beforehand.
struct ForkPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Per standard stream: the descriptor to put there, -2 for the null
  // device, -1 to inherit.
  int stdio[3] = {-1, -1, -1};
  const char* cwd = nullptr;
  // A session of its own instead of only a group.
  bool new_session = false;
  pid_t backend = 0;
  // The signals set back to their defaults, bit sig - 1 per signal.
  std::uint64_t defaults = 0;
  // The errno of the step that failed, written by the child; 0 once it
  // has exec'd. The child shares the backend's memory until then.
  int failed = 0;
};

// The kernel's own sigaction layout, for the child's raw rt_sigaction.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// A system call made without the C library: no errno (the errno of the
// waiting thread, in the shared memory) and no lazily bound symbol (whose
// binding would run the dynamic linker, with its locks, in the child). The
// result is the call's, or -errno.
[[gnu::always_inline]] inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0,
                                               long d = 0, long e = 0) {
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
#else
#error "raw_syscall: no system call sequence for this architecture"
#endif
}

template <class T>
[[gnu::always_inline]] inline long syscall_arg(T value) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return reinterpret_cast<long>(value);
  } else {
    return static_cast<long>(value);
  }
}

template <class... Args>
[[gnu::always_inline]] inline long raw_call(long number, Args... args) {
  return raw_syscall(number, syscall_arg(args)...);
}

// The child runs in the backend's memory, on a stack of its own, while
// the starting thread waits in clone: nothing here may take a lock, touch
// the heap, call into the C library or run a handler of the backend's, so
// every step is a bare system call and the failed step's errno goes back
// through `plan.failed`.
[[gnu::no_sanitize_address]] int clone_child(void* arg) {
  auto& plan = *static_cast<ForkPlan*>(arg);
  long rc = 0;
  if (plan.new_session) {
    if ((rc = raw_call(SYS_setsid)) < 0) goto failed;
  } else {
    raw_call(SYS_setpgid, 0, 0);
  }
  if ((rc = raw_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0)) != 0) goto failed;
  // The backend may have died between the clone and the prctl: then no
  // signal will come, and the child is already an orphan.
  if (raw_call(SYS_getppid) != plan.backend) raw_call(SYS_exit, 127);
  {
    // A handler of the backend's must never run here, on this stack and in
    // the backend's memory: every handled signal goes back to its default
    // before the mask opens. Ignored ones stay ignored across exec, except
    // the few a server commonly ignores.
    // Filled field by field: an initialiser may become a call to memset,
    // which in a sanitised build is the sanitiser's.
    KernelSigaction fallback;
    fallback.handler = SIG_DFL;
    fallback.flags = 0;
    fallback.restorer = nullptr;
    fallback.mask = 0;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      KernelSigaction current;  // the kernel fills it
      if (raw_call(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask) != 0) continue;
      const bool handled = current.handler != SIG_DFL && current.handler != SIG_IGN;
      const bool reset = ((plan.defaults >> (sig - 1)) & 1U) != 0;
      if (handled || reset) {
        raw_call(SYS_rt_sigaction, sig, &fallback, nullptr, sizeof fallback.mask);
      }
    }
    const std::uint64_t none = 0;
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  }
  for (int fd = 0; fd < 3; ++fd) {
    long from = plan.stdio[fd];
    if (from == -2) {
      from = raw_call(SYS_openat, AT_FDCWD, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if ((rc = from) < 0) goto failed;
    }
    // A descriptor already in its place is kept across exec, as
    // posix_spawn's dup2 of a descriptor onto itself keeps it (dup3
    // refuses it).
    if (from == fd) {
      if ((rc = raw_call(SYS_fcntl, fd, F_SETFD, 0)) < 0) goto failed;
    } else if (from >= 0 && (rc = raw_call(SYS_dup3, from, fd, 0)) < 0) {
      goto failed;
    }
  }
  // Every other descriptor ends at exec. Close-on-exec alone cannot promise
  // that, since a library may open a descriptor without it.
  if ((rc = raw_call(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC)) != 0) goto failed;
  if (plan.cwd && (rc = raw_call(SYS_chdir, plan.cwd)) != 0) goto failed;
  rc = raw_call(SYS_execve, plan.path, plan.argv, plan.envp);
failed:
  plan.failed = rc < 0 ? static_cast<int>(-rc) : EIO;
  raw_call(SYS_exit, 127);
  __builtin_unreachable();
}

// The file a bare program name runs, searched in the backend's PATH as
// posix_spawnp would; empty when there is none.
std::string fork_search_path(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// The child's stack: clone_child's frame and the system calls' own.
constexpr std::size_t kCloneStackBytes = 64 * 1024;

// Starts the child on the fork thread and waits until it has exec'd: the
// pid, or the error of the step that failed (the failed child is reaped).
// The child shares the backend's memory until exec (as posix_spawn's does)
// instead of a copy of it, so a start costs the same however large the
// backend has grown, and the backend's other threads never fault on pages
// a fork made copy-on-write.
std::expected<pid_t, int> fork_and_exec(ForkPlan& plan) {
  std::expected<pid_t, int> result = std::unexpected(0);
  ForkThread::instance().run([&] {
    // One stack for every child, since they start one at a time on this
    // thread; kept, as unmapping it would interrupt every core the child
    // ran on to flush its mappings.
    // A failed mapping is tried again by the next start.
    static void* stack = MAP_FAILED;
    if (stack == MAP_FAILED) {
      stack = ::mmap(nullptr, kCloneStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    }
    if (stack == MAP_FAILED) {
      result = std::unexpected(ENOMEM);
      return;
    }
    // No signal may be handled while the child runs in our memory: it
    // starts with every signal blocked and unblocks them only after
    // resetting the handlers. Blocked with the raw call, since
    // pthread_sigmask leaves the C library's own two signals open.
    const std::uint64_t all = ~std::uint64_t{0};
    std::uint64_t previous = 0;
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof all);
    plan.failed = 0;
    const pid_t pid = ::clone(clone_child, static_cast<char*>(stack) + kCloneStackBytes,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
    if (pid < 0) {
      result = std::unexpected(clone_error);
      return;
    }
    if (plan.failed == 0) {
      result = pid;
      return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result = std::unexpected(plan.failed);
  });
  return result;
}

// Abandoning a run must not leave its helpers behind: until disarmed, the
// whole process group (the child and whatever it started without a group
// of its own) is killed when the run's frame goes away, whether it ended in
// an error, a fired time bound or a caller's cancellation.
class GroupKillGuard {
 public:
  explicit GroupKillGuard(pid_t group) : group_(group) {}
  ~GroupKillGuard() {
    if (group_ > 1) ::kill(-group_, SIGKILL);
  }
  void disarm() { group_ = 0; }

 private:
  pid_t group_;
};

}  // namespace

// ---------------------------------------------------------------- ChildPipe

struct ChildPipe::Impl {
  UniqueFd fd;
  // Seen non-blocking (the first wait made it so, and nothing sets it back).
  bool nonblocking = false;
};

namespace {

// A descriptor lent to Asio for the length of one operation. Nothing stays
// registered with an executor between operations, so a pipe or a child
// handle may be used from any executor, and dropped after it is gone.
class LeasedDescriptor {
 public:
  LeasedDescriptor(const asio::any_io_executor& executor, UniqueFd& home)
      : home_(home), stream_(executor, home.release()) {}
  ~LeasedDescriptor() { home_.reset(stream_.release()); }
  LeasedDescriptor(const LeasedDescriptor&) = delete;
  LeasedDescriptor& operator=(const LeasedDescriptor&) = delete;
  StreamDescriptor& operator*() { return stream_; }
  StreamDescriptor* operator->() { return &stream_; }

 private:
  UniqueFd& home_;
  StreamDescriptor stream_;
};

std::error_code closed_pipe() { return std::make_error_code(std::errc::bad_file_descriptor); }

}  // namespace

ChildPipe::ChildPipe(int fd) : impl_(std::make_unique<Impl>()) { impl_->fd.reset(fd); }
ChildPipe::ChildPipe(ChildPipe&&) noexcept = default;
ChildPipe& ChildPipe::operator=(ChildPipe&&) noexcept = default;
ChildPipe::~ChildPipe() = default;

base::Task<std::expected<std::size_t, std::error_code>> ChildPipe::read_some(
    std::span<char> buffer) {
  const int fd = impl_->fd.get();
  if (fd < 0) co_return std::unexpected(closed_pipe());
  const auto executor = co_await asio::this_coro::executor;
  // What the child wrote already is read at once: a lease would register
  // the descriptor with the reactor and take it off again (two epoll_ctl
  // calls) for a read that never waits, once per line of a streamed reply.
  // The coroutine still yields once, as an operation's completion would,
  // deferred: it runs next on this thread instead of waking the other.
  if (!impl_->nonblocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    impl_->nonblocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  }
  if (impl_->nonblocking) {
    ssize_t n = -1;
    do {
      n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      const std::error_code failed(n < 0 ? errno : 0, std::system_category());
      co_await asio::defer(executor, asio::use_awaitable);
      if (n < 0) co_return std::unexpected(failed);
      co_return static_cast<std::size_t>(n);
    }
  }
  LeasedDescriptor stream(executor, impl_->fd);
  auto [ec, n] =
      co_await stream->async_read_some(asio::buffer(buffer.data(), buffer.size()), kAsTuple);
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

base::Task<std::expected<void, std::error_code>> ChildPipe::read_to_end(std::string& into) {
  // Reads of one pipe's worth: the kernel rarely hands out more at once.
  constexpr std::size_t kChunk = 64 * 1024;
  if (impl_->fd.get() < 0) co_return std::unexpected(closed_pipe());
  LeasedDescriptor stream(co_await asio::this_coro::executor, impl_->fd);
  while (true) {
    const std::size_t filled = into.size();
    if (into.capacity() - filled < kChunk) {
      into.reserve(std::max(into.capacity() * 2, filled + kChunk));
    }
    into.resize(filled + kChunk);
    auto [ec, n] =
        co_await stream->async_read_some(asio::buffer(into.data() + filled, kChunk), kAsTuple);
    into.resize(filled + n);
    if (ec == asio::error::eof) co_return std::expected<void, std::error_code>{};
    if (ec) co_return std::unexpected(ec);
  }
}

base::Task<std::expected<void, std::error_code>> ChildPipe::write_all(std::string_view bytes) {
  if (impl_->fd.get() < 0) co_return std::unexpected(closed_pipe());
  LeasedDescriptor stream(co_await asio::this_coro::executor, impl_->fd);
  auto [ec, n] =
      co_await asio::async_write(*stream, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, std::error_code>{};
}

std::size_t ChildPipe::write_now(std::string_view bytes) {
  const int fd = impl_->fd.get();
  if (fd < 0 || bytes.empty()) return 0;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return 0;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // full (EAGAIN), or an error that write_all reports
  }
  return written;
}

void ChildPipe::close() { impl_->fd.reset(); }

int ChildPipe::release() { return impl_->fd.release(); }

// -------------------------------------------------------------------- Child

struct Child::Impl {
  pid_t pid = -1;
  UniqueFd pidfd;
  std::optional<ExitStatus> status;
  std::optional<ChildPipe> in, out, err;
  bool kill_group_at_exit = false;
  bool detached = false;

  ~Impl() {
    if (status) return;
    if (detached) {
      // A thread of its own: the shared reaper waits for one child at a
      // time, and a detached child (an editor window) may run for hours.
      std::thread([pid = pid] {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        forget_child(pid);
      }).detach();
      return;
    }
    // Kill on drop targets the child's own pid; the pidfd makes the signal
    // immune to pid reuse.
    if (send_pidfd_signal(pidfd.get(), SIGKILL) != 0) ::kill(pid, SIGKILL);
    // Not yet reaped, so the group id is still the child's.
    if (kill_group_at_exit) ::kill(-pid, SIGKILL);
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      BackgroundReaper::instance().reap(pid);
    } else {
      forget_child(pid);
    }
  }

  std::expected<std::optional<ExitStatus>, std::error_code> poll_exit() {
    if (status) return status;
    if (kill_group_at_exit) {
      // The exit is looked at without reaping first: while the child is a
      // zombie its pid, and so its group id, cannot be given to anybody
      // else, so the group kill reaches only what the child left behind.
      siginfo_t info{};
      int rc;
      do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return std::unexpected(errno_code());
      if (info.si_pid == 0) return std::optional<ExitStatus>{};
      ::kill(-pid, SIGKILL);
    }
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(errno_code());
    if (r == 0) return std::optional<ExitStatus>{};
    forget_child(pid);
    status = decode_wait_status(raw);
    return status;
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::optional<pid_t> Child::id() const {
  if (impl_->status) return std::nullopt;
  return impl_->pid;
}

std::optional<ChildPipe> Child::take_stdin() { return std::exchange(impl_->in, std::nullopt); }
std::optional<ChildPipe> Child::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<ChildPipe> Child::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  return impl_->poll_exit();
}

base::Task<std::expected<ExitStatus, std::error_code>> Child::wait() {
  Impl& impl = *impl_;
  while (true) {
    auto polled = impl.poll_exit();
    if (!polled) co_return std::unexpected(polled.error());
    if (*polled) co_return **polled;
    // A pidfd turns readable once the process has exited.
    LeasedDescriptor pidfd(co_await asio::this_coro::executor, impl.pidfd);
    auto [ec] = co_await pidfd->async_wait(StreamDescriptor::wait_read, kAsTuple);
    if (ec) co_return std::unexpected(ec);
  }
}

void Child::detach() { impl_->detached = true; }

std::expected<void, std::error_code> Child::start_kill() {
  if (impl_->status) return {};
  if (send_pidfd_signal(impl_->pidfd.get(), SIGKILL) != 0 && errno != ESRCH) {
    return std::unexpected(errno_code());
  }
  return {};
}

// ------------------------------------------------------------------ Builder

std::string resolve_program(std::string_view program) {
  const bool bare = !program.empty() && base::is_valid_utf8(program) &&
                    program.find_first_of("/\\") == std::string_view::npos;
  if (bare) {
    if (auto found = resolve_command_path(program)) return found->string();
  }
  return std::string(program);
}

void Builder::strip_pollution() {
  for (auto name : kPollutingVariables) env_remove(name);
}

Builder Builder::make(std::string_view program) {
  Builder b(resolve_program(program));
  b.strip_pollution();
  return b;
}

Builder Builder::clean_cli(std::string_view program) {
  Builder b(resolve_program(program));
  b.stdin_mode_ = Stdio::Null;
  b.stdout_mode_ = Stdio::Pipe;
  b.stderr_mode_ = Stdio::Pipe;
  b.env("NO_COLOR", "1").env("TERM", "dumb");
  b.strip_pollution();
  return b;
}

Builder Builder::from_resolved(const node_runtime::ResolvedCommand& command) {
  Builder b(command.program.string());
  b.strip_pollution();
  b.args(command.args);
  b.envs(command.env);
  return b;
}

Builder& Builder::arg(std::string_view value) {
  args_.emplace_back(value);
  return *this;
}

Builder& Builder::args(std::initializer_list<std::string_view> values) {
  for (auto v : values) arg(v);
  return *this;
}

Builder& Builder::env(std::string_view name, std::string_view value) {
  env_edits_.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

Builder& Builder::envs(std::span<const std::pair<std::string, std::string>> pairs) {
  for (const auto& [name, value] : pairs) env(name, value);
  return *this;
}

Builder& Builder::env_remove(std::string_view name) {
  env_edits_.insert_or_assign(std::string(name), std::nullopt);
  return *this;
}

Builder& Builder::env_clear() {
  env_edits_.clear();
  env_cleared_ = true;
  return *this;
}

Builder& Builder::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

Builder& Builder::stdin_mode(Stdio how) {
  stdin_mode_ = how;
  return *this;
}
Builder& Builder::stdout_mode(Stdio how) {
  stdout_mode_ = how;
  return *this;
}
Builder& Builder::stderr_mode(Stdio how) {
  stderr_mode_ = how;
  return *this;
}

Builder& Builder::time_limit(std::chrono::milliseconds limit) {
  time_limit_ = limit;
  return *this;
}

Builder& Builder::kill_group_on_exit() {
  kill_group_on_exit_ = true;
  return *this;
}

Builder& Builder::die_with_backend() {
  die_with_backend_ = true;
  return *this;
}

Builder& Builder::new_session() {
  new_session_ = true;
  return *this;
}

std::vector<std::string> Builder::child_environment() const {
  std::vector<std::string> out;
  if (!env_cleared_) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      const auto name = text.substr(0, text.find('='));
      if (env_edits_.find(name) == env_edits_.end()) out.emplace_back(text);
    }
  }
  for (const auto& [name, value] : env_edits_) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::expected<Child, std::error_code> Builder::spawn() {
  // The description is used up whatever the outcome.
  Builder self = std::move(*this);
  return std::move(self).spawn_now();
}

std::expected<Child, std::error_code> Builder::spawn_now() {
  // The child inherits PATH, and a bare name is searched in it.
  wait_for_process_path();
  SpawnFileActions files;
  // The backend's ends of the pipes, and the child's ends, which the parent
  // closes right after the spawn. All are close-on-exec, so no other child
  // started meanwhile from another thread inherits them.
  UniqueFd parent_end[3];
  UniqueFd child_end[3];
  const Stdio modes[3] = {stdin_mode_, stdout_mode_, stderr_mode_};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Null) {
      const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
      ::posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", flags, 0);
    } else if (modes[fd] == Stdio::Pipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno_code());
      // ends[0] reads, ends[1] writes; the child reads its input.
      parent_end[fd].reset(fd == 0 ? ends[1] : ends[0]);
      child_end[fd].reset(fd == 0 ? ends[0] : ends[1]);
      ::posix_spawn_file_actions_adddup2(&files.actions, child_end[fd].get(), fd);
    }
  }
  // After the standard streams are in place: the child keeps nothing else
  // of ours. Close-on-exec alone cannot promise that, since a library may
  // open a descriptor without it (or another thread set it a moment late).
  ::posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  if (cwd_) ::posix_spawn_file_actions_addchdir_np(&files.actions, cwd_->c_str());

  SpawnAttr attr;
  sigset_t no_signals;
  sigemptyset(&no_signals);
  // Ignored dispositions survive exec (handled ones are reset anyway): the
  // signals a server commonly ignores go back to their defaults. A short
  // list, because the child spends one sigaction per member before exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGTSTP,
                  SIGTTIN, SIGTTOU, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  // A session leader already leads its own group, and may not be moved
  // into one (setpgid fails for it): one of the two, never both.
  const short group_flag = new_session_ ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  ::posix_spawnattr_setflags(&attr.attr,
                             group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr.attr, 0);
  ::posix_spawnattr_setsigmask(&attr.attr, &no_signals);
  ::posix_spawnattr_setsigdefault(&attr.attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(args_.size() + 2);
  argv.push_back(program_.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_strings = child_environment();
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A name that the lookup did not find is left to the C library's own
  // search of PATH.
  const bool search = program_.find('/') == std::string::npos;
  int rc;
  if (die_with_backend_) {
    // posix_spawn cannot set a parent-death signal: this child is started
    // on the fork thread, with the same streams, group and signals.
    std::string path = search ? fork_search_path(program_) : program_;
    if (path.empty()) return std::unexpected(errno_code(ENOENT));
    ForkPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    for (int fd = 0; fd < 3; ++fd) {
      if (modes[fd] == Stdio::Null) plan.stdio[fd] = -2;
      if (modes[fd] == Stdio::Pipe) plan.stdio[fd] = child_end[fd].get();
    }
    if (cwd_) plan.cwd = cwd_->c_str();
    plan.new_session = new_session_;
    plan.backend = ::getpid();
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&defaults, sig) == 1) plan.defaults |= std::uint64_t{1} << (sig - 1);
    }
    // Registered before the reaper of adopted children can see it exit.
    auto registering = lock_child_registry();
    auto forked = fork_and_exec(plan);
    rc = forked ? 0 : forked.error();
    if (forked) {
      pid = *forked;
      register_child(pid, registering);
    }
  } else {
    // Registered before the reaper of adopted children can see it exit.
    auto registering = lock_child_registry();
    rc = search ? ::posix_spawnp(&pid, program_.c_str(), &files.actions, &attr.attr, argv.data(),
                                 envp.data())
                : ::posix_spawn(&pid, program_.c_str(), &files.actions, &attr.attr, argv.data(),
                                envp.data());
    if (rc == 0) register_child(pid, registering);
  }
  for (auto& end : child_end) end.reset();
  if (rc != 0) return std::unexpected(errno_code(rc));

  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  impl->kill_group_at_exit = kill_group_on_exit_;
  impl->pidfd.reset(open_pidfd(pid));
  if (impl->pidfd.get() < 0) {
    const auto error = errno_code();
    ::kill(pid, SIGKILL);
    BackgroundReaper::instance().reap(pid);
    impl->status = ExitStatus{};  // already handed to the reaper
    return std::unexpected(error);
  }
  if (parent_end[0].get() >= 0) impl->in.emplace(parent_end[0].release());
  if (parent_end[1].get() >= 0) impl->out.emplace(parent_end[1].release());
  if (parent_end[2].get() >= 0) impl->err.emplace(parent_end[2].release());
  return Child(std::move(impl));
}

namespace {

struct Collected {
  std::expected<void, std::error_code> out;
  std::expected<void, std::error_code> err;
  std::expected<ExitStatus, std::error_code> status;
};

// Both pipes are drained while the exit is awaited, so a child that fills
// one pipe while the other is being read can never stall.
base::Task<Collected> collect(Child& child, ChildPipe& out, ChildPipe& err, Output& result) {
  using namespace asio::experimental::awaitable_operators;
  auto [o, e, s] = co_await (out.read_to_end(result.stdout_bytes) &&
                             err.read_to_end(result.stderr_bytes) && child.wait());
  co_return Collected{std::move(o), std::move(e), std::move(s)};
}

}  // namespace

base::Task<std::expected<Output, std::error_code>> Builder::output() {
  // Taken into the coroutine's frame now: the task may be awaited after the
  // builder it came from is gone.
  return run_output(std::move(*this));
}

base::Task<std::expected<Output, std::error_code>> Builder::run_output(Builder self) {
  using namespace asio::experimental::awaitable_operators;
  self.stdout_mode_ = Stdio::Pipe;
  self.stderr_mode_ = Stdio::Pipe;
  const auto limit = self.time_limit_;
  co_await process_path_ready();
  auto child = self.spawn();
  if (!child) co_return std::unexpected(child.error());
  GroupKillGuard guard(*child->id());
  auto out = std::move(*child->take_stdout());
  auto err = std::move(*child->take_stderr());
  Output result;

  Collected collected;
  if (limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    auto racing = base::first_of(collect(*child, out, err, result), timer.async_wait(kAsTuple));
    auto raced = co_await std::move(racing);
    if (raced.index() == 1) co_return std::unexpected(std::make_error_code(std::errc::timed_out));
    collected = std::move(std::get<0>(raced));
  } else {
    collected = co_await collect(*child, out, err, result);
  }
  if (!collected.status) co_return std::unexpected(collected.status.error());
  if (!collected.out) co_return std::unexpected(collected.out.error());
  if (!collected.err) co_return std::unexpected(collected.err.error());
  guard.disarm();
  result.status = *collected.status;
  co_return std::move(result);
}

// ------------------------------------------------------- process tree kill

std::expected<void, std::error_code> force_kill_process_tree(
    std::int32_t pid, std::optional<std::uint32_t> group_id) {
  auto kill_pid = [pid]() -> std::expected<void, std::error_code> {
    if (::kill(pid, SIGKILL) == 0 || errno == ESRCH) return {};
    return std::unexpected(errno_code());
  };
  if (group_id && *group_id >= 2) {
    // A negated id beyond pid_t's range would wrap into a process id.
    if (*group_id > static_cast<std::uint32_t>(INT32_MAX)) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (::kill(-static_cast<pid_t>(*group_id), SIGKILL) == 0) return {};
    if (errno != ESRCH) return std::unexpected(errno_code());
  }
  return kill_pid();
}

}  // namespace quroui::runtime
