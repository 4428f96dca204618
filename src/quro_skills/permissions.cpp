#include "quro_skills/permissions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace quro::skills {

namespace {

std::vector<PermissionRule> permission_rules_parse(const std::vector<std::string>& texts) {
  std::vector<PermissionRule> rules;
  rules.reserve(texts.size());
  for (const auto& text : texts) rules.push_back(PermissionRule::parse(text));
  return rules;
}

bool permission_rules_match(const std::vector<PermissionRule>& rules, std::string_view name) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const PermissionRule& rule) { return rule.matches(name); });
}

}  // namespace

PermissionRule PermissionRule::parse(std::string_view text) {
  if (text.ends_with('*')) return {std::string(text.substr(0, text.size() - 1)), true};
  return {std::string(text), false};
}

bool PermissionRule::matches(std::string_view skill_name) const {
  return prefix ? skill_name.starts_with(name) : skill_name == name;
}

SkillPermissionChecker::SkillPermissionChecker(std::vector<std::string> deny,
                                               std::vector<std::string> allow, bool auto_approve)
    : deny_(permission_rules_parse(deny)),
      allow_(permission_rules_parse(allow)),
      auto_approve_(auto_approve) {}

SkillPermissionDecision SkillPermissionChecker::check(const SkillMetadata& skill) const {
  if (permission_rules_match(deny_, skill.name)) return SkillPermissionDecision::denied();
  if (permission_rules_match(allow_, skill.name)) return SkillPermissionDecision::allowed();
  if (!skill.hooks) {
    if (!skill.allowed_tools.empty() && !auto_approve_) {
      return SkillPermissionDecision::needs_approval(
          fmt::format("Skill '{}' declares allowed-tools ({}) which grant elevated tool access.",
                      skill.name, fmt::join(skill.allowed_tools, ", ")));
    }
    return SkillPermissionDecision::allowed();
  }
  if (auto_approve_) return SkillPermissionDecision::allowed();
  if (!skill.allowed_tools.empty()) {
    return SkillPermissionDecision::needs_approval(
        fmt::format("Skill '{}' declares hooks and allowed-tools which grant elevated privileges.",
                    skill.name));
  }
  return SkillPermissionDecision::needs_approval(
      fmt::format("Skill '{}' declares hooks which may run arbitrary shell commands.", skill.name));
}

}  // namespace quro::skills
