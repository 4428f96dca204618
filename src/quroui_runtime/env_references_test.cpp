#include "quroui_runtime/env_references.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "quroui_runtime/test_env.h"

namespace quroui::runtime::env_references_test {
namespace {

// TOKEN is set, EMPTY is set and empty, GONE is not set.
std::optional<std::string> fixed_env(const std::string& name) {
  if (name == "TOKEN") return "s3cr$t}";
  if (name == "EMPTY") return "";
  if (name == "_A1") return "a";
  return std::nullopt;
}

struct ExpansionCase {
  std::string text;
  std::expected<std::string, std::string> expected;
};

class EnvReferenceExpansion : public ::testing::TestWithParam<ExpansionCase> {};

TEST_P(EnvReferenceExpansion, ExpandsOnlyTheTwoForms) {
  EXPECT_EQ(expand_env_references(GetParam().text, fixed_env), GetParam().expected)
      << GetParam().text;
}

const std::string kGone = "environment variable GONE is not set";

INSTANTIATE_TEST_SUITE_P(
    Table, EnvReferenceExpansion,
    ::testing::Values(
        ExpansionCase{"Bearer ${TOKEN}", "Bearer s3cr$t}"},
        ExpansionCase{"${TOKEN}${_A1}", "s3cr$t}a"},
        // A value is not expanded again.
        ExpansionCase{"${TOKEN:-x}", "s3cr$t}"},
        ExpansionCase{"${GONE:-fallback value}", "fallback value"}, ExpansionCase{"${GONE:-}", ""},
        ExpansionCase{"${GONE:-a:-b}", "a:-b"}, ExpansionCase{"${GONE:-$HOME}", "$HOME"},
        // An empty value takes the default, and stands without one.
        ExpansionCase{"<${EMPTY:-d}>", "<d>"}, ExpansionCase{"<${EMPTY}>", "<>"},
        ExpansionCase{"${GONE}", std::unexpected(kGone)},
        ExpansionCase{"a ${GONE} b ${TOKEN} ${GONE}", std::unexpected(kGone)},
        ExpansionCase{"${GONE}${OTHER:-o}${ALSO}",
                      std::unexpected("environment variables GONE, ALSO are not set")},
        // Other "$" text stays as written.
        ExpansionCase{"$TOKEN $$ $ $$TOKEN", "$TOKEN $$ $ $$TOKEN"},
        ExpansionCase{"$${TOKEN}", "$s3cr$t}"},
        ExpansionCase{"${1X} ${} ${A-B} ${ TOKEN} ${:-d}", "${1X} ${} ${A-B} ${ TOKEN} ${:-d}"},
        ExpansionCase{"${${TOKEN}}", "${s3cr$t}}"},
        ExpansionCase{"unclosed ${TOKEN", "unclosed ${TOKEN"},
        ExpansionCase{"no reference", "no reference"}, ExpansionCase{"", ""}));

TEST(EnvReferenceValues, AllOrNothing) {
  std::map<std::string, std::string> headers{{"Authorization", "Bearer ${TOKEN}"},
                                             {"X-Plain", "$x"}};
  ASSERT_TRUE(expand_env_reference_values(headers, fixed_env));
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Authorization", "Bearer s3cr$t}"},
                                                         {"X-Plain", "$x"}}));

  std::vector<std::pair<std::string, std::string>> env{{"A", "${TOKEN}"}, {"B", "${GONE}"}};
  const auto before = env;
  auto failed = expand_env_reference_values(env, fixed_env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kGone);
  EXPECT_EQ(env, before);
}

TEST(EnvReferenceValues, ReadTheProcessEnvironmentAtTheCall) {
  testing::ScopedEnv unset("QUROUI_ENV_REFERENCE_TEST", std::nullopt);
  EXPECT_FALSE(expand_env_references("${QUROUI_ENV_REFERENCE_TEST}"));
  testing::ScopedEnv set("QUROUI_ENV_REFERENCE_TEST", "now");
  EXPECT_EQ(expand_env_references("${QUROUI_ENV_REFERENCE_TEST}"), "now");
}

TEST(EnvReferenceForm, KeptFormExpandsBack) {
  EXPECT_EQ(env_reference("TOKEN", std::nullopt), "${TOKEN}");
  EXPECT_EQ(env_reference("GONE", "a b:-c"), "${GONE:-a b:-c}");
  EXPECT_EQ(expand_env_references(env_reference("GONE", "a b:-c"), fixed_env), "a b:-c");
  EXPECT_TRUE(is_env_reference_name("_A1"));
  EXPECT_FALSE(is_env_reference_name("1A"));
  EXPECT_FALSE(is_env_reference_name("A-B"));
  EXPECT_FALSE(is_env_reference_name(""));
}

}  // namespace
}  // namespace quroui::runtime::env_references_test
