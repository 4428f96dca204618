#include "quro_skills/permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quro_skills/context_modifier.h"

namespace quro::skills {
namespace {

using Names = std::vector<std::string>;
using Kind = SkillPermissionDecision::Kind;

SkillMetadata permissions_test_skill(std::string name, bool hooks, Names allowed_tools) {
  SkillMetadata skill;
  skill.name = std::move(name);
  if (hooks) skill.hooks = base::Json::object();
  skill.allowed_tools = std::move(allowed_tools);
  return skill;
}

TEST(PermissionRule, MatchesExactNamesAndPrefixesByTheLastAsterisk) {
  struct Case {
    std::string rule;
    std::string skill;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"Deploy", "deploy", false},
      {"deploy", "deploy", true},
      {"dep*", "deploy", true},
      {"dep*", "dep", true},
      {"dep*", "de", false},
      {"de*ploy", "deploy", false},
      {"de*ploy", "de*ploy", true},
      {"*", "anything", true},
      {"*", "", true},
      {"**", "*x", true},
      {"**", "x", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionRule::parse(c.rule).matches(c.skill), c.matches)
        << c.rule << " vs " << c.skill;
  }
  EXPECT_EQ(PermissionRule::parse("**"), (PermissionRule{"*", true}));
}

TEST(SkillPermissionChecker, DecidesInTheDocumentedOrder) {
  struct Case {
    Names deny;
    Names allow;
    bool auto_approve;
    SkillMetadata skill;
    SkillPermissionDecision expected;
  };
  const std::vector<Case> cases = {
      {{"deploy*"},
       {"deploy-docs"},
       false,
       permissions_test_skill("deploy-docs", false, {}),
       SkillPermissionDecision::denied()},
      {{},
       {"*"},
       false,
       permissions_test_skill("x", true, {"Bash"}),
       SkillPermissionDecision::allowed()},
      {{},
       {},
       false,
       permissions_test_skill("x", true, {}),
       SkillPermissionDecision::needs_approval(
           "Skill 'x' declares hooks which may run arbitrary shell commands.")},
      {{},
       {},
       false,
       permissions_test_skill("x", true, {"Read"}),
       SkillPermissionDecision::needs_approval(
           "Skill 'x' declares hooks and allowed-tools which grant elevated privileges.")},
      {{},
       {},
       true,
       permissions_test_skill("x", true, {"Read"}),
       SkillPermissionDecision::allowed()},
      {{},
       {"other"},
       false,
       permissions_test_skill("x", false, {"Read", "Bash"}),
       SkillPermissionDecision::needs_approval(
           "Skill 'x' declares allowed-tools (Read, Bash) which grant elevated tool access.")},
      {{},
       {},
       true,
       permissions_test_skill("x", false, {"Read", "Bash"}),
       SkillPermissionDecision::allowed()},
      {{}, {}, false, permissions_test_skill("x", false, {}), SkillPermissionDecision::allowed()},
      // The identifier decides, not the display name.
      {{"shown"},
       {},
       false,
       [] {
         auto s = permissions_test_skill("real", false, {});
         s.display_name = "shown";
         return s;
       }(),
       SkillPermissionDecision::allowed()},
  };
  for (const auto& c : cases) {
    const SkillPermissionChecker checker(c.deny, c.allow, c.auto_approve);
    EXPECT_EQ(checker.check(c.skill), c.expected) << c.skill.name;
  }
}

TEST(ContextModifierFromSkill, CarriesModelEffortAndToolsWhenAnyIsSet) {
  SkillMetadata none;
  EXPECT_EQ(context_modifier::from_skill(none), std::nullopt);

  SkillMetadata effort_only;
  effort_only.effort = EffortLevel::High;
  types::ContextModifier expected;
  expected.effort = EffortLevel::High;
  EXPECT_EQ(context_modifier::from_skill(effort_only), expected);

  SkillMetadata full;
  full.model = "m";
  full.allowed_tools = {"Read", "Grep"};
  const auto modifier = context_modifier::from_skill(full);
  ASSERT_TRUE(modifier.has_value());
  EXPECT_EQ(modifier->allowed_tools, (Names{"Read", "Grep"}));
  EXPECT_EQ(modifier->model, "m");
  EXPECT_EQ(modifier->effort, std::nullopt);
  EXPECT_EQ(modifier->plan_mode, std::nullopt);
}

}  // namespace
}  // namespace quro::skills
