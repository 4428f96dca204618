#include "quroui_cron/cron_expr.h"

#include <gtest/gtest.h>

namespace quroui::cron {
namespace {

// 2026-01-01T00:00:00 (a Thursday) in local seconds.
constexpr std::int64_t kCronExprNewYear = 1767225600;

TEST(CronExprParse, RefusesFaultyFieldsWithTheirReason) {
  struct Case {
    const char* expr;
    const char* message;
  };
  const Case cases[] = {
      {"0 61 * * * *", "minute value 61 out of range 0-59"},
      {"0 0 24 * * *", "hour value 24 out of range 0-23"},
      {"0 0 0 0 * *", "day-of-month value 0 out of range 1-31"},
      {"0 0 0 * 13 *", "month value 13 out of range 1-12"},
      {"0 0 0 * * 8", "day-of-week value 8 out of range 0-7"},
      {"0 0 0 * * * 2100", "year value 2100 out of range 1970-2099"},
      {"* * * * *", "expected 6 or 7 fields, found 5"},
      {"", "expected 6 or 7 fields, found 0"},
      {"0 0 0 * * * * *", "expected 6 or 7 fields, found 8"},
      {"0 0 0 * FOO *", "invalid value 'FOO' in month field"},
      {"0 0 0 * * 1x", "invalid value '1x' in day-of-week field"},
      {"0 0 5-2 * * *", "range start 5 greater than end 2 in hour field"},
      {"0 */0 * * * *", "step 0 out of range in minute field"},
      {"0 */x * * * *", "invalid step 'x' in minute field"},
      {"0 1,,2 * * * *", "empty item in minute field"},
      {"? * * * * *", "'?' not allowed here in second field"},
      {"0 0 0 ?,1 * *", "'?' not allowed here in day-of-month field"},
      {"0 0 0 * * -", "empty value in day-of-week field"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cron_expr(c.expr);
    ASSERT_FALSE(parsed.has_value()) << c.expr;
    EXPECT_EQ(parsed.error(), c.message) << c.expr;
  }
}

TEST(CronExprNext, FindsTheFirstMatchStrictlyAfter) {
  struct Case {
    const char* expr;
    std::int64_t after;
    std::optional<std::int64_t> next;
  };
  const std::int64_t d = 86400;
  const std::int64_t t = kCronExprNewYear;
  const Case cases[] = {
      // Every second, every minute at second 0, a match at `after` is skipped.
      {"* * * * * *", t, t + 1},
      {"0 * * * * *", t, t + 60},
      {"0 0 9 * * *", t + 9 * 3600, t + d + 9 * 3600},
      // Lists, ranges, steps, names.
      {"0 15,45 * * * *", t + 16 * 60, t + 45 * 60},
      {"0 0 10-12/2 * * *", t + 10 * 3600, t + 12 * 3600},
      {"0 0 0 1 mar *", t, t + 59 * d},
      {"0 0 0 * * MON-FRI", t + 1, t + d},  // Thu Jan 1 -> Fri Jan 2
      {"0 0 0 * * SAT", t, t + 2 * d},      // Sat Jan 3
      {"0 0 0 * * 7", t, t + 3 * d},        // 7 is Sunday, Jan 4
      {"0 0 0 * * 0", t, t + 3 * d},
      {"0 0 0 10/10 * ?", t, t + 9 * d},  // Jan 10
      // Both day fields restricted: either matches (the 15th or a Monday).
      {"0 0 0 15 * MON", t, t + 4 * d},
      {"0 0 0 15 * MON", t + 12 * d, t + 14 * d},
      // Only one restricted: that one alone decides.
      {"0 0 0 15 * *", t, t + 14 * d},
      {"0 0 0 ? * MON", t, t + 4 * d},
      // Feb 29 comes in 2028; Feb 30 never.
      {"0 0 0 29 2 *", t, 1835395200},
      {"0 0 0 30 2 *", t, std::nullopt},
      // Year field.
      {"0 0 0 1 1 * 2027", t, t + 365 * d},
      {"0 0 0 1 1 * 2020-2025", t, std::nullopt},
      // Before 1970 the search starts in 1970.
      {"0 0 0 1 1 *", -1000000, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cron_expr(c.expr);
    ASSERT_TRUE(parsed.has_value()) << c.expr << ": " << parsed.error();
    EXPECT_EQ(cron_next_local(*parsed, c.after), c.next) << c.expr << " after " << c.after;
    if (c.next) {
      EXPECT_TRUE(cron_matches_local(*parsed, *c.next)) << c.expr;
    }
  }
}

}  // namespace
}  // namespace quroui::cron
