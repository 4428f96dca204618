#include "quro_skills/hooks.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/testing.h"

namespace quro::skills {
namespace {

using base::Json;

struct HooksTestWarning {
  std::string message;
  Json fields;
  friend bool operator==(const HooksTestWarning&, const HooksTestWarning&) = default;
};

std::vector<HooksTestWarning> hooks_test_warnings(const base::testing::LogCapture& capture) {
  std::vector<HooksTestWarning> out;
  for (const auto& e : capture.events()) {
    if (e.target == "quro_skills::hooks" && e.level == "warning") {
      out.push_back({e.message, e.fields});
    }
  }
  return out;
}

Json hooks_test_command(std::string command) {
  return Json{{"type", "command"}, {"command", std::move(command)}};
}

TEST(ParseSkillHooks, SkipsWhatItCannotUseWithTheRightWarning) {
  struct Case {
    std::string name;
    std::optional<Json> hooks;
    SkillSource source;
    std::optional<SkillHooksConfig> expected;
    std::vector<HooksTestWarning> warnings;
  };
  const Json good_group = Json::array({{{"hooks", Json::array({hooks_test_command("a")})}}});
  const SkillHooksConfig only_a_post{{}, {{"a", std::nullopt, std::nullopt}}, {}};
  const std::vector<Case> cases = {
      {"absent", std::nullopt, SkillSource::Project, std::nullopt, {}},
      {"empty object", Json::object(), SkillSource::Project, std::nullopt, {}},
      {"mcp with hooks",
       Json{{"PostToolUse", good_group}},
       SkillSource::Mcp,
       std::nullopt,
       {{"hooks ignored for MCP source", {{"skill", "s"}}}}},
      {"mcp without hooks",
       std::nullopt,
       SkillSource::Mcp,
       std::nullopt,
       {{"hooks ignored for MCP source", {{"skill", "s"}}}}},
      {"not an object",
       Json::array(),
       SkillSource::User,
       std::nullopt,
       {{"hooks_raw is not a JSON object, ignoring", {{"skill", "s"}}}}},
      {"event names are exact",
       Json{{"pre_tool_use", good_group}, {"preToolUse", good_group}},
       SkillSource::Project,
       std::nullopt,
       {{"unknown hook event, skipping", {{"skill", "s"}, {"event", "preToolUse"}}},
        {"unknown hook event, skipping", {{"skill", "s"}, {"event", "pre_tool_use"}}}}},
      {"an event that is no array leaves the others",
       Json{{"PreToolUse", Json::object()}, {"PostToolUse", good_group}},
       SkillSource::Project,
       only_a_post,
       {{"hook event value is not an array, skipping", {{"skill", "s"}, {"event", "PreToolUse"}}}}},
      {"warnings in key order",
       Json{{"Stop", "x"}, {"Alpha", good_group}, {"PostToolUse", good_group}},
       SkillSource::Project,
       only_a_post,
       {{"unknown hook event, skipping", {{"skill", "s"}, {"event", "Alpha"}}},
        {"hook event value is not an array, skipping", {{"skill", "s"}, {"event", "Stop"}}}}},
      {"bad hook objects",
       Json{
           {"PostToolUse",
            Json::array({{{"hooks",
                           Json::array({Json{{"command", "x"}}, Json{{"type", 1}, {"command", "x"}},
                                        Json{{"type", "prompt"}, {"command", "x"}},
                                        Json{{"type", "Command"}, {"command", "x"}},
                                        Json{{"type", "command"}, {"command", 3}},
                                        Json{{"type", "command"}}, hooks_test_command("a")})}}})}},
       SkillSource::Project,
       only_a_post,
       {{"hook missing type field, skipping", {{"skill", "s"}}},
        {"hook missing type field, skipping", {{"skill", "s"}}},
        {"unsupported hook type, skipping", {{"skill", "s"}, {"hook_type", "prompt"}}},
        {"unsupported hook type, skipping", {{"skill", "s"}, {"hook_type", "Command"}}},
        {"command-type hook missing command field, skipping", {{"skill", "s"}}},
        {"command-type hook missing command field, skipping", {{"skill", "s"}}}}},
      {"groups without hooks are skipped silently",
       Json{
           {"PostToolUse", Json::array({Json{{"matcher", "Read"}}, Json{{"hooks", "x"}}, 5,
                                        Json{{"hooks", Json::array({hooks_test_command("a")})}}})}},
       SkillSource::Project,
       only_a_post,
       {}},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture capture;
    EXPECT_EQ(parse_skill_hooks(c.hooks, "s", c.source), c.expected) << c.name;
    EXPECT_EQ(hooks_test_warnings(capture), c.warnings) << c.name;
  }
}

TEST(ParseSkillHooks, ReadsMatchersTimeoutsAndCommandsAsWritten) {
  const Json hooks = Json::parse(R"({
    "PreToolUse": [
      {"matcher": "Edit|Write", "hooks": [
        {"type": "command", "command": "  lint  ", "timeout": 5},
        {"type": "command", "command": "b", "timeout": 2.5}]},
      {"matcher": 7, "hooks": [
        {"type": "command", "command": "c", "timeout": "5"},
        {"type": "command", "command": "d", "timeout": -1}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "e", "timeout": 18446744073709551615}]}]
  })");
  const auto parsed = parse_skill_hooks(hooks, "deploy", SkillSource::User);
  ASSERT_TRUE(parsed.has_value());
  const SkillHooksConfig expected{{{"  lint  ", 5, "Edit|Write"},
                                   {"b", std::nullopt, "Edit|Write"},
                                   {"c", std::nullopt, std::nullopt},
                                   {"d", std::nullopt, std::nullopt}},
                                  {},
                                  {{"e", std::numeric_limits<std::uint64_t>::max(), std::nullopt}}};
  EXPECT_EQ(*parsed, expected);

  const auto defs = to_hook_defs(*parsed, "deploy");
  std::vector<std::string> names;
  for (const auto& d : defs.pre_tool_use) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "skill:deploy:pre_tool_use:0", "skill:deploy:pre_tool_use:1",
                       "skill:deploy:pre_tool_use:2", "skill:deploy:pre_tool_use:3"}));
  EXPECT_EQ(defs.pre_tool_use[0],
            (config::HookDef{"skill:deploy:pre_tool_use:0", {"Edit|Write"}, {}, "  lint  ", 5000}));
  EXPECT_EQ(defs.pre_tool_use[1].timeout_ms, 30000u);
  EXPECT_EQ(defs.pre_tool_use[2],
            (config::HookDef{"skill:deploy:pre_tool_use:2", {}, {}, "c", 30000}));
  EXPECT_TRUE(defs.post_tool_use.empty());
  ASSERT_EQ(defs.stop.size(), 1u);
  EXPECT_EQ(defs.stop[0].name, "skill:deploy:stop:0");
  EXPECT_EQ(defs.stop[0].timeout_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(ToHookDefs, SaturatesTheTimeoutInMilliseconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> seconds;
    std::uint64_t expected_ms;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 30000}, {0, 0}, {kMax / 1000, kMax / 1000 * 1000}, {kMax / 1000 + 1, kMax}};
  for (const auto& c : cases) {
    const SkillHooksConfig hooks{{{"x", c.seconds, std::nullopt}}, {}, {}};
    EXPECT_EQ(to_hook_defs(hooks, "s").pre_tool_use.at(0).timeout_ms, c.expected_ms);
  }
}

}  // namespace
}  // namespace quro::skills
