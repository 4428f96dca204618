#include "quroui_runtime/node_runtime/semver.h"

#include <gtest/gtest.h>

#include <compare>
#include <string>
#include <utility>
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

struct RequirementCase {
  std::string requirement;
  std::string version;
  bool matches;
};

// Each comparator form on both sides of every bound it sets, and the
// pre-release rule.
TEST(NodeRuntimeSemver, RequirementsMatchTheirRanges) {
  const std::vector<RequirementCase> rows = {
      // =I.J.K, =I.J, =I
      {"=1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.3+build.9", true},
      {"=1.2.3", "1.2.4", false},
      {"=1.2", "1.2.0", true},
      {"=1.2", "1.2.99", true},
      {"=1.2", "1.3.0", false},
      {"=1.2", "1.1.9", false},
      {"=1", "1.99.0", true},
      {"=1", "2.0.0", false},
      // >I.J.K, >I.J, >I
      {">1.2.3", "1.2.4", true},
      {">1.2.3", "1.2.3", false},
      {">1.2", "1.3.0", true},
      {">1.2", "1.2.99", false},
      {">1", "2.0.0", true},
      {">1", "1.99.99", false},
      // >=
      {">=1.2.3", "1.2.3", true},
      {">=1.2.3", "1.2.2", false},
      {">=1.2", "1.2.0", true},
      {">=1.2", "1.1.99", false},
      {">=1", "1.0.0", true},
      {">=1", "0.99.99", false},
      // <
      {"<1.2.3", "1.2.2", true},
      {"<1.2.3", "1.2.3", false},
      {"<1.2", "1.1.99", true},
      {"<1.2", "1.2.0", false},
      {"<1", "0.99.99", true},
      {"<1", "1.0.0", false},
      // <=
      {"<=1.2.3", "1.2.3", true},
      {"<=1.2.3", "1.2.4", false},
      {"<=1.2", "1.2.99", true},
      {"<=1.2", "1.3.0", false},
      {"<=1", "1.99.99", true},
      {"<=1", "2.0.0", false},
      // ~
      {"~1.2.3", "1.2.3", true},
      {"~1.2.3", "1.2.99", true},
      {"~1.2.3", "1.2.2", false},
      {"~1.2.3", "1.3.0", false},
      {"~1.2", "1.2.0", true},
      {"~1.2", "1.3.0", false},
      {"~1", "1.0.0", true},
      {"~1", "1.99.0", true},
      {"~1", "2.0.0", false},
      // ^ and the default operator
      {"^1.2.3", "1.2.3", true},
      {"^1.2.3", "1.99.0", true},
      {"^1.2.3", "1.2.2", false},
      {"^1.2.3", "2.0.0", false},
      {"1.2.3", "1.9.0", true},
      {"1.2.3", "2.0.0", false},
      {"^0.2.3", "0.2.3", true},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.2.3", "0.2.2", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^0.0.3", "0.0.2", false},
      {"^0.0.3", "0.1.0", false},
      {"^1.2", "1.2.0", true},
      {"^1.2", "1.9.0", true},
      {"^1.2", "1.1.9", false},
      {"^1.2", "2.0.0", false},
      {"^0.2", "0.2.5", true},
      {"^0.2", "0.3.0", false},
      {"^0.0", "0.0.7", true},
      {"^0.0", "0.1.0", false},
      {"^1", "1.5.0", true},
      {"^1", "2.0.0", false},
      {"^0", "0.9.0", true},
      {"^0", "1.0.0", false},
      // wildcards
      {"1.*", "1.0.0", true},
      {"1.*", "1.99.3", true},
      {"1.*", "2.0.0", false},
      {"1.*", "0.9.0", false},
      {"1.2.*", "1.2.7", true},
      {"1.2.x", "1.3.0", false},
      {"1.X", "1.4.0", true},
      {">=1.x", "1.0.0", true},
      {">=1.x", "0.9.0", false},
      {"*", "0.0.0", true},
      {"*", "18446744073709551615.0.0", true},
      {"*", "1.0.0-alpha", false},
      // comma lists: every comparator must hold
      {">=1.2, <2", "1.5.0", true},
      {">=1.2, <2", "2.0.0", false},
      {">=1.2, <2", "1.1.0", false},
      {">= 1.2.0 , < 1.3", "1.2.5", true},
      // pre-releases only where a comparator names that version
      {">=2.0.0-beta.0", "2.0.0-beta.1", true},
      {">=2.0.0-beta.0", "2.0.0-alpha.9", false},
      {">=2.0.0-beta.0", "2.0.0", true},
      {">=2.0.0-beta.0", "2.1.0-beta.1", false},
      {">=1.0.0", "2.0.0-beta.1", false},
      {"^1.2.3-rc.1", "1.2.3-rc.2", true},
      {"^1.2.3-rc.1", "1.2.4-rc.1", false},
      {"^1.2.3-rc.1", "1.3.0", true},
      {"=1.2.3-rc.1", "1.2.3-rc.1+b", true},
      {"=1.2.3-rc.1", "1.2.3", false},
      {">=1.0.0, <=2.0.0-rc.1", "2.0.0-rc.0", true},
      {"~1.2.3-beta", "1.2.3-beta.2", true},
      {"^0.0.3-beta", "0.0.3-beta.2", true},
      {"1.*", "1.2.0-beta", false},
      // build metadata decides nothing
      {"=1.0.0", "1.0.0+build.5", true},
      {"<1.0.0", "1.0.0+build.5", false},
      {"=1.0.0+meta", "1.0.0", true},
  };
  for (const auto& row : rows) {
    auto requirement = parse_version_requirement(row.requirement);
    ASSERT_TRUE(requirement.has_value()) << row.requirement << ": " << requirement.error();
    auto version = parse_semantic_version(row.version);
    ASSERT_TRUE(version.has_value()) << row.version << ": " << version.error();
    EXPECT_EQ(matches(*requirement, *version), row.matches)
        << "'" << row.requirement << "' against " << row.version;
    // The printed form is the same requirement.
    auto reread = parse_version_requirement(to_string(*requirement));
    ASSERT_TRUE(reread.has_value()) << to_string(*requirement) << ": " << reread.error();
    EXPECT_EQ(*reread, *requirement) << row.requirement << " printed " << to_string(*requirement);
  }
}

TEST(NodeRuntimeSemver, RequirementPrintsItsOperatorsAndOpenParts) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1.2", "^1.2"}, {"1.2.*", "=1.2"},
      {"~ 1.x", "~1"}, {">=2.0.0-beta.0 ,<3", ">=2.0.0-beta.0, <3"},
      {"*", "*"},      {"=1.0.0+build", "=1.0.0"},
  };
  for (const auto& [text, printed] : rows) {
    auto requirement = parse_version_requirement(text);
    ASSERT_TRUE(requirement.has_value()) << text << ": " << requirement.error();
    EXPECT_EQ(to_string(*requirement), printed) << text;
  }
}

TEST(NodeRuntimeSemver, RejectsMalformedRequirementsWithAReason) {
  const std::vector<std::string> rows = {
      "",         "   ",
      "latest",   "v1.2.3",
      ">=v1",     "1.2,",
      ",1.2",     ">=1.2 <2",
      "=>1.2",    ">>1",
      "01.2",     "1.02",
      "1.*.3",    "*.1",
      "x",        ">=*",
      "1.2-beta", "1.2.3-",
      "1.2.3-01", "1.2.3+",
      "1.2.3.4",  "18446744073709551616",
      "1.2\t",
  };
  for (const auto& text : rows) {
    auto requirement = parse_version_requirement(text);
    ASSERT_FALSE(requirement.has_value()) << "accepted: '" << text << "'";
    EXPECT_FALSE(requirement.error().empty()) << text;
  }
}

}  // namespace
}  // namespace quroui::runtime::node_runtime
