// A short, blocking run of a program whose standard output is read within a
// time limit, without the asynchronous runtime: the start-up PATH probe runs
// before that runtime exists, so it cannot use the process builder. The
// child stays in the backend's process group; standard input is the null
// device, standard error is discarded, and no other descriptor of the
// backend's reaches it.
#pragma once

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "quroui_runtime/spawn.h"

namespace quroui::runtime {

struct PlainChildRun {
  // argv[0] is the program, started as given (no PATH search); must not be
  // empty.
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" each.
  std::vector<std::string> env;
  // Reading the output and waiting for the exit together take no longer.
  std::chrono::milliseconds time_limit{3000};
  // When not -1, a descriptor whose becoming readable ends the run early:
  // the child is killed and reaped, as when the time runs out.
  int cancel_fd = -1;
};

struct PlainChildResult {
  enum class Outcome {
    kExited,       // the child ended; `status` and `out` are set
    kSpawnFailed,  // the program could not be started; `error`
    kReadFailed,   // reading its output failed; `error` (the child is killed)
    kWaitFailed,   // waiting for its exit failed; `error`
    kTimedOut,     // the time limit passed; the child was killed and reaped
    kCancelled,    // `cancel_fd` became readable; the child was killed and reaped
  };
  Outcome outcome = Outcome::kSpawnFailed;
  ExitStatus status;
  // Every byte the child wrote to standard output (what was read so far
  // when the run did not end with kExited).
  std::string out;
  std::error_code error;
};

// Starts the child, reads its standard output to the end, then reaps it, all
// within `run.time_limit`. Never throws; a child is never left running or
// unreaped, except one whose waiting failed.
PlainChildResult run_plain_child(const PlainChildRun& run);

// This process's environment as "NAME=value" entries, without `JWT_SECRET`:
// no child may learn the key that signs login tokens.
std::vector<std::string> inherited_child_environment();

}  // namespace quroui::runtime
