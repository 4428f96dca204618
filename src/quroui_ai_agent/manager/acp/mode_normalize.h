// The mode id actually sent to an agent for a mode the user asked for: the
// UI speaks of "yolo" and of Codex's "autoEdit"/"default", each agent has
// its own id for them.
#pragma once

#include <string>
#include <string_view>

#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent {

// `requested` without surrounding Unicode white space, then: "yolo" and
// "yoloNoSandbox" become the agent's `yolo_id` when it has one (even an
// empty one); for the backend "codex", "autoEdit" and "default" become
// "auto"; anything else stays (possibly empty). Exact, case-sensitive.
std::string normalize_requested_mode(const api_types::AgentMetadata& agent,
                                     std::string_view requested);

}  // namespace quroui::ai_agent
