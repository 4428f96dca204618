#include "quro_skills/substitution.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quro::skills {
namespace {

using Args = std::vector<std::string>;

TEST(ParseArguments, SplitsAtBlanksOutsideQuotes) {
  struct Case {
    std::string text;
    Args expected;
  };
  const std::vector<Case> cases = {
      {" \t\n \n", {}},
      {"", {}},
      {"a  b", {"a", "b"}},
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"it's\"", {"it's"}},
      {"'say \"hi\" now'", {"say \"hi\" now"}},
      {"a \"\" b", {"a", "b"}},
      {"a \"b c", {"a", "b c"}},
      {"a\nb c", {"a\nb", "c"}},
      {"a\\ b", {"a\\", "b"}},
      {"\u00e9t\u00e9\tn\u00e3o", {"\u00e9t\u00e9", "n\u00e3o"}},
      // U+3000 is white space but no separator: only the blank splits.
      {"a\u3000b c", {"a\u3000b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_arguments(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(SubstituteArguments, FillsPlaceholdersAsTheTableSays) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string body;
    Opt arguments;
    Args names;
    Opt dir;
    Opt session;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"$1", "x y", {}, {}, {}, "y"},
      {"$0", "x y", {}, {}, {}, "x"},
      {"$ARGUMENTS[0]", "x y", {}, {}, {}, "x"},
      {"[$ARGUMENTS[5]]", "x y", {}, {}, {}, "[]"},
      {"$ARGUMENTS", "x y", {}, {}, {}, "x y"},
      // The whole string, not the list re-joined.
      {"<$ARGUMENTS>", "x  \"y\"", {}, {}, {}, "<x  \"y\">"},
      {"$1abc $1_x", "x y", {}, {}, {}, "$1abc $1_x\n\nARGUMENTS: x y"},
      {"$1.", "x y", {}, {}, {}, "y."},
      {"end $1", "x y", {}, {}, {}, "end y"},
      // A Unicode letter after the number is a word character; a digit of
      // another script continues the number, which is then no position.
      {"$1\u00e9 [$1\u0663]", "x y", {}, {}, {}, "$1\u00e9 []"},
      // Digits of another script are no position.
      {"[$ARGUMENTS[\u0661]] [$\u0661]", "x y", {}, {}, {}, "[] []"},
      {"[$99999999999999999999999]", "x y", {}, {}, {}, "[]"},
      {"$topic. $topics $topic[0]", "rust", {"topic"}, {}, {}, "rust. $topics $topic[0]"},
      {"$topic $7", "a b c", {"", "7", "topic"}, {}, {}, "c "},
      // A named value that holds a later placeholder is filled by that pass.
      {"$topic", "$1 two", {"topic"}, {}, {}, "two"},
      // A regular-expression character in a name is literal.
      {"$a.b! $axb!", "v", {"a.b"}, {}, {}, "v! $axb!"},
      // Matches of one pass do not overlap: the character that ends a match
      // belongs to it.
      {"$1$1", "x y", {}, {}, {}, "y$1"},
      {"Tidy the code.", "tidy up", {}, {}, {}, "Tidy the code.\n\nARGUMENTS: tidy up"},
      {"Tidy the code.", "", {}, {}, {}, "Tidy the code."},
      {"Tidy the code. $ARGUMENTS", std::nullopt, {}, {}, {}, "Tidy the code. $ARGUMENTS"},
      {"   ", "  ", {}, {}, {}, "   \n\nARGUMENTS:   "},
      {"In ${QURORS_SKILL_DIR}", "go", {}, "/s", {}, "In /s\n\nARGUMENTS: go"},
      {"In ${QURORS_SKILL_DIR}", std::nullopt, {}, {}, {}, "In ${QURORS_SKILL_DIR}"},
      {"id ${QURORS_SESSION_ID}", std::nullopt, {}, {}, "s-1", "id s-1"},
      {"$0", "$0", {}, {}, {}, "$0\n\nARGUMENTS: $0"},
      {"Case $arguments", "x", {}, {}, {}, "Case $arguments\n\nARGUMENTS: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute_arguments(c.body, c.arguments, c.names, c.dir, c.session), c.expected)
        << "body: " << c.body;
  }
}

TEST(PlaceholderFiller, EveryInsertedValuePassesThroughTheInserter) {
  const PlaceholderFiller filler({"a b", {"first"}, "/dir", "sid"});
  const auto& values = filler.values();
  std::vector<std::string> seen;
  bool changed = false;
  const auto text = filler.fill(
      "${QURORS_SKILL_DIR} ${QURORS_SESSION_ID} $first $1 $ARGUMENTS[0] $ARGUMENTS",
      [&](const std::string& value) {
        seen.push_back(value);
        return "<" + value + ">";
      },
      changed);
  EXPECT_EQ(text, "</dir> <sid> <a> <b> <a> <a b>");
  EXPECT_TRUE(changed);
  // In pass order: names, indexed, numbered, the whole string.
  EXPECT_EQ(seen, (Args{"/dir", "sid", "a", "a", "b", "a b"}));
  EXPECT_EQ(arguments_line(values.arguments, changed), "");
  EXPECT_EQ(arguments_line(values.arguments, false), "\n\nARGUMENTS: a b");
}

}  // namespace
}  // namespace quro::skills
