// The state of the /api/skills routes, built once at start-up and copied
// into every request: the skill directories, the custom external paths and,
// once the assistant service exists, the dispatcher of assistant rules and
// skills (without one, the routes keep those texts as files).
#pragma once

#include <memory>

#include "quroui_extension/assistant_rule_dispatcher.h"
#include "quroui_extension/skill_store.h"
#include "quroui_skill/external_paths.h"

namespace quroui::skill {

struct SkillRouterState {
  extension::SkillPaths skill_paths;
  std::shared_ptr<ExternalPathsManager> external_paths;
  std::shared_ptr<extension::AssistantRuleDispatcher> rule_dispatcher;
};

}  // namespace quroui::skill
