// The text form of a child's exit status in log fields.
#pragma once

#include <fmt/format.h>
#include <string.h>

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

}  // namespace quroui::runtime
