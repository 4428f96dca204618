#include "quroui_cron/schedule.h"

#include <fmt/format.h>

#include "quroui_cron/zone.h"

namespace quroui::cron {

namespace {

constexpr std::int64_t kCronMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kCronMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

std::int64_t cron_floor_div_ms(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

}  // namespace

namespace {

// Whether a field of the time of day (second, minute or hour) of the
// normalised expression is `*` or a step over it (`*/s`).
bool cron_repeats_with_the_clock(std::string_view normalized) {
  int field = 0;
  std::size_t at = 0;
  while (field < 3 && at < normalized.size()) {
    while (at < normalized.size() && (normalized[at] == ' ' || normalized[at] == '\t')) ++at;
    if (at >= normalized.size()) break;
    if (normalized[at] == '*') return true;
    while (at < normalized.size() && normalized[at] != ' ' && normalized[at] != '\t') ++at;
    ++field;
  }
  return false;
}

// How far back a daylight-saving change may move the clock.
constexpr std::int64_t kCronLongestFoldSeconds = 3 * 3600;

}  // namespace

std::optional<std::int64_t> compute_cron_next_run(std::string_view expr,
                                                  const std::optional<std::string>& tz,
                                                  std::int64_t now_ms) {
  const std::string normalized = normalize_cron_expr(expr);
  auto parsed = parse_cron_expr(normalized);
  if (!parsed) return std::nullopt;
  const std::int64_t now_s = cron_floor_div_ms(now_ms);
  if (now_s < kCronMinSeconds || now_s > kCronMaxSeconds) return std::nullopt;
  ZoneHandle zone;
  if (tz) {
    auto found = find_zone(*tz);
    if (!found) return std::nullopt;
    zone = *found;
  }
  const std::int64_t now_local = zone_to_local(zone, now_s);
  std::optional<std::int64_t> next;
  std::int64_t cursor = now_local;
  while (true) {
    const auto local = cron_next_local(*parsed, cursor);
    if (!local) break;
    cursor = *local;
    const LocalInstants at = zone_from_local(zone, *local);
    // Skipped local times never fire; a repeated one at its first instant,
    // which may already lie behind `now` in the repeated hour.
    if (at.count == 0 || at.first * 1000 <= now_ms) continue;
    next = at.first * 1000;
    break;
  }
  // As classic cron runs them, a job whose second, minute or hour is a
  // wildcard or a step fires through a repeated hour too, at every real
  // instant its fields match (its wall-clock times there fire twice); a job
  // at fixed times fires once. The second instants of the repeated times
  // lie behind the local clock, so they are looked for from before the fold.
  const auto offset_at = [&](std::int64_t t) { return zone_to_local(zone, t) - t; };
  const bool clock_goes_back_nearby =
      zone.zone != nullptr && offset_at(now_s + kCronLongestFoldSeconds) <
                                  offset_at(now_s - kCronLongestFoldSeconds);
  if (clock_goes_back_nearby && cron_repeats_with_the_clock(normalized)) {
    cursor = now_local - kCronLongestFoldSeconds - 1;
    while (true) {
      const auto local = cron_next_local(*parsed, cursor);
      if (!local || *local > now_local + kCronLongestFoldSeconds) break;
      cursor = *local;
      const LocalInstants at = zone_from_local(zone, *local);
      if (at.count == 2 && at.second * 1000 > now_ms) {
        if (!next || at.second * 1000 < *next) next = at.second * 1000;
        break;
      }
    }
  }
  return next;
}

std::optional<std::int64_t> compute_next_run(const CronSchedule& schedule, std::int64_t now_ms) {
  if (const auto* at = std::get_if<AtSchedule>(&schedule)) return at->at_ms;
  if (const auto* every = std::get_if<EverySchedule>(&schedule)) {
    if (every->every_ms <= 0) return std::nullopt;
    if (now_ms > std::numeric_limits<std::int64_t>::max() - every->every_ms) return std::nullopt;
    return now_ms + every->every_ms;
  }
  const auto& c = std::get<CronExprSchedule>(schedule);
  return compute_cron_next_run(c.expr, c.tz, now_ms);
}

CronResult<CronExpr> validate_cron_expression(std::string_view expr) {
  auto parsed = parse_cron_expr(normalize_cron_expr(expr));
  if (!parsed) {
    return std::unexpected(CronError::make(CronError::Kind::InvalidCronExpression,
                                           fmt::format("{}: {}", expr, parsed.error())));
  }
  return std::move(*parsed);
}

CronResult<void> validate_schedule(const CronSchedule& schedule) {
  if (const auto* every = std::get_if<EverySchedule>(&schedule)) {
    if (every->every_ms <= 0) {
      return std::unexpected(
          CronError::make(CronError::Kind::InvalidSchedule, "every_ms must be positive"));
    }
    return {};
  }
  const auto* c = std::get_if<CronExprSchedule>(&schedule);
  if (c == nullptr) return {};
  if (normalize_cron_expr(c->expr).empty()) return {};
  auto parsed = validate_cron_expression(c->expr);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (c->tz && !find_zone(*c->tz)) {
    return std::unexpected(CronError::make(CronError::Kind::InvalidTimezone, *c->tz));
  }
  return {};
}

}  // namespace quroui::cron
