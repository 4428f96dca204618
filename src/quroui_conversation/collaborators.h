// Collaborators of the conversation service that other components build:
// the skill resolver, the scheduled-jobs port and the assistant rule
// dispatcher. The service holds them as shared handles; until a component
// provides one, the handle is empty, and the service behaves as without
// that component (no automatically injected skills, no scheduled-job
// commands, no preset assistant rules).
#pragma once

#include <string>
#include <vector>

#include "base/task.h"

namespace quroui::conversation {

// Skill names for conversations.
class SkillResolver {
 public:
  virtual ~SkillResolver() = default;
  // The names of the built-in skills marked for automatic injection,
  // sorted. Never fails: a listing failure is logged and answers none.
  virtual base::Task<std::vector<std::string>> auto_inject_names() = 0;
};

// The scheduled-jobs service as agent replies reach it (create, update,
// list and delete jobs). Its operations are declared with the stream relay
// that calls them.
class ICronService {
 public:
  virtual ~ICronService() = default;
};

// Reads and writes the rules and skills texts of preset assistants for
// conversation creation. Its operations are declared with the assistant
// service that implements them.
class AssistantRuleDispatcher {
 public:
  virtual ~AssistantRuleDispatcher() = default;
};

}  // namespace quroui::conversation
