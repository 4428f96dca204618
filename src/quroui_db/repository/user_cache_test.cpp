#include "quroui_db/repository/user_cache.h"

#include <gtest/gtest.h>

namespace quroui::db {
namespace {

using std::chrono::milliseconds;

const UserIdentity kAlice{"user_a", "alice"};
const UserIdentity kBob{"user_b", "bob"};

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
    cache.store(kAlice, generation);
    EXPECT_EQ(cache.find(kAlice.id), c.stored ? std::optional(kAlice) : std::nullopt);
  }
}

TEST(UserCache, InvalidationForgetsEveryIdentity) {
  UserCache cache;
  cache.store(kAlice, cache.generation());
  cache.store(kBob, cache.generation());
  ASSERT_EQ(cache.size(), 2u);
  cache.invalidate();
  EXPECT_EQ(cache.find(kAlice.id), std::nullopt);
  EXPECT_EQ(cache.find(kBob.id), std::nullopt);
  // A read that starts after the invalidation is kept again.
  cache.store(kBob, cache.generation());
  EXPECT_EQ(cache.find(kBob.id), kBob);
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
    cache.store({"user_" + std::to_string(i), "u"}, cache.generation());
    EXPECT_LE(cache.size(), 3u);
    EXPECT_TRUE(cache.find("user_" + std::to_string(i))) << "the newest entry is kept";
  }
  // Storing an identity already held replaces it without evicting others.
  UserCache full(milliseconds(1000), 2);
  full.store(kAlice, full.generation());
  full.store(kBob, full.generation());
  full.store({kAlice.id, "alice2"}, full.generation());
  EXPECT_EQ(full.find(kAlice.id)->username, "alice2");
  EXPECT_EQ(full.find(kBob.id), kBob);
}

}  // namespace
}  // namespace quroui::db
