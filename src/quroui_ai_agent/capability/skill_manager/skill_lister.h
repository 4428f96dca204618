// The one thing the agent layer asks of the skills subsystem: the list of
// skills an agent may use. The skills subsystem implements this port over
// its own listing (converting its records and errors), so that this
// component does not depend on it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"

namespace quroui::ai_agent {

// One available skill as the listing describes it. Only `name` and
// `description` ever reach a prompt; the rest is kept so that later users
// of the skill manager's cache need not list again.
struct SkillDefinition {
  std::string name;
  std::string description;
  // Where the skill lies on disk (its directory or its SKILL.md).
  std::string location;
  // The SKILL.md path relative to the built-in skills, when it is one.
  std::optional<std::string> relative_location;
  // Written by the user rather than shipped.
  bool is_custom = false;

  friend bool operator==(const SkillDefinition&, const SkillDefinition&) = default;
};

class SkillLister {
 public:
  virtual ~SkillLister() = default;

  // Every skill an agent can use, in the listing's order (a name may
  // repeat), or the listing's failure as its display text.
  virtual base::Task<std::expected<std::vector<SkillDefinition>, std::string>>
  list_available_skills() = 0;
};

}  // namespace quroui::ai_agent
