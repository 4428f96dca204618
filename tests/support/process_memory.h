// The memory of a running process as the kernel reports it, for black-box
// bounds ("the server stays under N MB") and the benchmarks' figures.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace quroui::testkit {

// A field of /proc/<pid>/status in KiB, such as "VmRSS" (resident now) or
// "VmHWM" (the resident peak); -1 when the process or the field is gone.
inline std::int64_t process_memory_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Starts a new resident peak: VmHWM falls to the current VmRSS. False when
// the kernel refused (another user's process).
inline bool reset_resident_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace quroui::testkit
