#include "quro_skills/context_modifier.h"

namespace quro::skills::context_modifier {

std::optional<types::ContextModifier> from_skill(const SkillMetadata& skill) {
  if (!skill.model && !skill.effort && skill.allowed_tools.empty()) return std::nullopt;
  types::ContextModifier modifier;
  modifier.allowed_tools = skill.allowed_tools;
  modifier.model = skill.model;
  modifier.effort = skill.effort;
  return modifier;
}

}  // namespace quro::skills::context_modifier
