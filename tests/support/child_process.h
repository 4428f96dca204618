// Child processes for tests and benchmarks: a program started from an
// argument vector (never through a shell, so nothing needs quoting), its
// output captured through pipes, waited for with a time limit.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quroui::testkit {

struct ProcessOptions {
  // "NAME=value" entries laid over this process's environment.
  std::vector<std::string> env;
  // Where the child's standard error goes: captured when empty, else into
  // the file of this name (created, or emptied first; "/dev/null" drops it).
  std::filesystem::path stderr_path;
  // The child leads a new process group, and every signal this class sends
  // goes to the whole group, so that the child's own children end with it.
  bool new_process_group = false;
};

// A started child. Exit statuses are given as a shell gives them: the exit
// code, or 128 + the signal number for a child ended by a signal. Output is
// read only when asked for (out(), err(), wait(), wait_for_output()), so a
// child that writes more than a pipe holds (64 KiB) waits until then.
// Not thread-safe.
class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash) with `argv`.
  // Throws std::system_error when the program cannot be started (missing,
  // not executable) or no pipe can be made.
  explicit ChildProcess(std::vector<std::string> argv, ProcessOptions options = {});
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;

  pid_t pid() const { return pid_; }
  // The status once the child has been reaped by wait() or stop().
  const std::optional<int>& exit_status() const { return exit_status_; }

  // Waits at most `limit` for the child to end, reading its output
  // meanwhile; its status, or nullopt when it is still running.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Sends `signal` unless the child has ended, then waits as wait() does.
  std::optional<int> stop(int signal = SIGTERM,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Reads output until `found(out())` holds (true), both pipes reach their
  // end or `limit` runs out (false).
  bool wait_for_output(const std::function<bool(const std::string& out)>& found,
                       std::chrono::milliseconds limit);

  // Everything read from the child's stdout / stderr so far, after reading
  // what is ready (everything up to the end once the child has exited).
  const std::string& out();
  const std::string& err();

 private:
  // Waits up to `ms` for output (and, with `or_exit`, for the child's end),
  // then reads the pipes that have something. False when nothing came.
  bool poll_once(int ms, bool or_exit);
  // Reads what is ready; with `until_eof`, up to the pipes' end or one
  // second of silence.
  void drain(bool until_eof);
  void close_fds();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  // Readable once the child has ended (Linux pidfd); -1 where the kernel
  // has none, and waiting falls back to polling.
  int pid_fd_ = -1;
  bool group_ = false;
  bool out_eof_ = false;
  bool err_eof_ = false;
  std::string out_;
  std::string err_;
  std::optional<int> exit_status_;
};

// What a child printed and how it ended.
struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` to its end: a child still running after `limit` is killed
// (status 137). A program that cannot be started gives status 127 with the
// reason in `err`, as a shell does; this never throws for that.
ProcessResult run_process(std::vector<std::string> argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(120),
                          ProcessOptions options = {});

// The first executable file called `name` in the directories of PATH, or
// nullopt: for skipping a test whose outside tool is not installed.
std::optional<std::filesystem::path> find_executable(std::string_view name);

}  // namespace quroui::testkit
