#include "quroui_common/id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "quroui_common/timestamp.h"

namespace quroui::common {
namespace {

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks the UUIDv7 text layout and returns its 48-bit millisecond field.
std::int64_t expect_uuid_v7(const std::string& id) {
  EXPECT_EQ(id.size(), 36u) << id;
  if (id.size() != 36) return -1;
  for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[pos], '-') << id;
  std::string digits;
  for (char c : id) {
    if (c != '-') digits.push_back(c);
  }
  EXPECT_EQ(digits.size(), 32u) << id;
  EXPECT_TRUE(is_lower_hex(digits)) << id;
  EXPECT_EQ(id[14], '7') << id;                                                    // version
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // variant 10
  return std::stoll(digits.substr(0, 12), nullptr, 16);
}

TEST(GenerateId, IsUuidV7CarryingTheCurrentMillisecond) {
  const std::int64_t before = now_ms();
  const std::string id = generate_id();
  const std::int64_t after = now_ms();
  const std::int64_t ms = expect_uuid_v7(id);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

// Many ids fall into the same millisecond here; they must still sort in the
// order they were made, and never repeat.
TEST(GenerateId, SuccessiveIdsSortInCreationOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(generate_id());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
  }
  for (const auto& id : ids) expect_uuid_v7(id);
}

TEST(GenerateId, ConcurrentCallersGetDistinctIdsEachInOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> per_thread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) per_thread[t].push_back(generate_id());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : per_thread) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(GenerateIdWithLength, ShortLengthsGiveHexLongLengthsGiveUuid) {
  struct Case {
    std::optional<std::size_t> length;
    bool uuid;
    std::size_t size;
  };
  const Case cases[] = {
      {0, false, 0},   {1, false, 1},  {7, false, 7},   {8, false, 8},
      {35, false, 35}, {36, true, 36}, {100, true, 36}, {std::nullopt, true, 36},
  };
  for (const auto& c : cases) {
    const std::string id = generate_id_with_length(c.length);
    SCOPED_TRACE(c.length ? std::to_string(*c.length) : "none");
    EXPECT_EQ(id.size(), c.size) << id;
    if (c.uuid) {
      expect_uuid_v7(id);
    } else {
      EXPECT_TRUE(is_lower_hex(id)) << id;
    }
  }
}

// With an odd length the last byte contributes only its high digit, so the
// final character still ranges over all sixteen digits; with an even length
// every digit is random too. A constant or clipped digit would show up here.
TEST(GenerateIdWithLength, EveryPositionVaries) {
  for (std::size_t length : {7u, 8u}) {
    std::vector<std::set<char>> seen(length);
    for (int i = 0; i < 400; ++i) {
      const std::string id = generate_id_with_length(length);
      ASSERT_EQ(id.size(), length);
      for (std::size_t p = 0; p < length; ++p) seen[p].insert(id[p]);
    }
    for (std::size_t p = 0; p < length; ++p) {
      EXPECT_EQ(seen[p].size(), 16u) << "length " << length << " position " << p;
    }
  }
}

TEST(GenerateShortId, IsEightHexDigitsAndFresh) {
  const std::string a = generate_short_id();
  const std::string b = generate_short_id();
  EXPECT_EQ(a.size(), 8u);
  EXPECT_TRUE(is_lower_hex(a)) << a;
  EXPECT_NE(a, b);
}

TEST(GeneratePrefixedId, IsPrefixUnderscoreAndUuid) {
  struct Case {
    std::string prefix;
  };
  const Case cases[] = {{"user"}, {""}, {"a_b"}};
  for (const auto& c : cases) {
    const std::string id = generate_prefixed_id(c.prefix);
    ASSERT_EQ(id.size(), c.prefix.size() + 1 + 36) << id;
    EXPECT_EQ(id.substr(0, c.prefix.size() + 1), c.prefix + "_");
    expect_uuid_v7(id.substr(c.prefix.size() + 1));
  }
}

TEST(FillOsRandom, FillsLargeBuffersCompletely) {
  // A buffer above getrandom's 32 MiB single-call limit needs the retry loop.
  std::vector<std::uint8_t> buf((33u << 20) + 5, 0);
  ASSERT_FALSE(fill_os_random(buf));
  // The last kilobyte being all zero would mean the tail was never written.
  EXPECT_TRUE(std::any_of(buf.end() - 1024, buf.end(), [](std::uint8_t b) { return b != 0; }));
}

}  // namespace
}  // namespace quroui::common
