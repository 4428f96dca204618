// The one way the backend starts a command-line child process.
//
// Whoever starts a child, the builder fixes five things: the child leads a
// process group of its own (group id = its pid), it inherits no descriptor
// but standard input, output and error, it is killed when its handle is
// dropped while it still runs, a few inherited variables that
// would change how Node-based tools or agents behave (or that hold the
// server's secrets) are removed from its environment, and a bare program
// name is resolved by `resolve_command_path` before the kernel sees it.
//
//   auto out = co_await Builder::clean_cli("node").arg("--version").output();
//   if (!out) ...               // spawn or I/O error (std::error_code)
//   out->status.code            // 0 on success; a non-zero exit is no error
//
// Children are watched through a pidfd and their pipes through Asio
// descriptors on the executor of the awaiting coroutine; no I/O thread ever
// blocks in waitpid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/task.h"
#include "quroui_runtime/node_runtime/resolved_command.h"

namespace quroui::runtime {

// What one of the child's standard streams is connected to.
enum class Stdio { Inherit, Null, Pipe };

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;    // it exited with this code
  std::optional<int> signal;  // a signal ended it

  bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The result of `Builder::output`: the status and every byte of both streams.
struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The variables removed from every child's environment, in removal order.
inline constexpr std::string_view kPollutingVariables[] = {
    "NODE_OPTIONS", "NODE_INSPECT", "NODE_DEBUG", "CLAUDECODE",
    // No child needs the server's token secret; an agent that saw it could
    // mint login tokens.
    "JWT_SECRET"};

// One end of a pipe to a child (close-on-exec in the backend). Each read or
// write runs on the executor of the awaiting coroutine and registers the
// descriptor only for its own length (a read of bytes already there, not at
// all), so the pipe is tied to no executor and may outlive one. Owned by
// one task.
class ChildPipe {
 public:
  explicit ChildPipe(int fd);
  ChildPipe(ChildPipe&&) noexcept;
  ChildPipe& operator=(ChildPipe&&) noexcept;
  ~ChildPipe();

  // Up to `buffer.size()` bytes; 0 at end of file.
  base::Task<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer);
  // Everything in `bytes`, or the first error (EPIPE when the child closed
  // its end).
  base::Task<std::expected<void, std::error_code>> write_all(std::string_view bytes);
  // As much of `bytes` as the pipe takes at once, on the calling thread:
  // the count written, 0 when the pipe is full or closed, or not yet
  // non-blocking (set so by the first write_all or read), which never
  // waits. Not while a read or write_all of this end is under way.
  std::size_t write_now(std::string_view bytes);
  // Reads until end of file, appending to `into`.
  base::Task<std::expected<void, std::error_code>> read_to_end(std::string& into);
  // Closes this end now (the child sees end of file on its input).
  void close();
  // Gives up the descriptor to a caller that drives it itself (it may have
  // been left non-blocking); -1 when this end was closed or released.
  int release();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A running (or finished) child. Dropping the handle while the child still
// runs sends SIGKILL to the child's own pid (its group too only when it was
// started with `kill_group_on_exit`) and reaps it in the background, so no
// zombie is left behind.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // The pid while the child has not been reaped; nothing afterwards.
  std::optional<pid_t> id() const;

  // The pipe ends, each available once when the stream was piped.
  std::optional<ChildPipe> take_stdin();
  std::optional<ChildPipe> take_stdout();
  std::optional<ChildPipe> take_stderr();

  // Waits for the exit without blocking a thread, reaps the child and
  // returns its status (the same status again on later calls).
  base::Task<std::expected<ExitStatus, std::error_code>> wait();

  // The status when the child has already exited (and reaps it), else
  // nothing.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

  // Leaves the child running on its own: dropping the handle then neither
  // kills it nor its group, and it is reaped in the background whenever it
  // exits. For programs that outlive the request that started them (a
  // terminal or file-manager window).
  void detach();

  // SIGKILL to the child's own pid now; success when it already exited.
  std::expected<void, std::error_code> start_kill();

  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A description of one child; used up by `spawn` or `output` (the builder is
// left empty afterwards). A builder that is dropped unused starts nothing.
class Builder {
 public:
  // Resolves a bare program name, removes the polluting variables, leaves
  // the standard streams unset (the child inherits them).
  static Builder make(std::string_view program);
  // For short non-interactive runs whose output is read: like `make`, plus
  // NO_COLOR=1, TERM=dumb, standard input from the null device, output and
  // error piped.
  static Builder clean_cli(std::string_view program);
  // Runs `command.program` unchanged (no lookup): removes the polluting
  // variables, then appends the command's args and sets its env pairs in
  // order, so a pair naming a removed variable does reach the child.
  static Builder from_resolved(const node_runtime::ResolvedCommand& command);

  // The program as it will be handed to the kernel (after any lookup).
  const std::string& program() const { return program_; }

  Builder& arg(std::string_view value);
  template <class Range>
  Builder& args(const Range& values) {
    for (const auto& v : values) arg(std::string_view(v));
    return *this;
  }
  Builder& args(std::initializer_list<std::string_view> values);
  Builder& env(std::string_view name, std::string_view value);
  Builder& envs(std::span<const std::pair<std::string, std::string>> pairs);
  Builder& env_remove(std::string_view name);
  // The child starts from an empty environment; only variables set after
  // this call reach it.
  Builder& env_clear();
  Builder& current_dir(std::filesystem::path dir);
  // Override the constructor's choice for each standard stream.
  Builder& stdin_mode(Stdio how);
  Builder& stdout_mode(Stdio how);
  Builder& stderr_mode(Stdio how);
  // A time bound for `output`: when it fires, the child's whole process
  // group is killed and `output` fails with std::errc::timed_out.
  Builder& time_limit(std::chrono::milliseconds limit);
  // Once the child has exited, and before it is reaped, its whole process
  // group is killed: the helpers it started without a group of their own
  // end with it. Also when the handle is dropped while the child runs.
  Builder& kill_group_on_exit();
  // The child leads a session of its own (setsid), and so a process group
  // of its own too: it has no controlling terminal of the backend's, and a
  // hang-up of the backend's session does not reach it. For a program that
  // is to outlive the request that started it (`Child::detach`).
  Builder& new_session();
  // The child is killed (SIGKILL) when the backend dies, however it dies:
  // a parent-death signal, set before its program runs, and checked
  // against a backend that died before it was set. Not inherited by what
  // the child starts in turn, and never for a child that is to outlive
  // the backend (`Child::detach`). Such a child is started by hand as
  // posix_spawn starts one (which cannot set the signal), from one
  // long-lived thread, since the signal follows the thread that started
  // the child.
  Builder& die_with_backend();

  // Starts the child: its own process group before its program runs, and
  // no descriptor of the backend's but its three standard streams (every
  // other one is closed in the child before exec). The spawn's error
  // (ENOENT for a missing program, ...) on failure.
  std::expected<Child, std::error_code> spawn();

  // Runs the child to the end with both output streams piped, reading them
  // and waiting for the exit at the same time; standard input stays as set.
  // The first error of the three is the result; a non-zero exit is not an
  // error. If the run is abandoned (the awaiting coroutine is cancelled or
  // destroyed) or its time limit fires, the child's whole process group is
  // killed.
  base::Task<std::expected<Output, std::error_code>> output();

 private:
  explicit Builder(std::string program) : program_(std::move(program)) {}

  void strip_pollution();
  std::expected<Child, std::error_code> spawn_now();
  static base::Task<std::expected<Output, std::error_code>> run_output(Builder self);
  std::vector<std::string> child_environment() const;

  std::string program_;
  std::vector<std::string> args_;
  // Last edit per name wins: a value sets it, nothing removes it.
  std::map<std::string, std::optional<std::string>, std::less<>> env_edits_;
  bool env_cleared_ = false;
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_mode_ = Stdio::Inherit;
  Stdio stdout_mode_ = Stdio::Inherit;
  Stdio stderr_mode_ = Stdio::Inherit;
  std::optional<std::chrono::milliseconds> time_limit_;
  bool kill_group_on_exit_ = false;
  bool die_with_backend_ = false;
  bool new_session_ = false;
};

// The program a builder runs for `program`: the lookup's path for a bare
// name (valid UTF-8, not empty, no '/' and no '\'), else `program` as it is.
std::string resolve_program(std::string_view program);

// Kills a child's whole process group: with `group_id` >= 2, SIGKILL to the
// group, falling back to the pid alone when the group is gone (ESRCH);
// otherwise SIGKILL to the pid alone. ESRCH counts as success throughout, so
// killing a child that already exited succeeds.
std::expected<void, std::error_code> force_kill_process_tree(std::int32_t pid,
                                                             std::optional<std::uint32_t> group_id);

}  // namespace quroui::runtime
