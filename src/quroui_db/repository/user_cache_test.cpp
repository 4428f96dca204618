#include "quroui_db/repository/user_cache.h"

#include <gtest/gtest.h>

namespace quroui::db {
namespace {

using std::chrono::milliseconds;

const UserIdentity kAlice{"user_a", "alice"};
const UserIdentity kBob{"user_b", "bob"};

// Every case stores and finds at a fixed instant, so a test process that is
// descheduled for a while on a busy machine does not see its entries expire.
const auto kNow = UserCache::Clock::time_point{} + std::chrono::hours(1);

TEST(UserCache, ARowReadBeforeAnInvalidationIsNotStored) {
  struct Case {
    const char* name;
    int invalidations_during_read;
    bool stored;
  };
  const Case cases[] = {
      {"no write while reading", 0, true},
      {"one write while reading", 1, false},
      {"two writes while reading", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserCache cache;
    const auto generation = cache.generation();
    for (int i = 0; i < c.invalidations_during_read; ++i) cache.invalidate();
    cache.store(kAlice, generation, kNow);
    EXPECT_EQ(cache.find(kAlice.id, kNow), c.stored ? std::optional(kAlice) : std::nullopt);
  }
}

TEST(UserCache, InvalidationForgetsEveryIdentity) {
  UserCache cache;
  cache.store(kAlice, cache.generation(), kNow);
  cache.store(kBob, cache.generation(), kNow);
  ASSERT_EQ(cache.size(), 2u);
  cache.invalidate();
  EXPECT_EQ(cache.find(kAlice.id, kNow), std::nullopt);
  EXPECT_EQ(cache.find(kBob.id, kNow), std::nullopt);
  // A read that starts after the invalidation is kept again.
  cache.store(kBob, cache.generation(), kNow);
  EXPECT_EQ(cache.find(kBob.id, kNow), kBob);
}

TEST(UserCache, EntriesExpireAtTheMaximumAge) {
  UserCache cache(milliseconds(1000));
  const auto t0 = UserCache::Clock::time_point{} + std::chrono::hours(1);
  cache.store(kAlice, cache.generation(), t0);
  EXPECT_EQ(cache.find(kAlice.id, t0 + milliseconds(999)), kAlice);
  EXPECT_EQ(cache.find(kAlice.id, t0 + milliseconds(1000)), std::nullopt);
  EXPECT_EQ(cache.size(), 0u) << "an expired entry is dropped when found";
}

TEST(UserCache, SizeStaysWithinTheCapacity) {
  UserCache cache(milliseconds(1000), 3);
  for (int i = 0; i < 10; ++i) {
    cache.store({"user_" + std::to_string(i), "u"}, cache.generation(), kNow);
    EXPECT_LE(cache.size(), 3u);
    EXPECT_TRUE(cache.find("user_" + std::to_string(i), kNow)) << "the newest entry is kept";
  }
  // Storing an identity already held replaces it without evicting others.
  UserCache full(milliseconds(1000), 2);
  full.store(kAlice, full.generation(), kNow);
  full.store(kBob, full.generation(), kNow);
  full.store({kAlice.id, "alice2"}, full.generation(), kNow);
  EXPECT_EQ(full.find(kAlice.id, kNow)->username, "alice2");
  EXPECT_EQ(full.find(kBob.id, kNow), kBob);
}

}  // namespace
}  // namespace quroui::db
