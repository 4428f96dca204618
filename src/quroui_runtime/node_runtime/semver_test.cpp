#include "quroui_runtime/node_runtime/semver.h"

#include <gtest/gtest.h>

#include <compare>
#include <string>
#include <vector>

namespace quroui::runtime::node_runtime {
namespace {

struct SemverAccepts {
  std::string text;
  SemanticVersion expected;
};

TEST(NodeRuntimeSemver, ParsesWellFormedVersions) {
  const std::vector<SemverAccepts> rows = {
      {"24.11.0", {24, 11, 0, {}, {}}},
      {"0.0.0", {0, 0, 0, {}, {}}},
      {"1.2.3-rc.1", {1, 2, 3, {"rc", "1"}, {}}},
      {"1.2.3-0.alpha-x", {1, 2, 3, {"0", "alpha-x"}, {}}},
      {"1.2.3+build.007", {1, 2, 3, {}, {"build", "007"}}},
      {"1.2.3-beta+exp.sha.5114f85", {1, 2, 3, {"beta"}, {"exp", "sha", "5114f85"}}},
      {"18446744073709551615.0.1", {18446744073709551615ull, 0, 1, {}, {}}},
  };
  for (const auto& row : rows) {
    auto parsed = parse_semantic_version(row.text);
    ASSERT_TRUE(parsed.has_value()) << row.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, row.expected) << row.text;
    EXPECT_EQ(to_string(*parsed), row.text);
  }
}

TEST(NodeRuntimeSemver, RejectsEverythingElseWithAReason) {
  const std::vector<std::string> rows = {
      "",
      "24.11",
      "24",
      "v24.11.0",
      "V24.11.0",
      " 24.11.0",
      "24.11.0\n",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1.2.3-01",
      "1.2.3-",
      "1.2.3-a..b",
      "1.2.3+",
      "1.2.3+a_b",
      "1.2.3.4",
      "1.2.x",
      "18446744073709551616.0.0",
      "10.9.2\n24.11.0",
  };
  for (const auto& text : rows) {
    auto parsed = parse_semantic_version(text);
    ASSERT_FALSE(parsed.has_value()) << "accepted: '" << text << "'";
    EXPECT_FALSE(parsed.error().empty()) << text;
  }
}

TEST(NodeRuntimeSemver, ErrorNamesTheFaultyPart) {
  EXPECT_EQ(parse_semantic_version("24.11").error(),
            "unexpected end of input after minor version number, expected '.'");
  EXPECT_EQ(parse_semantic_version("1.02.3").error(),
            "invalid leading zero in minor version number");
  EXPECT_EQ(parse_semantic_version("").error(), "empty string, expected a semver version");
}

// Every version below ranks strictly below each one after it: the standard's
// own chain of pre-releases, numbers compared as numbers (past 64 bits too),
// text by bytes, numeric identifiers below alphanumeric ones, and build
// metadata as the last tiebreak.
TEST(NodeRuntimeSemver, PrecedenceOrdersEveryPair) {
  const std::vector<std::string> ascending = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-99999999999999999999",
      "1.0.0-100000000000000000000",
      "1.0.0-A",
      "1.0.0-Z",
      "1.0.0-a10",
      "1.0.0-a2",
      "1.0.0-alpha",
      "1.0.0-alpha+build",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+1",
      "1.0.0+01",
      "1.0.0+2",
      "1.0.0+10",
      "1.0.0+10.a",
      "1.0.0+a",
      "1.0.0+b",
      "1.0.1-alpha",
      "1.0.1",
      "1.2.0",
      "1.10.0",
      "9.0.0",
      "10.0.0",
  };
  std::vector<SemanticVersion> versions;
  for (const auto& text : ascending) {
    auto parsed = parse_semantic_version(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    versions.push_back(*parsed);
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(compare(versions[i], versions[i]), std::strong_ordering::equal) << ascending[i];
    for (std::size_t j = i + 1; j < versions.size(); ++j) {
      EXPECT_EQ(compare(versions[i], versions[j]), std::strong_ordering::less)
          << ascending[i] << " < " << ascending[j];
      EXPECT_TRUE(versions[j] > versions[i]) << ascending[j] << " > " << ascending[i];
    }
  }
}

}  // namespace
}  // namespace quroui::runtime::node_runtime
