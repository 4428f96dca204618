// The one clock of the system: wall-clock time in milliseconds since the
// Unix epoch (1970-01-01T00:00:00Z) as a signed 64-bit integer.
#pragma once

#include <chrono>
#include <cstdint>

namespace quroui::common {

// The current wall-clock time in milliseconds since the Unix epoch. Follows
// the system clock, so it goes backward only when the clock is set back.
// Aborts the process with "system time before Unix epoch" when the clock
// stands before the epoch. Safe to call from any thread.
std::int64_t now_ms();

// The conversion now_ms() applies to a reading of the system clock: whole
// seconds since the epoch times 1000 plus the nanoseconds of the current
// second divided by 1,000,000, the sub-millisecond part cut off. Aborts with
// "system time before Unix epoch" for a time before the epoch.
std::int64_t ms_since_epoch(std::chrono::system_clock::time_point time);

// Milliseconds on the monotonic clock (since an arbitrary start), which a
// set wall clock does not move: for durations and idle limits, never for a
// time that is stored or shown.
std::int64_t steady_ms();

}  // namespace quroui::common
