// Collaborators of the conversation service that other components build:
// the skill resolver, the scheduled-jobs port (ICronService, declared with
// the reply middleware that calls it) and the assistant rule dispatcher.
// The service holds them as shared handles; until a component provides
// one, the handle is empty, and the service behaves as without that
// component (no automatically injected skills, no scheduled-job
// commands, no preset assistant rules).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_conversation/response_middleware.h"
#include "quroui_extension/skill_store.h"

namespace quroui::conversation {

// A skill found in the skill store: its name and the directory it lives in.
using ResolvedAgentSkill = extension::ResolvedAgentSkill;

// The conversation service's door to the skill store. No operation fails
// towards its caller: every problem is logged and turns into an empty
// list, a skipped skill or a count of zero.
class SkillResolver {
 public:
  virtual ~SkillResolver() = default;
  // The names of the built-in skills marked for automatic injection,
  // sorted. Never fails: a listing failure is logged and answers none.
  virtual base::Task<std::vector<std::string>> auto_inject_names() = 0;
  // The skills of `names` that a skill source holds, each with its
  // directory, sorted by name. Empty names are skipped silently; a name
  // with "/", "\\" or ".." and a name no source holds are skipped with a
  // warning; a failure of the store as a whole answers an empty list.
  virtual base::Task<std::vector<ResolvedAgentSkill>> resolve_skills(
      std::vector<std::string> names) = 0;
  // Makes every skill visible in every one of `dirs` (paths relative to
  // `workspace`, created with their parents): an entry "<workspace>/<dir>/
  // <skill name>" leading to the skill's directory, a symbolic link or,
  // where the link cannot be made, a recursive copy. An existing entry is
  // left alone and not counted. Answers the number of entries made; 0 at
  // once when a directory cannot be created. File work runs on the
  // blocking pool.
  virtual base::Task<std::size_t> link_workspace_skills(std::filesystem::path workspace,
                                                        std::vector<std::string> dirs,
                                                        std::vector<ResolvedAgentSkill> skills) = 0;
};

// Reads the rules texts of preset assistants for conversation creation;
// the assistant service implements it.
class AssistantRuleDispatcher {
 public:
  virtual ~AssistantRuleDispatcher() = default;

  // The rules of assistant `assistant_id` in `locale` (absent: the default
  // language), or the display text of the extension error that kept it from
  // being read. An assistant without rules answers the empty text.
  virtual base::Task<std::expected<std::string, std::string>> read_rule(
      std::string assistant_id, std::optional<std::string> locale) = 0;
};

}  // namespace quroui::conversation
