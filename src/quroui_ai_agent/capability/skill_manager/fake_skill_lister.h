// A skill listing for tests: answers with `answer` (a list or a failure,
// changeable between calls) and counts how often it was asked. Test code
// only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quroui_ai_agent/capability/skill_manager/skill_lister.h"

namespace quroui::ai_agent::testing {

class FakeSkillLister final : public SkillLister {
 public:
  explicit FakeSkillLister(std::vector<SkillDefinition> skills) : answer(std::move(skills)) {}

  base::Task<std::expected<std::vector<SkillDefinition>, std::string>> list_available_skills()
      override {
    ++calls;
    co_return answer;
  }

  std::expected<std::vector<SkillDefinition>, std::string> answer;
  int calls = 0;
};

// The lines every non-empty skills index starts with, up to its first skill.
inline constexpr std::string_view kSkillsIndexHead =
    "## Available Skills\n"
    "To load a skill, include `[LOAD_SKILL: skill-name]` in your response.\n\n";

// A listed skill with a location derived from its name.
inline SkillDefinition listed_skill(std::string name, std::string description) {
  std::string location = "/skills/" + name + "/SKILL.md";
  return {.name = std::move(name),
          .description = std::move(description),
          .location = std::move(location),
          .relative_location = std::nullopt,
          .is_custom = false};
}

}  // namespace quroui::ai_agent::testing
