#include "quroui_cron/zone.h"

#include <date/tz.h>

#include <chrono>
#include <exception>
#include <string>

namespace quroui::cron {

namespace {
const date::time_zone* cron_zone_of(ZoneHandle zone) {
  return static_cast<const date::time_zone*>(zone.zone);
}
}  // namespace

std::optional<ZoneHandle> find_zone(std::string_view name) {
  try {
    return ZoneHandle{date::locate_zone(name)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t zone_to_local(ZoneHandle zone, std::int64_t sys_seconds) {
  if (zone.zone == nullptr) return sys_seconds;
  const date::sys_seconds t{std::chrono::seconds{sys_seconds}};
  return sys_seconds + cron_zone_of(zone)->get_info(t).offset.count();
}

LocalInstants zone_from_local(ZoneHandle zone, std::int64_t local_seconds) {
  if (zone.zone == nullptr) return {1, local_seconds, local_seconds};
  const date::local_seconds t{std::chrono::seconds{local_seconds}};
  const date::local_info info = cron_zone_of(zone)->get_info(t);
  const std::int64_t first = local_seconds - info.first.offset.count();
  switch (info.result) {
    case date::local_info::unique:
      return {1, first, first};
    case date::local_info::nonexistent:
      return {0, 0, 0};
    case date::local_info::ambiguous:
      return {2, first, local_seconds - info.second.offset.count()};
  }
  return {};
}

}  // namespace quroui::cron
