#include "quroui_channel/plugins/recent_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace quroui::channel::plugins {
namespace {

TEST(RecentMessageIds, AnIdIsNewOnceUntilItIsForgotten) {
  RecentMessageIds seen;
  EXPECT_TRUE(seen.first_sighting("m1"));
  EXPECT_FALSE(seen.first_sighting("m1"));
  EXPECT_TRUE(seen.first_sighting("m2"));
  // An empty id cannot be told apart from another: never a repeat.
  EXPECT_TRUE(seen.first_sighting(""));
  EXPECT_TRUE(seen.first_sighting(""));
  // Past the bound the oldest is forgotten, the newer ones are not.
  for (std::size_t i = 0; i < RecentMessageIds::kRemembered - 1; ++i) {
    ASSERT_TRUE(seen.first_sighting("n" + std::to_string(i)));
  }
  EXPECT_TRUE(seen.first_sighting("m1"));
  EXPECT_FALSE(seen.first_sighting("n0"));
  EXPECT_FALSE(seen.first_sighting("m1"));
}

}  // namespace
}  // namespace quroui::channel::plugins
