#include "quroui_common/timestamp.h"

#include <cstdio>
#include <cstdlib>

namespace quroui::common {

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    std::fputs("system time before Unix epoch\n", stderr);
    std::abort();
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::int64_t>(secs.count()) * 1000 + nanos.count() / 1'000'000;
}

std::int64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace quroui::common
