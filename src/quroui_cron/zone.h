// IANA time zones for schedules, over the system's tzdata through date/tz.
// Kept to plain integers (seconds since the epoch, and "local seconds":
// the wall-clock fields counted as if they were UTC) so that date/tz and its
// macros stay inside zone.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quroui::cron {

// A zone of the database; a null zone means UTC. The database outlives
// every handle (it is loaded once per process and never released).
struct ZoneHandle {
  const void* zone = nullptr;
};

// The zone named exactly `name` (case-sensitive, untrimmed), or none.
std::optional<ZoneHandle> find_zone(std::string_view name);

std::int64_t zone_to_local(ZoneHandle zone, std::int64_t sys_seconds);

// The instants a local wall-clock second stands for: none when a
// daylight-saving change skips it, two (earlier first) when one repeats it.
struct LocalInstants {
  int count = 0;
  std::int64_t first = 0;
  std::int64_t second = 0;
};
LocalInstants zone_from_local(ZoneHandle zone, std::int64_t local_seconds);

}  // namespace quroui::cron
