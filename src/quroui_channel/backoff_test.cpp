#include "quroui_channel/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/testing.h"

namespace quroui::channel {
namespace {

using std::chrono::milliseconds;

TEST(ReconnectBackoffTest, DoublesUpToTheCap) {
  const ReconnectPolicy policy;
  std::vector<long> seconds;
  for (std::uint32_t n = 1; n < policy.max_failures; ++n) {
    seconds.push_back(static_cast<long>(reconnect_delay(n, policy).count() / 1000));
  }
  EXPECT_EQ(seconds, (std::vector<long>{2, 4, 8, 16, 30, 30, 30, 30, 30}));
  // Large failure counts neither overflow nor pass the cap.
  EXPECT_EQ(reconnect_delay(4'000'000'000u, policy), milliseconds(30000));
  EXPECT_EQ(reconnect_delay(3, {milliseconds(5), milliseconds(100), 4}), milliseconds(20));
}

TEST(ReconnectBackoffTest, WaitEndsWhenTheLoopIsStopped) {
  {
    auto [publisher, watch] = base::make_watch<bool>();
    auto sleep = shutdown_aware_sleeper(watch);
    EXPECT_TRUE(base::testing::run_task(sleep(milliseconds(1))));
    publisher.publish(true);
    // Far longer than a test may run: only the stop can end it.
    EXPECT_FALSE(base::testing::run_task(sleep(std::chrono::hours(1))));
  }
  {
    auto [publisher, watch] = base::make_watch<bool>();
    auto sleep = shutdown_aware_sleeper(watch);
    { auto gone = std::move(publisher); }
    EXPECT_FALSE(base::testing::run_task(sleep(std::chrono::hours(1))));
  }
}

}  // namespace
}  // namespace quroui::channel
