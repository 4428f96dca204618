#include "quroui_cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <vector>

namespace quroui::cron {
namespace {

// 2026-01-01T09:00:00Z.
constexpr std::int64_t kSchedNineUtc = 1767258000000;

TEST(CronNormalize, AddsSecondsOnlyToFiveFields) {
  const std::pair<const char*, const char*> cases[] = {
      {"*/5 * * * *", "0 */5 * * * *"},
      {"  0 9 * * *\t", "0 0 9 * * *"},
      {"0  9 * * *", "0 0  9 * * *"},  // inner spacing kept
      {"\u00a0 0 9 * * 1\u3000", "0 0 9 * * 1"},
      {"30 0 9 * * *", "30 0 9 * * *"},
      {"1 2 3", "1 2 3"},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_cron_expr(in), out) << in;
}

TEST(CronNextRun, IsStrictlyAfterNowAtWholeSeconds) {
  // 09:00:00.500 every minute -> 09:01:00.000; exactly 09:01:00 -> 09:02:00.
  EXPECT_EQ(compute_cron_next_run("* * * * *", std::nullopt, kSchedNineUtc + 500),
            kSchedNineUtc + 60000);
  EXPECT_EQ(compute_cron_next_run("* * * * *", std::nullopt, kSchedNineUtc + 60000),
            kSchedNineUtc + 120000);
  // Tokyo is UTC+9: 09:00 there is 00:00 UTC of the next day.
  EXPECT_EQ(compute_cron_next_run("0 9 * * *", "Asia/Tokyo", kSchedNineUtc),
            kSchedNineUtc + 15 * 3600000);
  EXPECT_EQ(compute_cron_next_run("0 9 * * *", "Mars/Base", kSchedNineUtc), std::nullopt);
  EXPECT_EQ(compute_cron_next_run("0 9 * * *", " Asia/Tokyo", kSchedNineUtc), std::nullopt);
  EXPECT_EQ(compute_cron_next_run("61 * * * *", std::nullopt, kSchedNineUtc), std::nullopt);
  EXPECT_EQ(compute_cron_next_run("", std::nullopt, kSchedNineUtc), std::nullopt);
  EXPECT_EQ(compute_cron_next_run("0 0 0 30 2 *", std::nullopt, kSchedNineUtc), std::nullopt);
  EXPECT_EQ(compute_cron_next_run("* * * * *", std::nullopt, 300000000000000000), std::nullopt);
}

TEST(CronNextRun, DaylightSavingSkipsNeverFireRepeatsFireOnce) {
  // New York, 2026: clocks go 02:00 -> 03:00 on Mar 8, 02:00 -> 01:00 on Nov 1.
  const std::int64_t mar8_0000_local_utc = 1772946000000;  // 2026-03-08T05:00:00Z
  const std::int64_t nov1_0000_local_utc = 1793505600000;  // 2026-11-01T04:00:00Z
  const std::int64_t h = 3600000;
  // 02:30 does not exist on Mar 8: the next run is 02:30 EDT of Mar 9.
  EXPECT_EQ(compute_cron_next_run("30 2 * * *", "America/New_York", mar8_0000_local_utc),
            mar8_0000_local_utc + 24 * h + 2 * h + 30 * 60000 - h);
  // 01:30 happens twice on Nov 1: the first (EDT, 05:30Z) fires...
  const std::int64_t first_0130 = nov1_0000_local_utc + h + 30 * 60000;
  EXPECT_EQ(compute_cron_next_run("30 1 * * *", "America/New_York", nov1_0000_local_utc),
            first_0130);
  // ...and after it the second (EST, an hour later) does not: next is Nov 2.
  const std::int64_t next = *compute_cron_next_run("30 1 * * *", "America/New_York", first_0130);
  EXPECT_EQ(next, first_0130 + 25 * h);
  // Within the repeated hour, a time not yet reached in the first pass is
  // not fired again in the second.
  EXPECT_EQ(compute_cron_next_run("45 1 * * *", "America/New_York", first_0130 + h),
            first_0130 + 15 * 60000 + 24 * h + h);
}

// The autumn change as classic cron takes it: a job whose minute or hour
// is a wildcard or a step runs through the repeated hour at every real
// instant it matches; a job at a fixed time of day runs once.
TEST(CronNextRun, WildcardAndStepJobsRunThroughARepeatedHour) {
  // Berlin: 03:00 CEST becomes 02:00 CET at 01:00Z on 2027-10-31.
  const std::int64_t berlin = 1824944400000;
  // New York: 02:00 EDT becomes 01:00 EST at 06:00Z on 2027-11-07.
  const std::int64_t new_york = 1825567200000;
  const std::int64_t m = 60000;
  const std::int64_t h = 60 * m;
  struct Case {
    const char* expr;
    const char* zone;
    std::int64_t now;
    std::int64_t next;
  };
  const Case cases[] = {
      {"* * * * *", "Europe/Berlin", berlin - m, berlin},
      {"* * * * *", "Europe/Berlin", berlin, berlin + m},
      {"*/5 * * * *", "Europe/Berlin", berlin - m, berlin},
      {"*/15 * * * *", "Europe/Berlin", berlin + 1000, berlin + 15 * m},
      {"0 * * * *", "Europe/Berlin", berlin - m, berlin},
      {"0 * * * *", "Europe/Berlin", berlin, berlin + h},
      {"* * * * *", "America/New_York", new_york - m, new_york},
      {"*/15 * * * *", "America/New_York", new_york - m, new_york},
      {"0 * * * *", "America/New_York", new_york - m, new_york},
      // Fixed times: 02:30 CEST (00:30Z) runs, 02:30 CET does not.
      {"30 2 * * *", "Europe/Berlin", berlin - h, berlin - 30 * m},
      {"30 2 * * *", "Europe/Berlin", berlin, berlin + 24 * h + 30 * m},
      {"30 1 * * *", "America/New_York", new_york, new_york + 24 * h + 30 * m},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_cron_next_run(c.expr, std::string(c.zone), c.now), c.next)
        << c.expr << " " << c.zone << " from " << c.now;
  }
  // Walked through the whole change, an every-minute job never pauses.
  for (const auto& [zone, change] : {std::pair{"Europe/Berlin", berlin},
                                     std::pair{"America/New_York", new_york}}) {
    std::int64_t at = change - 2 * h;
    int runs = 0;
    while (at < change + 2 * h) {
      const auto next = compute_cron_next_run("* * * * *", std::string(zone), at);
      ASSERT_TRUE(next);
      EXPECT_EQ(*next - at, m) << zone << " after " << at;
      at = *next;
      ++runs;
    }
    EXPECT_EQ(runs, 240) << zone;
  }
}

// Our next runs against Debian's python3-croniter, for five-field
// expressions in UTC, Tokyo and a daylight-saving zone, from instants off
// the transitions.
TEST(CronNextRun, AgreesWithCroniter) {
  const char* exprs[] = {"0 9 * * *",   "*/7 * * * *",   "15 3 1,15 * *",  "0 0 * * 1-5",
                         "0 12 * 2 *",  "30 6 15 * MON", "0 0 29 2 *",     "5 4 * * sun",
                         "0 */6 * * *", "59 23 31 12 *", "10-20/5 8 * * *"};
  const char* zones[] = {"UTC", "Asia/Tokyo", "America/New_York", "Europe/Berlin"};
  const std::int64_t starts[] = {1767258000500, 1781000123000, 1790000000000, 1704067199999};
  std::ostringstream script;
  script << "from croniter import croniter\nimport datetime, pytz\n";
  std::vector<std::optional<std::int64_t>> ours;
  for (const char* e : exprs) {
    for (const char* z : zones) {
      for (std::int64_t s : starts) {
        script << "print(int(round(croniter('" << e << "', datetime.datetime.fromtimestamp(" << s
               << "/1000, pytz.timezone('" << z << "'))).get_next(float)*1000)))\n";
        const std::optional<std::string> tz =
            std::string(z) == "UTC" ? std::nullopt : std::optional<std::string>(z);
        ours.push_back(compute_cron_next_run(e, tz, s));
      }
    }
  }
  const std::string path = ::testing::TempDir() + "cron_croniter_check.py";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string text = script.str();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Debian's interpreter, where python3-croniter is installed (setup.sh).
  FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << "python3-croniter missing? run scripts/setup.sh";
  std::istringstream lines(out);
  std::size_t i = 0;
  for (const char* e : exprs) {
    for (const char* z : zones) {
      for (std::int64_t s : starts) {
        std::int64_t theirs = 0;
        ASSERT_TRUE(lines >> theirs);
        ASSERT_TRUE(ours[i].has_value()) << e << " " << z << " " << s;
        EXPECT_EQ(*ours[i], theirs) << e << " in " << z << " after " << s;
        ++i;
      }
    }
  }
}

TEST(CronNextRun, ByScheduleKind) {
  EXPECT_EQ(compute_next_run(AtSchedule{5, std::nullopt}, kSchedNineUtc), 5);
  EXPECT_EQ(compute_next_run(EverySchedule{1000, std::nullopt}, kSchedNineUtc),
            kSchedNineUtc + 1000);
  EXPECT_EQ(compute_next_run(EverySchedule{0, std::nullopt}, kSchedNineUtc), std::nullopt);
  EXPECT_EQ(compute_next_run(EverySchedule{-5, std::nullopt}, kSchedNineUtc), std::nullopt);
  EXPECT_EQ(
      compute_next_run(CronExprSchedule{"0 10 * * *", std::nullopt, std::nullopt}, kSchedNineUtc),
      kSchedNineUtc + 3600000);
}

TEST(CronValidate, SchedulesAndTheirMessages) {
  struct Case {
    CronSchedule schedule;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {AtSchedule{-1, std::nullopt}, std::nullopt},
      {EverySchedule{1, std::nullopt}, std::nullopt},
      {EverySchedule{0, std::nullopt}, "Invalid schedule: every_ms must be positive"},
      {EverySchedule{-3, std::nullopt}, "Invalid schedule: every_ms must be positive"},
      {CronExprSchedule{"  ", "Mars/Base", std::nullopt}, std::nullopt},
      {CronExprSchedule{"0 9 * * *", "Asia/Tokyo", std::nullopt}, std::nullopt},
      {CronExprSchedule{"0 9 * * *", "Mars/Base", std::nullopt}, "Invalid timezone: Mars/Base"},
      {CronExprSchedule{"61 * * * *", "Mars/Base", std::nullopt},
       "Invalid cron expression: 61 * * * *: minute value 61 out of range 0-59"},
      {CronExprSchedule{" 1 2 ", std::nullopt, std::nullopt},
       "Invalid cron expression:  1 2 : expected 6 or 7 fields, found 2"},
  };
  for (const auto& c : cases) {
    auto r = validate_schedule(c.schedule);
    if (!c.message) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << *c.message;
      EXPECT_EQ(r.error().message(), *c.message);
    }
  }
}

}  // namespace
}  // namespace quroui::cron
