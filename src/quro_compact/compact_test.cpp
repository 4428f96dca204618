#include "quro_compact/compact.h"

#include <gtest/gtest.h>

#include "base/json.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "quro_compact/fold.h"
#include "quro_compact/json.h"
#include "quro_compact/sanitize.h"

namespace quro::compact {
namespace {

using base::Json;

struct TextCase {
  std::string input;
  std::string expected;
};

void check_table(std::string (*step)(std::string_view), const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(step(c.input), c.expected) << "input: " << testing::PrintToString(c.input);
  }
}

TEST(StripAnsiTest, RemovesNumericSequencesOnly) {
  check_table(strip_ansi, {
                              {"\x1b[31mred\x1b[0m", "red"},
                              {"\x1b[1;32;40mok\x1b[K", "ok"},
                              {"\x1b[?25lhidden", "\x1b[?25lhidden"},      // private mode
                              {"\x1b]0;title\x07x", "\x1b]0;title\x07x"},  // OS command
                              {"\x1b(Bx", "\x1b(Bx"},                      // character set
                              {"\x1b[3~x", "\x1b[3~x"},                    // no letter at the end
                              {"tail \x1b[12", "tail \x1b[12"},            // cut off
                              {"\x1b\x1b[2Jx", "\x1bx"},                   // the second one matches
                              {"\x1b[31m\x1b[31m", ""},
                          });
}

TEST(CollapseCrLinesTest, KeepsWhatTheTerminalShows) {
  check_table(collapse_cr_lines, {
                                     {"10%\r50%\r100%", "100%"},
                                     {"a\nx\ry\nb", "a\ny\nb"},
                                     // A carriage return that ends a line only moves the
                                     // cursor: CRLF text keeps its lines.
                                     {"a\r\nb\r\n", "a\nb\n"},
                                     {"10%\r50%\r\ndone", "50%\ndone"},
                                     {"a\r\r", "a"},
                                     // Leading lines that come out empty disappear.
                                     {"\n\nabc", "abc"},
                                     {"\r\n100%\rabc", "abc"},
                                     {"a\n\nb\n", "a\n\nb\n"},
                                     {"", ""},
                                 });
}

TEST(TrimTrailingWhitespaceTest, TrimsUnicodeWhiteSpaceAndTheFinalLineFeed) {
  check_table(trim_trailing_whitespace,
              {
                  {"a  \nb\t\n", "a\nb"},
                  {"a\n\n", "a\n"},
                  {"a\xc2\xa0\xe3\x80\x80\xe2\x80\x8a\r", "a"},  // NBSP, U+3000, U+200A, CR
                  {"x\xc2\xa0y ", "x\xc2\xa0y"},                 // inside a line it stays
                  {"  lead", "  lead"},
                  {"a\xe3\x80", "a\xe3\x80"},          // half of U+3000 is no space
                  {"a\xe2\x80\x8b", "a\xe2\x80\x8b"},  // U+200B is not White_Space
                  {"\n", ""},
                  {"", ""},
              });
}

TEST(MergeBlankLinesTest, OneEmptyLinePerBlankRun) {
  check_table(merge_blank_lines, {
                                     {"a\n\n\n\n\nb", "a\n\nb"},
                                     {"a\n \t\n\xc2\xa0\nb", "a\n\nb"},
                                     {"a\n\n", "a\n\n"},
                                     {"a\n", "a\n\n"},
                                     {"  x  \ny", "  x\ny"},
                                     {"\n\nb", "\nb"},
                                     {"a\nb", "a\nb"},
                                 });
}

TEST(SanitizeTest, ChainsTheFourSteps) {
  check_table(sanitize, {
                            {"\x1b[31mred\x1b[0m", "red"},
                            {"\x1b[?25lwork", "\x1b[?25lwork"},
                            {"\n\nabc", "abc"},
                            {"a \t\nb\t", "a\nb"},
                            {"a\r\nb\r\n\r\n\r\n\r\nc\r\n", "a\nb\n\nc"},
                            {"\x1b[32m10%\r\x1b[32m100%\x1b[0m  \n\n\n\nok", "100%\n\nok"},
                            // Bytes that are not UTF-8 pass through.
                            {"\xff\xfe  \n", "\xff\xfe"},
                        });
}

TEST(LinesSimilarTest, SharedCharactersOverTheShorterByteLength) {
  struct Case {
    std::string_view first, line;
    bool similar;
  };
  const Case cases[] = {
      {"abcd", "ab", true},    // 2 shared, shorter is 2
      {"abcd", "abxy", true},  // 2 of 4
      {"abcd", "axyz", false},
      {"ab1", "zz", false},
      // Characters are counted, lengths are bytes: 2 of 6.
      {"\xc3\xa9\xc3\xa9"
       "ab",
       "\xc3\xa9\xc3\xa9"
       "zz",
       false},
      // e-acute and e-grave share a first byte, not a character: 1 of 3.
      {"x\xc3\xa9", "x\xc3\xa8", false},
      {"x\xc3\xa9", "x\xc3\xa9y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_similar(c.first, c.line), c.similar) << c.first << " / " << c.line;
  }
}

TEST(FoldRepeatedLinesTest, FoldsRunsOfThreeOrMore) {
  check_table(fold_repeated_lines,
              {
                  {"Downloading 10%\nDownloading 20%\nDownloading 30%\nDownloading 40%\n"
                   "Downloading 50%",
                   "Downloading 10%\n[... 3 similar lines]\nDownloading 50%"},
                  {"x\nx\nx\nx", "x\n[... 2 identical lines]\nx"},
                  {"ab1\nab2\nzz", "ab1\nab2\nzz"},
                  {"abcd\nab\nabxy", "abcd\n[... 1 similar lines]\nabxy"},
                  // The final empty line ends the run and stays.
                  {"x\nx\nx\n", "x\n[... 1 identical lines]\nx\n"},
                  // An empty line breaks a run; the last line starts none.
                  {"x\nx\n\nx\nx", "x\nx\n\nx\nx"},
                  // The last line differs: the marker says similar.
                  {"x1\nx1\nx1\nx2", "x1\n[... 2 similar lines]\nx2"},
                  // Each line is compared with the run's first, not its neighbour:
                  // the third line is similar to the second only.
                  {"aaaaaaaaaa\naaaaab\naaaabbbbbb\nzzz", "aaaaaaaaaa\naaaaab\naaaabbbbbb\nzzz"},
                  {"head\ny\ny\ny\nfoot", "head\ny\n[... 1 identical lines]\ny\nfoot"},
                  {"", ""},
              });
}

TEST(CompactJsonTest, RewritesWhenShorter) {
  check_table(compact_json, {
                                {"{\"b\": 1, \"a\": 2}", "{\"a\":2,\"b\":1}"},
                                {"{\"a\":2}", "{\"a\":2}"},  // already compact: not shorter
                                {"  {\"a\": 1}  \n", "{\"a\":1}"},
                                {"Result: [1, 2, 3]", "Result: [1,2,3]"},
                                {"Result: [1, 2, 3] done", "Result: [1, 2, 3] done"},
                                // Only the first bracket is tried.
                                {"see [link] then {\"a\": 1}", "see [link] then {\"a\": 1}"},
                                {"[1.50, 2e0, 10]", "[1.5,2.0,10]"},
                                {"[1, 2", "[1, 2"},
                                {"[\"\xff\", 1]", "[\"\xff\", 1]"},
                                {"no json here", "no json here"},
                                {"", ""},
                            });
}

TEST(CompactJsonTest, KeepsTextWhoseLayoutWouldBeLonger) {
  // Sixty nested arrays around a long string, with one space: each level is
  // laid out over lines, and the indentation makes the result far longer.
  std::string nested = "[\"" + std::string(100, 'x') + "\"]";
  for (int i = 0; i < 60; ++i) nested = "[" + nested + "]";
  nested.insert(1, " ");
  EXPECT_EQ(compact_json(nested), nested);
  EXPECT_EQ(compact_json("Result: " + nested), "Result: " + nested);
}

TEST(FormatValueTest, LongContainersAreLaidOutOverLines) {
  const std::string s77(77, 'x');
  // ["x…x"] is 81 bytes compact; one x fewer is 80.
  EXPECT_EQ(format_value(Json::array({s77}), 0), "[\n  \"" + s77 + "\"\n]");
  EXPECT_EQ(format_value(Json::array({s77.substr(1)}), 0), "[\"" + s77.substr(1) + "\"]");

  const Json nested = {{"z", 1}, {"k", Json::array({s77, 2})}};
  EXPECT_EQ(format_value(nested, 0),
            "{\n  \"k\": [\n    \"" + s77 + "\",\n    2\n  ],\n  \"z\": 1\n}");
  EXPECT_EQ(format_value(nested, 1),
            "{\n    \"k\": [\n      \"" + s77 + "\",\n      2\n    ],\n    \"z\": 1\n  }");
  EXPECT_EQ(format_value(Json("a b"), 3), "\"a b\"");
}

TEST(FormatValueTest, LineBreakFollowsTheCompactLengthWithEscapes) {
  // Escaped characters take two or six bytes in the compact form; the
  // 80-byte limit must count them as written.
  for (std::size_t pad = 60; pad < 80; ++pad) {
    for (const std::string prefix : {"\"\\", "\x01\n", "\xc3\xa9", "\x1f\t"}) {
      const Json value = {{"k", prefix + std::string(pad, 'y')}, {"n", nullptr}};
      const std::string compact = base::dump_compact(value);
      const std::string formatted = format_value(value, 0);
      if (compact.size() <= 80) {
        EXPECT_EQ(formatted, compact);
      } else {
        EXPECT_EQ(formatted,
                  "{\n  \"k\": " + base::dump_compact(value["k"]) + ",\n  \"n\": null\n}");
      }
    }
  }
}

TEST(FormatValueTest, ScalarsAreWrittenAsTheJsonWriterPrintsThem) {
  const Json scalars[] = {nullptr,
                          true,
                          false,
                          std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::uint64_t>::max(),
                          -0.0,
                          1e300,
                          0.1,
                          "\x7f\x01\x1f\"\\/\xc3\xa9\xf0\x9f\x8e\x89"};
  for (const Json& scalar : scalars) {
    EXPECT_EQ(format_value(scalar, 0), base::dump_compact(scalar));
    // Inside a container that is laid out over lines, too.
    const Json laid_out = Json::array({std::string(90, 'x'), scalar});
    EXPECT_EQ(format_value(laid_out, 0),
              "[\n  \"" + std::string(90, 'x') + "\",\n  " + base::dump_compact(scalar) + "\n]");
  }
}

TEST(CompactOutputTest, LevelsApplyTheirSteps) {
  const std::string noisy = "\x1b[31m  x  \r\nx\nx\nx\n\n\n";
  EXPECT_EQ(compact_output(noisy, CompactionLevel::Off), noisy);
  EXPECT_EQ(compact_output(noisy, CompactionLevel::Safe), "  x\nx\nx\nx\n\n");
  EXPECT_EQ(compact_output(noisy, CompactionLevel::Full), "  x\nx\n[... 1 identical lines]\nx\n\n");

  EXPECT_EQ(compact_output("{\n  \"b\": 1,\n  \"a\": 2\n}\n", CompactionLevel::Full),
            "{\"a\":2,\"b\":1}");
  EXPECT_EQ(compact_output("{\n  \"b\": 1\n}", CompactionLevel::Safe), "{\n  \"b\": 1\n}");

  const std::string progress =
      "\x1b[32mDownloading 10%\x1b[0m\nDownloading 20%\nDownloading 30%\r\n"
      "Downloading 40%\nDownloading 50%\n";
  EXPECT_EQ(compact_output(progress, CompactionLevel::Full),
            "Downloading 10%\n[... 3 similar lines]\nDownloading 50%");
}

// The indented lines of a pretty-printed document look alike to the folding
// rule; a text that holds JSON keeps all of its data at level full, whether
// its compact form is shorter or not.
TEST(CompactOutputTest, PrettyPrintedJsonIsNeverFolded) {
  std::string records = "[\n";
  for (int i = 0; i < 6; ++i) {
    records += "  {\n    \"id\": " + std::to_string(i) +
               ",\n    \"name\": \"a record long enough to keep its own line " + std::to_string(i) +
               "\"\n  }" + (i < 5 ? ",\n" : "\n");
  }
  records += "]";
  const std::string out = compact_output(records, CompactionLevel::Full);
  EXPECT_EQ(out.find("similar lines"), std::string::npos) << out;
  auto parsed = base::parse_json(out);
  ASSERT_TRUE(parsed) << out;
  EXPECT_EQ(parsed->value, base::parse_json(records)->value);
  EXPECT_EQ(compact_output("log:\n" + records, CompactionLevel::Full).find("similar lines"),
            std::string::npos);
}

}  // namespace
}  // namespace quro::compact
