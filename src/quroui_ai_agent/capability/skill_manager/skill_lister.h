// The one thing the agent layer asks of the skills subsystem: the list of
// skills an agent may use. The skills subsystem implements this port over
// its own listing (converting its records and errors), so that this
// component does not depend on it.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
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

  // Of each of `names` the listing holds, the skill listed last under that
  // name, in name order; unknown names are left out. By default the whole
  // listing is read; a lister that keeps an index answers from it.
  virtual base::Task<std::expected<std::vector<SkillDefinition>, std::string>> find_skills(
      std::set<std::string, std::less<>> names) {
    auto listing = co_await list_available_skills();
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    std::map<std::string, SkillDefinition, std::less<>> last;
    for (auto& skill : *listing) {
      if (!names.contains(skill.name)) continue;
      std::string key = skill.name;
      last.insert_or_assign(std::move(key), std::move(skill));
    }
    std::vector<SkillDefinition> found;
    found.reserve(last.size());
    for (auto& [name, skill] : last) found.push_back(std::move(skill));
    co_return found;
  }
};

}  // namespace quroui::ai_agent
