// The text forms of a child's exit status and time limit in messages and
// log fields.
#pragma once

#include <fmt/format.h>
#include <string.h>

#include <chrono>
#include <string>

#include "quroui_runtime/spawn.h"

namespace quroui::runtime {

// "exit status: 1" for a child that exited, "signal: 9 (SIGKILL)" for one
// that a signal ended.
inline std::string describe_exit_status(const ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) {
    const char* name = ::sigabbrev_np(*status.signal);
    return name != nullptr ? fmt::format("signal: {} (SIG{})", *status.signal, name)
                           : fmt::format("signal: {}", *status.signal);
  }
  return "unknown exit status";
}

// A time limit in seconds as messages show it: "20" for twenty seconds,
// "0.25" for a quarter of one.
inline std::string limit_seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace quroui::runtime
