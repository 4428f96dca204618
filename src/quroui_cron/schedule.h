// Schedule arithmetic: when a schedule next fires, and whether a schedule
// is acceptable. All instants are milliseconds since the Unix epoch.
//
// Cron occurrences are reckoned in the schedule's IANA zone (UTC without
// one). A local time that a daylight-saving change skips never fires. A
// local time that a change repeats fires, as classic cron has it, at both
// its instants when the second, minute or hour field is a wildcard or a
// step (`* * * * *`, `*/15 * * * *`, `0 * * * *`: the job runs through the
// repeated hour at every real minute it matches), and once, at its first
// (earlier) instant, when all three are fixed (`30 2 * * *`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quroui_cron/cron_expr.h"
#include "quroui_cron/error.h"
#include "quroui_cron/types.h"

namespace quroui::cron {

// The first occurrence strictly after `now_ms`; none when the expression
// does not parse, the zone is unknown, `now_ms` is out of range or no
// occurrence exists.
std::optional<std::int64_t> compute_cron_next_run(std::string_view expr,
                                                  const std::optional<std::string>& tz,
                                                  std::int64_t now_ms);

// At: at_ms (past or not). Every: now + every_ms when every_ms > 0. Cron:
// compute_cron_next_run.
std::optional<std::int64_t> compute_next_run(const CronSchedule& schedule, std::int64_t now_ms);

// InvalidCronExpression "{expr}: {parser message}" (expr as given).
CronResult<CronExpr> validate_cron_expression(std::string_view expr);

// Every with every_ms <= 0: InvalidSchedule "every_ms must be positive".
// Cron: a blank expression is valid; otherwise the expression, then the
// zone (InvalidTimezone with the name as given).
CronResult<void> validate_schedule(const CronSchedule& schedule);

}  // namespace quroui::cron
