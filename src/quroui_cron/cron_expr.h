// Cron expressions, seconds first: "sec min hour day-of-month month
// day-of-week [year]". Each field is `*`, `?` (day fields only), or a
// comma list of values, ranges `a-b` and steps `*/s`, `a/s`, `a-b/s`.
// Months take JAN-DEC, days of week SUN-SAT (any letter case); days of
// week are numbered 0-7, 0 and 7 both Sunday. When both day fields are
// restricted (neither `*` nor `?`), a day matches when either does. Years
// run 1970-2099.
//
// The parser knows no zones: matching works on "local seconds", the
// wall-clock fields counted as if they were UTC (schedule.h adds the zone).
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quroui::cron {

struct CronExpr {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1-31
  std::bitset<13> months;         // 1-12
  std::bitset<7> days_of_week;    // 0 = Sunday
  std::bitset<130> years;         // 1970 + index; all set without a year field
  bool has_year_field = false;
  bool day_of_month_restricted = false;
  bool day_of_week_restricted = false;
};

inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2099;

// `text` without the (Unicode) white space at either end.
std::string_view trim_white_space(std::string_view text);

// Trims surrounding (Unicode) white space; five fields (minute first) get
// "0 " in front, so they fire at second 0; any other count is returned
// trimmed, inner spacing kept.
std::string normalize_cron_expr(std::string_view expr);

// The expression, or a message naming the faulty field and value
// ("minute value 61 out of range 0-59", "expected 6 or 7 fields, found 5").
std::expected<CronExpr, std::string> parse_cron_expr(std::string_view text);

// The first local second strictly after `after` that the expression
// matches, or none before the end of year 2099.
std::optional<std::int64_t> cron_next_local(const CronExpr& expr, std::int64_t after);

// Whether the local second matches every field.
bool cron_matches_local(const CronExpr& expr, std::int64_t local_seconds);

}  // namespace quroui::cron
