// Running one child of a tool to its end with bounded memory: both output
// streams are read at the same time as the exit is awaited, each keeps at
// most a fixed head and tail of its bytes, and the child's whole process
// group is killed when the time limit fires, when the caller stops reading
// early, or when the run is abandoned (its coroutine cancelled or
// destroyed).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/task.h"
#include "quroui_runtime/spawn.h"

namespace quro::tools {

// The bytes of one stream, bounded: the first `head` bytes and the last
// `tail` bytes are kept; what lies between is counted and dropped.
class BoundedCapture {
 public:
  BoundedCapture(std::size_t head, std::size_t tail) : head_limit_(head), tail_limit_(tail) {}

  void append(std::string_view bytes);
  // Bytes seen so far, kept or not.
  std::size_t total() const { return total_; }
  std::size_t dropped() const;
  // True once nothing more would be kept (no tail and the head is full).
  bool saturated() const { return tail_limit_ == 0 && head_.size() >= head_limit_; }
  // The kept bytes; when some were dropped, head, then
  // "\n... [{} bytes of output dropped] ...\n", then tail.
  std::string text() const;

 private:
  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::size_t total_ = 0;
  std::string head_;
  // Holds up to twice the tail limit so that dropping from its front is
  // amortised; `text` shows only its last `tail_limit_` bytes.
  std::string tail_;
};

struct CaptureOptions {
  std::chrono::milliseconds time_limit{120000};
  std::size_t stdout_head = 0;
  std::size_t stdout_tail = 0;
  std::size_t stderr_head = 0;
  std::size_t stderr_tail = 0;
  // Stop reading standard output (and kill the group) once this many line
  // feeds are in, or once it keeps nothing more.
  std::optional<std::size_t> stdout_line_limit;
};

struct CapturedRun {
  // How the child ended; after an early stop this is our own kill.
  quroui::runtime::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // Reading stopped early (line limit or full head) and the group was
  // killed.
  bool stopped_early = false;
};

enum class CaptureFailure { Spawn, Io, TimedOut };

struct CaptureError {
  CaptureFailure kind;
  std::error_code error;  // spawn or I/O error; empty for TimedOut
};

// Starts `builder` with standard input closed and both outputs piped and
// runs it as described at the top of this file.
base::Task<std::expected<CapturedRun, CaptureError>> run_captured(quroui::runtime::Builder builder,
                                                                  CaptureOptions options);

}  // namespace quro::tools
