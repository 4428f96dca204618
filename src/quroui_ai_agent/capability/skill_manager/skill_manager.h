// The skills index that a fresh ACP session's first prompt carries: which
// of the conversation's skills exist (AcpSkillManager) and the prompt text
// that lists them ahead of the user's message.
//
//   auto skills = AcpSkillManager::make(lister);          // once per backend
//   auto entries = co_await skills->discover_by_names({"pdf", "docx"});
//   std::string prompt = prepare_first_message_with_skills_index(message, entries, rules);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rw_lock.h"
#include "base/task.h"
#include "quroui_ai_agent/capability/skill_manager/skill_lister.h"

namespace quroui::ai_agent {

// What the index says of one skill.
struct SkillIndexEntry {
  std::string name;
  std::string description;

  friend bool operator==(const SkillIndexEntry&, const SkillIndexEntry&) = default;
};

// Looks skills up by name in the skill listing and keeps the last lookup's
// definitions. One per backend, shared by every ACP agent; any number of
// lookups may run at once.
class AcpSkillManager {
 public:
  // Without a `lister` (no skill service in this process) every lookup
  // finds nothing.
  explicit AcpSkillManager(std::shared_ptr<SkillLister> lister);
  static std::shared_ptr<AcpSkillManager> make(std::shared_ptr<SkillLister> lister);

  // The entries of those named skills that the listing knows; unknown names
  // are left out silently and repeated names count once. The cache is
  // replaced by exactly these skills (emptied for an empty `names`, without
  // asking the listing). A failing listing is logged as a warning and
  // counts as no skills. Never fails. The order of the entries carries no
  // meaning.
  base::Task<std::vector<SkillIndexEntry>> discover_by_names(std::vector<std::string> names);

  // The definitions the last lookup kept, by name.
  base::Task<std::map<std::string, SkillDefinition>> cached_skills();
  // Whether a lookup has completed.
  base::Task<bool> loaded();

 private:
  const std::shared_ptr<SkillLister> lister_;
  // Lock order: cache_ before loaded_, never the other way round.
  base::AsyncRwLock<std::map<std::string, SkillDefinition>> cache_;
  base::AsyncRwLock<bool> loaded_{false};
};

// The "## Available Skills" block listing `entries` in their order, one
// "- **name**: description" line each, copied without escaping; the empty
// text for no entries. No line feed at the end.
std::string build_skills_index_text(const std::vector<SkillIndexEntry>& entries);

// The first prompt of a fresh session: `rules` (when not empty) and the
// skills index (when not empty) between "[Assistant Rules]" and
// "[/Assistant Rules]", an empty line, then `message`. Present-but-empty
// rules still produce the (empty) wrapper; with no rules and no entries the
// message comes back unchanged.
std::string prepare_first_message_with_skills_index(std::string_view message,
                                                    const std::vector<SkillIndexEntry>& entries,
                                                    const std::optional<std::string>& rules);

}  // namespace quroui::ai_agent
