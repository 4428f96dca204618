// The skill listing: every skill an agent can be given (built-in, cached
// catalog, auto-injected and the user's own), and the automatically
// injected ones. Both first pass the catalog sync gate (catalog_sync.h),
// then read the directories afresh; neither keeps a cache, and neither
// fails: an unreadable directory or skill is left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_extension/skill_store.h"

namespace quroui::skill {

enum class SkillSource { Builtin, Custom, Extension };

struct SkillListItem {
  std::string name;
  std::string description;
  // The skill directory for a custom skill, its SKILL.md otherwise.
  std::string location;
  // The SKILL.md path relative to the built-in skills directory; none for
  // custom skills.
  std::optional<std::string> relative_location;
  bool is_custom = false;
  SkillSource source = SkillSource::Builtin;

  friend bool operator==(const SkillListItem&, const SkillListItem&) = default;
};

// Custom skills first (newest directory first by its own time, then by
// name), then the built-in group by name. A custom skill hides a built-in
// one of the same name; within the built-in group auto-inject beats the
// catalog cache, which beats the plain built-ins. Two custom skills may
// share a name.
base::Task<std::vector<SkillListItem>> list_available_skills(extension::SkillPaths paths);
// The same listing without passing the gate first.
base::Task<std::vector<SkillListItem>> list_available_skills_ungated(extension::SkillPaths paths);

// The skill store's automatically injected skills, after the sync gate.
base::Task<std::vector<extension::BuiltinAutoSkillItem>> list_builtin_auto_skills_synced(
    extension::SkillPaths paths);

// "vantrel/<name>/SKILL.md".
std::string vantrel_relative_skill_location(std::string_view name);

}  // namespace quroui::skill
