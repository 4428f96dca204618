#include "quro_agent/skill_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing.h"

namespace quro::agent {
namespace {

skills::SkillMetadata skill_named(std::string name, std::string content = "body") {
  skills::SkillMetadata skill;
  skill.name = std::move(name);
  skill.content = std::move(content);
  return skill;
}

const base::Json kSkillHooksJson = {
    {"PreToolUse",
     {{{"matcher", "Write"}, {"hooks", {{{"type", "command"}, {"command", "echo hooked"}}}}}}}};

struct SkillToolFixture : ::testing::Test {
  std::filesystem::path cwd = std::filesystem::temp_directory_path();

  SkillTool make(std::vector<skills::SkillMetadata> list, std::vector<std::string> deny = {},
                 std::vector<std::string> allow = {}, bool auto_approve = false) {
    return SkillTool(
        std::make_shared<const std::vector<skills::SkillMetadata>>(std::move(list)),
        skills::SkillPermissionChecker(std::move(deny), std::move(allow), auto_approve), cwd);
  }

  static types::ToolResult run(const SkillTool& tool, base::Json input) {
    return base::testing::run_task(tool.execute(std::move(input)));
  }
};

TEST_F(SkillToolFixture, LookupStripsLeadingSlashesAndOtherwiseMatchesExactly) {
  auto tool = make({skill_named("review", "R"), skill_named("commit", "C")});
  struct Case {
    base::Json skill;
    std::string content;
    bool is_error;
  };
  const std::string available = "Available skills: review, commit";
  const Case cases[] = {
      {"commit", "C", false},
      {"/commit", "C", false},
      {"//commit", "C", false},
      {"commit ", "Skill 'commit ' not found. " + available, true},
      {"Commit", "Skill 'Commit' not found. " + available, true},
      {"comm", "Skill 'comm' not found. " + available, true},
      {"///", "Skill '///' not found. " + available, true},
      {"", "Skill '' not found. " + available, true},
      {7, "Missing required parameter: skill", true},
      {nullptr, "Missing required parameter: skill", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill.dump());
    base::Json input = {{"skill", c.skill}};
    if (c.skill.is_null()) input = base::Json::object();
    auto result = run(tool, input);
    EXPECT_EQ(result.content, c.content);
    EXPECT_EQ(result.is_error, c.is_error);
  }
}

TEST_F(SkillToolFixture, FirstSkillOfANameWins) {
  auto tool = make({skill_named("dup", "first"), skill_named("dup", "second")});
  EXPECT_EQ(run(tool, {{"skill", "dup"}}).content, "first");
}

TEST_F(SkillToolFixture, NoSkillsLoadedListsNothing) {
  auto tool = make({});
  auto result = run(tool, {{"skill", "x"}});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.content, "Skill 'x' not found. Available skills: ");
}

TEST_F(SkillToolFixture, PermissionRules) {
  auto hooked = skill_named("deploy", "deploying");
  hooked.hooks = kSkillHooksJson;
  auto tooled = skill_named("tooled", "tools");
  tooled.allowed_tools = {"ExecCommand"};
  const auto plain = skill_named("plain", "plain body");

  struct Case {
    const char* label;
    skills::SkillMetadata skill;
    std::vector<std::string> deny;
    std::vector<std::string> allow;
    bool auto_approve;
    std::string content;
    bool is_error;
  };
  const std::string approval_tail =
      " Please ask the user to approve this skill in their configuration.";
  const Case cases[] = {
      {"deny beats allow",
       plain,
       {"pla*"},
       {"plain"},
       true,
       "Skill 'plain' is denied by configuration.",
       true},
      {"hooks need approval",
       hooked,
       {},
       {},
       false,
       "Skill 'deploy' requires user approval before execution. Skill 'deploy' declares hooks "
       "which may run arbitrary shell commands." +
           approval_tail,
       true},
      {"allowed tools need approval",
       tooled,
       {},
       {},
       false,
       "Skill 'tooled' requires user approval before execution. Skill 'tooled' declares "
       "allowed-tools (ExecCommand) which grant elevated tool access." +
           approval_tail,
       true},
      {"auto approve runs it", hooked, {}, {}, true, "deploying", false},
      {"allow rule runs it", hooked, {}, {"dep*"}, false, "deploying", false},
      {"plain skill needs nothing", plain, {}, {}, false, "plain body", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto tool = make({c.skill}, c.deny, c.allow, c.auto_approve);
    auto result = run(tool, {{"skill", c.skill.name}});
    EXPECT_EQ(result.content, c.content);
    EXPECT_EQ(result.is_error, c.is_error);
  }
}

TEST_F(SkillToolFixture, ArgsCountOnlyWhenText) {
  auto tool = make({skill_named("greet", "Hello $ARGUMENTS!")});
  const auto without = run(tool, {{"skill", "greet"}});
  const auto with_text = run(tool, {{"skill", "greet"}, {"args", "world"}});
  const auto with_number = run(tool, {{"skill", "greet"}, {"args", 5}});
  ASSERT_FALSE(without.is_error);
  EXPECT_NE(with_text.content.find("Hello world!"), std::string::npos) << with_text.content;
  EXPECT_EQ(with_number, without);
  EXPECT_EQ(with_number.content.find('5'), std::string::npos);
}

TEST_F(SkillToolFixture, ForkedSkillIsRefusedAndAsksForNoModelChange) {
  auto fork = skill_named("forky", "never shown");
  fork.fork_context = true;
  fork.model = "other-model";
  auto tool = make({fork});
  auto result = run(tool, {{"skill", "forky"}});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.content,
            "Skill 'forky' requires fork execution context, but no AgentSpawner is available. "
            "Fork support is enabled via SkillTool::with_spawner().");
  EXPECT_EQ(tool.context_modifier_for({{"skill", "forky"}}), std::nullopt);
}

TEST_F(SkillToolFixture, DeniedForkedSkillReportsTheDenialFirst) {
  auto fork = skill_named("forky");
  fork.fork_context = true;
  auto tool = make({fork}, {"forky"});
  EXPECT_EQ(run(tool, {{"skill", "forky"}}).content, "Skill 'forky' is denied by configuration.");
}

TEST_F(SkillToolFixture, FailingInlineCommandIsAnErrorResult) {
  auto skill = skill_named("broken", "Status:\n!`exit 3`\n");
  skill.model = "m2";
  auto tool = make({skill});
  auto result = run(tool, {{"skill", "broken"}});
  EXPECT_TRUE(result.is_error);
  // The expansion's error names the pattern as it stands in the body.
  EXPECT_EQ(result.content.rfind("Shell command failed for pattern \"!`exit 3`\": ", 0), 0u)
      << result.content;
  EXPECT_NE(result.content.find("exit code 3"), std::string::npos) << result.content;
}

TEST_F(SkillToolFixture, InlineCommandOutputReplacesItsPattern) {
  auto tool = make({skill_named("echoer", "Got: !`echo inline-out`")});
  auto result = run(tool, {{"skill", "echoer"}});
  EXPECT_FALSE(result.is_error);
  EXPECT_NE(result.content.find("Got: inline-out"), std::string::npos) << result.content;
  EXPECT_EQ(result.content.find("!`"), std::string::npos);
}

TEST_F(SkillToolFixture, ContextModifierCarriesModelEffortAndAllowedTools) {
  auto full = skill_named("full");
  full.model = "fast-model";
  full.effort = types::Effort::High;
  full.allowed_tools = {"ExecCommand", "Write"};
  auto bare = skill_named("bare");
  auto tool = make({full, bare});

  types::ContextModifier want;
  want.model = "fast-model";
  want.effort = types::Effort::High;
  want.allowed_tools = {"ExecCommand", "Write"};
  EXPECT_EQ(tool.context_modifier_for({{"skill", "/full"}}), want);
  EXPECT_EQ(tool.context_modifier_for({{"skill", "bare"}}), std::nullopt);
  EXPECT_EQ(tool.context_modifier_for({{"skill", "missing"}}), std::nullopt);
  EXPECT_EQ(tool.context_modifier_for(base::Json::object()), std::nullopt);
}

TEST_F(SkillToolFixture, SkillHooksBecomeEngineHooksExceptForMcpSkills) {
  auto local = skill_named("local");
  local.hooks = kSkillHooksJson;
  auto remote = skill_named("remote");
  remote.hooks = kSkillHooksJson;
  remote.source = skills::SkillSource::Mcp;
  remote.loaded_from = skills::SkillLoadedFrom::Mcp;
  auto tool = make({local, remote, skill_named("none")});

  auto hooks = tool.skill_hooks_for({{"skill", "//local"}});
  ASSERT_TRUE(hooks.has_value());
  ASSERT_EQ(hooks->pre_tool_use.size(), 1u);
  EXPECT_EQ(hooks->pre_tool_use[0].command, "echo hooked");
  EXPECT_EQ(hooks->pre_tool_use[0].tool_match, std::vector<std::string>{"Write"});
  EXPECT_NE(hooks->pre_tool_use[0].name.find("local"), std::string::npos);
  EXPECT_TRUE(hooks->post_tool_use.empty());
  EXPECT_TRUE(hooks->stop.empty());

  EXPECT_EQ(tool.skill_hooks_for({{"skill", "remote"}}), std::nullopt);
  EXPECT_EQ(tool.skill_hooks_for({{"skill", "none"}}), std::nullopt);
  EXPECT_EQ(tool.skill_hooks_for({{"skill", "missing"}}), std::nullopt);
}

TEST_F(SkillToolFixture, Describe) {
  auto tool = make({});
  struct Case {
    base::Json input;
    const char* want;
  };
  const Case cases[] = {
      {{{"skill", "commit"}, {"args", "-m fix"}}, "Skill commit -m fix"},
      {{{"skill", "commit"}, {"args", ""}}, "Skill commit"},
      {{{"skill", "commit"}, {"args", 3}}, "Skill commit"},
      {{{"skill", "/commit"}}, "Skill /commit"},
      {base::Json::object(), "Skill ?"},
      {{{"skill", 1}, {"args", "x"}}, "Skill ? x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(tool.describe(c.input), c.want);
  }
}

TEST_F(SkillToolFixture, DeclaredShape) {
  auto tool = make({});
  EXPECT_EQ(tool.name(), "Skill");
  EXPECT_EQ(tool.description(),
            "Invoke a named skill by name. Use the skill name exactly as listed in the system "
            "prompt. Optionally pass arguments as a single string.");
  const std::string skill_description =
      "The skill name. E.g., \"commit\", \"review-pr\", or \"pdf\"";
  EXPECT_EQ(skill_description.size(), 53u);
  const base::Json want = {
      {"type", "object"},
      {"properties",
       {{"skill", {{"type", "string"}, {"description", skill_description}}},
        {"args", {{"type", "string"}, {"description", "Optional arguments for the skill"}}}}},
      {"required", {"skill"}}};
  EXPECT_EQ(tool.input_schema(), want);
  EXPECT_FALSE(tool.is_concurrency_safe({{"skill", "x"}}));
  EXPECT_FALSE(tool.is_deferred());
  EXPECT_EQ(tool.category(), types::ToolCategory::Info);
  EXPECT_EQ(tool.max_result_size(), 50000u);
}

}  // namespace
}  // namespace quro::agent
