#include "quroui_common/message_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quroui_common/timestamp.h"

namespace quroui::common {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Clocks a test sets by hand, in milliseconds.
struct HandClocks {
  std::int64_t wall_ms = 0;
  std::int64_t steady_ms = 0;
  MessageClock::Source source() {
    return {.wall = [this] { return nanoseconds(milliseconds(wall_ms)); },
            .steady = [this] { return nanoseconds(milliseconds(steady_ms)); }};
  }
};

enum class Call { Now, Note, ContinueAfter };

struct Step {
  const char* what;
  std::int64_t wall_ms;
  std::int64_t steady_ms;
  Call call;
  std::int64_t stamp;  // the answer of Now, the argument of the others
};

struct Story {
  const char* name;
  std::vector<Step> steps;
};

class MessageClockStory : public testing::TestWithParam<Story> {};

TEST_P(MessageClockStory, AnswersTheStampsOfEachStep) {
  HandClocks clocks;
  MessageClock clock(clocks.source());
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.what);
    clocks.wall_ms = step.wall_ms;
    clocks.steady_ms = step.steady_ms;
    switch (step.call) {
      case Call::Now:
        EXPECT_EQ(clock.now(), step.stamp);
        break;
      case Call::Note:
        clock.note(step.stamp);
        break;
      case Call::ContinueAfter:
        clock.continue_after(step.stamp);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    MessageClock, MessageClockStory,
    testing::Values(
        Story{"FollowsTheWallClockForward",
              {{"first", 1'000, 5, Call::Now, 1'000},
               {"ten later", 1'010, 15, Call::Now, 1'010},
               {"set forward", 9'000, 20, Call::Now, 9'000},
               {"on from there", 9'050, 70, Call::Now, 9'050}}},
        Story{"RunsOnTheMonotonicClockOnceTheWallClockGoesBack",
              {{"first", 5'000, 100, Call::Now, 5'000},
               {"set back an hour", 5'000 - 3'600'000, 110, Call::Now, 5'010},
               {"a second later", 5'000 - 3'599'000, 1'110, Call::Now, 6'010},
               {"set forward past it", 50'000, 1'120, Call::Now, 50'000}}},
        Story{"StepsOneMillisecondWithinTheSameMillisecondAndCatchesUp",
              {{"first", 1'000, 0, Call::Now, 1'000},
               {"same millisecond", 1'000, 0, Call::Now, 1'001},
               {"and again", 1'000, 0, Call::Now, 1'002},
               {"the wall clock passes the steps", 1'010, 10, Call::Now, 1'010}}},
        Story{"StaysAboveANotedStamp",
              {{"first", 1'000, 0, Call::Now, 1'000},
               {"a row stamped ahead", 1'000, 0, Call::Note, 1'005},
               {"next", 1'001, 1, Call::Now, 1'006},
               {"the wall clock passes it", 1'020, 20, Call::Now, 1'020}}},
        Story{"ContinuesAfterAStoredStampAheadOfTheWallClock",
              {{"seeded", 1'000, 0, Call::ContinueAfter, 90'000},
               {"first", 1'000, 0, Call::Now, 90'001},
               {"a second later", 2'000, 1'000, Call::Now, 91'001}}},
        Story{"AStoredStampBehindTheWallClockLeavesItAsItIs",
              {{"seeded", 1'000, 0, Call::ContinueAfter, 400},
               {"first", 1'000, 0, Call::Now, 1'000}}},
        Story{"AStoredStampBeyondAnyClockDoesNotOverflow",
              {{"seeded", 1'000, 0, Call::ContinueAfter, std::numeric_limits<std::int64_t>::max()},
               {"first", 1'000, 0, Call::Now, 7'258'118'400'001},
               {"next", 1'000, 0, Call::Now, 7'258'118'400'002}}},
        Story{"AStoredStampFarBeforeTheEpochDoesNotOverflow",
              {{"seeded", 1'000, 0, Call::ContinueAfter, std::numeric_limits<std::int64_t>::min()},
               {"noted", 1'000, 0, Call::Note, std::numeric_limits<std::int64_t>::min()},
               {"first", 1'000, 0, Call::Now, 1'000}}}),
    [](const testing::TestParamInfo<Story>& info) { return std::string(info.param.name); });

TEST(MessageClock, OnTheSystemClocksAFreshClockAnswersTheWallClock) {
  MessageClock clock;
  const std::int64_t lower = now_ms();
  const std::int64_t stamp = clock.now();
  const std::int64_t upper = now_ms();
  EXPECT_LE(lower, stamp);
  EXPECT_LE(stamp, upper);
  EXPECT_GT(clock.now(), stamp);
}

TEST(MessageClock, ARestartForgetsTheStampsGiven) {
  HandClocks clocks{.wall_ms = 1'000, .steady_ms = 0};
  MessageClock clock(clocks.source());
  clock.continue_after(90'000);
  EXPECT_EQ(clock.now(), 90'001);
  HandClocks later{.wall_ms = 2'000, .steady_ms = 7};
  clock.restart(later.source());
  EXPECT_EQ(clock.now(), 2'000);
}

}  // namespace
}  // namespace quroui::common
