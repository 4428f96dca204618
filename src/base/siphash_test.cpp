#include "base/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

std::string siphash_test_all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

std::uint64_t siphash_test_hash(std::string_view bytes) {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

// Reference values: CPython's bytes hash with PYTHONHASHSEED=0 is SipHash-1-3
// under zero keys (as an unsigned 64-bit value).
TEST(SipHasher13, MatchesReferenceValuesUnderZeroKeys) {
  struct Case {
    std::string bytes;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {std::string("\0", 1), 0x68a914128e01e473ULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abc\xff", 0xef09e0f4895a251dULL},
      {"abcdefg", 0x6db12aae9070f506ULL},           // one byte short of a word
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},          // exactly one word
      {"0123456789abcdef", 0x1d42b30f7e060c24ULL},  // two words
      {"hello world, sixteen+", 0x7abbbda3a4e1b15aULL},
      {siphash_test_all_bytes(), 0x31ae646afba70308ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash_test_hash(c.bytes), c.hash) << testing::PrintToString(c.bytes);
  }
}

TEST(SipHasher13, FeedingInPiecesEqualsFeedingAtOnce) {
  const std::string all = siphash_test_all_bytes();
  const std::uint64_t whole = siphash_test_hash(all);
  for (std::size_t step : {1u, 3u, 7u, 8u, 9u, 13u, 100u}) {
    SipHasher13 h;
    for (std::size_t i = 0; i < all.size(); i += step)
      h.write(std::string_view(all).substr(i, step));
    EXPECT_EQ(h.finish(), whole) << "step " << step;
  }
  SipHasher13 bytewise;
  for (char c : all) bytewise.write_u8(static_cast<std::uint8_t>(c));
  EXPECT_EQ(bytewise.finish(), whole);
}

TEST(SipHasher13, WriteStrAppendsTheFfSeparator) {
  SipHasher13 h;
  h.write_str("abc");
  EXPECT_EQ(h.finish(), 0xef09e0f4895a251dULL);  // hash of "abc\xff"

  SipHasher13 ab_c;
  ab_c.write_str("ab");
  ab_c.write_str("c");
  SipHasher13 a_bc;
  a_bc.write_str("a");
  a_bc.write_str("bc");
  EXPECT_NE(ab_c.finish(), a_bc.finish());
}

TEST(SipHasher13, FinishLeavesTheHasherUsableAndKeysMatter) {
  SipHasher13 h;
  h.write("abcd");
  const std::uint64_t first = h.finish();
  EXPECT_EQ(h.finish(), first);
  h.write("efgh");
  EXPECT_EQ(h.finish(), 0x3f7b849c0b8e35eaULL);  // "abcdefgh"

  SipHasher13 keyed(1, 2);
  keyed.write("abcdefgh");
  EXPECT_NE(keyed.finish(), 0x3f7b849c0b8e35eaULL);
}

}  // namespace
}  // namespace base
