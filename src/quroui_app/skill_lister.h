// The agent layer's skill port (quroui_ai_agent/.../skill_lister.h) over the
// skills subsystem: the listing for whoever wants it all, and lookups by
// name from the skill index (quroui_skill/skill_index.h), which reads the
// skill directories only when something in them changed.
#pragma once

#include <memory>

#include "quroui_ai_agent/capability/skill_manager/skill_lister.h"
#include "quroui_extension/skill_store.h"

namespace quroui::app {

// One per process: the index it keeps is what spares later lookups.
std::shared_ptr<ai_agent::SkillLister> make_listing_skill_lister(extension::SkillPaths paths);

}  // namespace quroui::app
