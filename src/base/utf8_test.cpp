#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8, SequenceLengthAcceptsOnlyWellFormedSequences) {
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},          // é
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x98\x80", 4},  // emoji
      {"\xC0\xAF", 0},          // overlong '/'
      {"\xE0\x80\xAF", 0},      // overlong
      {"\xED\xA0\x80", 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\x80", 0},              // stray continuation
      {"\xE2\x82", 0},          // truncated
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.length) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"   ", ""},
      {" \t a b \n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // NBSP and ideographic space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},  // line and paragraph separators
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not White_Space
      {"x\xC3\xA9", "x\xC3\xA9"},
      {"\xFF x \xFF", "\xFF x \xFF"},  // ill-formed bytes stop the trim
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(is_valid_utf8("h\xC3llo"));
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string back;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = utf8_decode(text, pos);
    ASSERT_TRUE(cp.has_value());
    utf8_append(back, *cp);
  }
  EXPECT_EQ(back, text);
}

}  // namespace
}  // namespace base
