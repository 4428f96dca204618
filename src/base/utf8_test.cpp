#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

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
  // The one-sided forms leave the other end alone.
  EXPECT_EQ(trim_start_unicode("\xC2\xA0 x \xC2\xA0"), "x \xC2\xA0");
  EXPECT_EQ(trim_end_unicode("\xC2\xA0 x \xC2\xA0"), "\xC2\xA0 x");
  EXPECT_EQ(trim_end_unicode("x\xC3\xA9\xE3\x80\x80"), "x\xC3\xA9");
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

TEST(Utf8, LossyShowingNulWritesEachNulAsBackslashZero) {
  using namespace std::string_literals;
  EXPECT_EQ(utf8_lossy_showing_nul("a\0/../b"s), "a\\0/../b");
  EXPECT_EQ(utf8_lossy_showing_nul("\0\0"s), "\\0\\0");
  // A sequence cut by the NUL is ill-formed on both sides.
  EXPECT_EQ(utf8_lossy_showing_nul("\xC3\0\xA9"s), "\xEF\xBF\xBD\\0\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy_showing_nul("h\xC3\xA9"), "h\xC3\xA9");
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

TEST(Utf8, PrefixCountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"\377\376ab", 3, "\377\376a"},  // each stray byte is one character
      {"\xE2\x82", 1, "\xE2"},         // a truncated sequence is cut per byte
      {"", 4, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.in, c.max), c.out) << testing::PrintToString(c.in) << " " << c.max;
  }
}

TEST(Utf8, CollapseJoinsWordsWithSingleSpaces) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a   b\n\nc  ", "a b c"},
      {"a\302\240\343\200\200b", "a b"},              // NBSP, ideographic space
      {"a\342\200\213b", "a\342\200\213b"},           // zero-width space is not White_Space
      {"\xFF \xC3\xA9\t\xFF", "\xFF \xC3\xA9 \xFF"},  // stray bytes are kept as word bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapse_unicode_whitespace(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, ToLowerAppliesFullUnicodeMappings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ReadMe.MD", "readme.md"},
      {"", ""},
      {"\xC3\x80\xC3\x89\xC3\x9E\xC3\xBF", "\xC3\xA0\xC3\xA9\xC3\xBE\xC3\xBF"},  // ÀÉÞÿ
      {"\xC5\x81\xC3\x93"
       "D\xC5\xB9",
       "\xC5\x82\xC3\xB3"
       "d\xC5\xBA"},                 // ŁÓDŹ
      {"\xC7\x85", "\xC7\x86"},      // Dž (title case) becomes dž
      {"\xE1\xBA\x9E", "\xC3\x9F"},  // capital sharp s
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x81\xD0\xA2",
       "\xD0\xBF\xD1\x80\xD0\xB8\xD1\x91\xD1\x82"},              // ПРИЁТ
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ becomes two code points
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, four bytes
      {"\xE6\x96\x87\xE4\xBB\xB6", "\xE6\x96\x87\xE4\xBB\xB6"},  // 文件: no case
      {"A\xFF"
       "B\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},  // ill-formed bytes
      // Greek: a sigma ending a word takes the final form, any other does not.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ
      {"\xCE\xA3", "\xCF\x83"},                                                  // Σ
      {"\xCE\x9F\xCE\xA3 txt", "\xCE\xBF\xCF\x82 txt"},                          // ΟΣ txt
      // "." is case-ignorable, so the letters after it continue the word.
      {"\xCE\x9F\xCE\xA3.txt", "\xCE\xBF\xCF\x83.txt"},  // ΟΣ.txt
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_lower(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, ToNfcComposesWhatCanBeComposed) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"/home/me/src/app", "/home/me/src/app"},
      {"/srv/caf\xC3\xA9", "/srv/caf\xC3\xA9"},   // café, composed already
      {"/srv/cafe\xCC\x81", "/srv/caf\xC3\xA9"},  // e and a combining acute
      // Both forms in one path, and the Angstrom sign, which NFC maps to Å
      // without any combining mark.
      {"/x/cafe\xCC\x81/caf\xC3\xA9/\xE2\x84\xAB", "/x/caf\xC3\xA9/caf\xC3\xA9/\xC3\x85"},
      // Hangul jamo compose into one syllable: 한.
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},
      // A mark with nothing before it to join stays as it is.
      {"\xCC\x81"
       "a",
       "\xCC\x81"
       "a"},
      // Bytes that are not UTF-8 are replaced, so the text changes.
      {"/srv/caf\xE9", "/srv/caf\xEF\xBF\xBD"},
      {"e\xFF\xCC\x81", "e\xEF\xBF\xBD\xCC\x81"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_nfc(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8ToUpper, FullMappings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"mixed Case 1", "MIXED CASE 1"},
      {"\xC3\x9F", "SS"},                          // sharp s becomes two letters
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été
      {"\xEF\xAC\x81", "FI"},                      // the ligature fi
      {"\xE6\x96\x87", "\xE6\x96\x87"},            // 文: no case
      {"a\xFF", "A\xEF\xBF\xBD"},                  // ill-formed byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_upper(c.in), c.out) << testing::PrintToString(c.in);
  }
}

// Every offset inside a cluster a reader sees as one character falls back
// to the cluster's start; the offsets around it stay.
TEST(Utf8Graphemes, FloorNeverSplitsACluster) {
  struct Case {
    const char* name;
    std::string cluster;
  };
  const Case cases[] = {
      {"family ZWJ sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"},
      {"Scotland tag sequence",
       "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"},
      {"regional-indicator flag", "\U0001F1EF\U0001F1F5"},
      {"letter and two combining marks", "e\u0301\u0323"},
      {"skin-tone modifier", "\U0001F44D\U0001F3FD"},
      {"Hangul syllable in jamo", "\u1100\u1161\u11A8"},
      {"CR LF", "\r\n"},
  };
  for (const auto& c : cases) {
    const std::string text = "ab" + c.cluster + "cd";
    const std::size_t start = 2;
    const std::size_t end = start + c.cluster.size();
    for (std::size_t pos = start + 1; pos < end; ++pos) {
      EXPECT_EQ(base::grapheme_floor(text, pos), start) << c.name << " at " << pos;
    }
    EXPECT_EQ(base::grapheme_floor(text, start), start) << c.name;
    EXPECT_EQ(base::grapheme_floor(text, end), end) << c.name;
    EXPECT_EQ(base::grapheme_floor(text, end + 1), end + 1) << c.name;
  }
}

TEST(Utf8Graphemes, FloorAtTheEndsAndOnBadBytes) {
  EXPECT_EQ(base::grapheme_floor("", 5), 0u);
  EXPECT_EQ(base::grapheme_floor("abc", 99), 3u);
  EXPECT_EQ(base::grapheme_floor("abc", 0), 0u);
  // Two flags in a row pair up two by two, never the middle two.
  const std::string flags = "\U0001F1EF\U0001F1F5\U0001F1EB\U0001F1F7";
  EXPECT_EQ(base::grapheme_floor(flags, 8), 8u);
  EXPECT_EQ(base::grapheme_floor(flags, 12), 8u);
  // A stray continuation byte is a character of its own; the floor still
  // lands on a character's first byte.
  const std::string bad = "a\x80\xC3\xA9";
  EXPECT_EQ(base::grapheme_floor(bad, 1), 1u);
  EXPECT_EQ(base::grapheme_floor(bad, 3), 2u);
}

}  // namespace
}  // namespace base
