#include "quro_agent/skill_tool.h"

#include <fmt/format.h>

#include <string_view>

#include "quro_skills/context_modifier.h"
#include "quro_skills/hooks.h"
#include "quro_skills/shell.h"
#include "quro_tools/input.h"

namespace quro::agent {
namespace {

constexpr std::string_view kSkillToolDescription =
    "Invoke a named skill by name. Use the skill name exactly as listed in the system prompt. "
    "Optionally pass arguments as a single string.";
constexpr std::string_view kSkillParamDescription =
    "The skill name. E.g., \"commit\", \"review-pr\", or \"pdf\"";

std::string_view skill_strip_slashes(std::string_view name) {
  const auto first = name.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view() : name.substr(first);
}

std::string skill_names_joined(const std::vector<skills::SkillMetadata>& skills) {
  std::string out;
  for (const auto& skill : skills) {
    if (!out.empty()) out += ", ";
    out += skill.name;
  }
  return out;
}

}  // namespace

std::string SkillTool::description() const { return std::string(kSkillToolDescription); }

base::Json SkillTool::input_schema() const {
  return tools::tool_schema({{"skill", "string", kSkillParamDescription},
                             {"args", "string", "Optional arguments for the skill"}},
                            {"skill"});
}

const skills::SkillMetadata* SkillTool::find_skill(const base::Json& input) const {
  const std::string* requested = tools::input_text(input, "skill");
  if (requested == nullptr) return nullptr;
  const std::string_view name = skill_strip_slashes(*requested);
  for (const auto& skill : *skills_) {
    if (skill.name == name) return &skill;
  }
  return nullptr;
}

base::Task<types::ToolResult> SkillTool::execute(base::Json input) const {
  const std::string* requested = tools::input_text(input, "skill");
  if (requested == nullptr) {
    co_return types::ToolResult::error(tools::missing_parameter("skill"));
  }
  const skills::SkillMetadata* skill = find_skill(input);
  if (skill == nullptr) {
    co_return types::ToolResult::error(fmt::format("Skill '{}' not found. Available skills: {}",
                                                   *requested, skill_names_joined(*skills_)));
  }

  const auto decision = checker_.check(*skill);
  switch (decision.kind()) {
    case skills::SkillPermissionDecision::Kind::Denied:
      co_return types::ToolResult::error(
          fmt::format("Skill '{}' is denied by configuration.", skill->name));
    case skills::SkillPermissionDecision::Kind::NeedsApproval:
      co_return types::ToolResult::error(fmt::format(
          "Skill '{}' requires user approval before execution. {} Please ask the user to approve "
          "this skill in their configuration.",
          skill->name, decision.warning()));
    case skills::SkillPermissionDecision::Kind::Allowed:
      break;
  }

  std::optional<std::string> arguments;
  if (const std::string* args = tools::input_text(input, "args")) arguments = *args;

  if (skill->fork_context) {
    co_return types::ToolResult::error(fmt::format(
        "Skill '{}' requires fork execution context, but no AgentSpawner is available. Fork "
        "support is enabled via SkillTool::with_spawner().",
        skill->name));
  }

  // The skill list outlives the call, but the expansion takes its own copy.
  auto prepared =
      co_await skills::prepare_inline_content(*skill, cwd_, std::move(arguments), std::nullopt);
  if (!prepared) co_return types::ToolResult::error(prepared.error().message());
  co_return types::ToolResult::ok(std::move(*prepared));
}

std::optional<types::ContextModifier> SkillTool::context_modifier_for(
    const base::Json& input) const {
  const skills::SkillMetadata* skill = find_skill(input);
  if (skill == nullptr || skill->fork_context) return std::nullopt;
  return skills::context_modifier::from_skill(*skill);
}

std::optional<config::HooksConfig> SkillTool::skill_hooks_for(const base::Json& input) const {
  const skills::SkillMetadata* skill = find_skill(input);
  if (skill == nullptr) return std::nullopt;
  auto parsed = skills::parse_skill_hooks(skill->hooks, skill->name, skill->source);
  if (!parsed) return std::nullopt;
  return skills::to_hook_defs(*parsed, skill->name);
}

std::string SkillTool::describe(const base::Json& input) const {
  const std::string* skill = tools::input_text(input, "skill");
  const std::string_view name = skill != nullptr ? std::string_view(*skill) : "?";
  const std::string* args = tools::input_text(input, "args");
  if (args != nullptr && !args->empty()) return fmt::format("Skill {} {}", name, *args);
  return fmt::format("Skill {}", name);
}

}  // namespace quro::agent
