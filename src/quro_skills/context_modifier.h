// What running a skill inline changes in the engine: the tools it allows,
// and the model and reasoning effort it asks for.
#pragma once

#include <optional>

#include "quro_skills/types.h"
#include "quro_types/types.h"

namespace quro::skills::context_modifier {

// Nothing when the skill names no model, no effort and no allowed tool;
// otherwise a modifier with copies of the three (plan mode never set).
std::optional<types::ContextModifier> from_skill(const SkillMetadata& skill);

}  // namespace quro::skills::context_modifier
