// What an agent process says on its standard error, and how it is killed.
//
// Agents report most of their failures only on stderr (a missing login, a
// bad API key, a crash trace), so every agent process has a reader task that
// logs each line and keeps the most recent text for the error messages of
// failed turns. The kill functions end an agent that ignored the closing of
// its input: the whole process group, so that the helpers it started go
// too.
//
// Log events go to the target "quroui_ai_agent::capability::cli_process".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/task.h"
#include "quroui_ai_agent/error.h"

namespace quroui::runtime {
class ChildPipe;
}

namespace quroui::ai_agent::stderr_monitor {

inline constexpr std::string_view kCliProcessTarget = "quroui_ai_agent::capability::cli_process";

// The most recent stderr text kept per agent, in bytes.
inline constexpr std::size_t kStderrTailBytes = 8192;
// The reader's read size.
inline constexpr std::size_t kStderrReadBytes = 8192;
// A line that grows past this many bytes without ending is handled in
// pieces of at most this size, so that an agent writing without newlines
// cannot make the reader hold an unbounded line.
inline constexpr std::size_t kStderrMaxLineBytes = 64 * 1024;

// What one agent's stderr may put into the log: lines longer than
// kStderrLogLineBytes are cut there; past a burst of kStderrLogBurstBytes
// the lines pass at kStderrLogRateBytes a second; and no more than
// kStderrLogTotalBytes in all. What is left out is counted and said in one
// WARN "CLI process stderr left out of the log" (`pid`, `lines`, `bytes`)
// before the next line that is logged, and at the end of the stream. The
// tail kept for error details (StderrBuffer) takes every line regardless.
inline constexpr std::size_t kStderrLogLineBytes = 4096;
inline constexpr std::size_t kStderrLogBurstBytes = 256 * 1024;
inline constexpr std::size_t kStderrLogRateBytes = 16 * 1024;
inline constexpr std::size_t kStderrLogTotalBytes = 8 * 1024 * 1024;

// The budget above for one agent. `now_ms` is any monotonic clock.
class StderrLogBudget {
 public:
  explicit StderrLogBudget(std::int64_t now_ms) : refilled_ms_(now_ms) {}
  // Whether a line of `bytes` (after its cut) may be logged at `now_ms`;
  // when not, it is counted as left out.
  bool admit(std::size_t bytes, std::int64_t now_ms);
  // The lines and bytes left out since the last call, then zero.
  std::pair<std::size_t, std::size_t> take_left_out();

 private:
  double tokens_ = static_cast<double>(kStderrLogBurstBytes);
  std::int64_t refilled_ms_;
  std::size_t logged_ = 0;
  std::size_t left_lines_ = 0;
  std::size_t left_bytes_ = 0;
};

// The stderr text of one agent: its lines, each followed by "\n", at most
// the last `kStderrTailBytes` bytes of them. Always well-formed UTF-8. Shared
// by the reader task and the process handle; every member may be called
// from any thread (a short internal lock, never held across a suspension).
class StderrBuffer {
 public:
  // Appends `line` and a "\n". When the text grows past kStderrTailBytes,
  // bytes are dropped from its front so that the last kStderrTailBytes
  // remain; a cut that falls inside a character moves forward to the next
  // character, so the text may then be a little shorter.
  void append_line(std::string_view line);

  // The last `lines` lines joined with "\n": trailing "\n"s are ignored
  // (a trailing "\r" is not), blank lines count. Empty for 0 lines or an
  // empty buffer. The buffer is unchanged.
  std::string tail(std::size_t lines) const;

  // The whole text; the buffer is left empty.
  std::string take();
  void clear();
  // A copy of the whole text.
  std::string contents() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The reader task of an agent's standard error: reads through a
// kStderrReadBytes buffer and cuts lines at "\n" (dropping one "\r" before
// it; bytes that are not UTF-8 read as U+FFFD; text after the last "\n" is a
// line of its own at the end). A line that is not blank after trimming
// Unicode white space is logged at WARN "CLI process stderr" with `pid` and
// the trimmed line as `stderr`, after the secrets in it are redacted
// (`redact_secrets`), within the agent's StderrLogBudget; every line, blank
// ones too, enters `buffer` untrimmed and unredacted. Ends at end of file or a read error with DEBUG "Stderr
// reader finished" (`pid`).
base::Task<void> read_stderr(runtime::ChildPipe pipe, std::uint32_t pid,
                             std::shared_ptr<StderrBuffer> buffer);

// SIGKILL to the process group `process_group` (when it is set and >= 2),
// falling back to `kill_pid` when the group no longer exists (ESRCH);
// without a usable group, `kill_pid` alone. Another failure of the group
// signal is AgentError::Internal "Failed to kill process group {group}:
// {os error}". Logs DEBUG "SIGKILL sent successfully" or "Process group
// already exited before SIGKILL" (`pid`, `process_group`), ERROR "Failed to
// send SIGKILL to process group" (`pid`, `process_group`, `error`).
std::expected<void, AgentError> force_kill(std::uint32_t pid,
                                           std::optional<std::uint32_t> process_group);

// SIGKILL to `pid` alone; a process that is already gone (ESRCH) counts as
// killed. Other failures are AgentError::Internal "Failed to kill process
// {pid}: {os error}"; so are pids 0 and 1 and pids beyond the range of
// process ids, which would otherwise signal this process's own group, init,
// or a whole group. Logs DEBUG "Direct SIGKILL sent successfully" or
// "Process already exited before SIGKILL" (`pid`), ERROR "Direct SIGKILL
// failed" (`pid`, `error`).
std::expected<void, AgentError> kill_pid(std::uint32_t pid);

}  // namespace quroui::ai_agent::stderr_monitor
