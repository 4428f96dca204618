#include "quroui_common/timestamp.h"

#include <gtest/gtest.h>

namespace quroui::common {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

TEST(MsSinceEpoch, TruncatesSubMillisecondPart) {
  struct Case {
    std::int64_t nanos_since_epoch;
    std::int64_t ms;
  };
  const Case cases[] = {
      {0, 0},
      {999'999, 0},  // just under 1 ms: cut, not rounded
      {1'000'000, 1},
      {1'999'999'999, 1999},  // 1 s + 999.999999 ms
      {1'700'000'000'123'999'999, 1'700'000'000'123},
  };
  for (const auto& c : cases) {
    const system_clock::time_point t{
        std::chrono::duration_cast<system_clock::duration>(nanoseconds(c.nanos_since_epoch))};
    EXPECT_EQ(ms_since_epoch(t), c.ms) << c.nanos_since_epoch;
  }
}

TEST(MsSinceEpochDeathTest, AbortsBeforeTheEpoch) {
  const system_clock::time_point before_epoch{
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(-1))};
  EXPECT_DEATH(ms_since_epoch(before_epoch), "system time before Unix epoch");
}

TEST(NowMs, FollowsTheSystemClockAndDoesNotGoBackward) {
  const auto clock_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t lower = clock_ms();
  const std::int64_t first = now_ms();
  const std::int64_t second = now_ms();
  const std::int64_t upper = clock_ms();
  EXPECT_LE(lower, first);
  EXPECT_LE(first, second);
  EXPECT_LE(second, upper);
}

}  // namespace
}  // namespace quroui::common
