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

// Whether `mode` (trimmed) asks for full access in the UI's words: "yolo"
// or "yoloNoSandbox".
bool requests_full_access(std::string_view mode);

// Whether a mode's id or name says it grants full access: compared without
// case and without anything but letters and digits, it is one of
// "bypasspermissions" (Claude Code), "fullaccess" (Codex) or "yolo"
// (Gemini CLI and others).
bool grants_full_access(std::string_view id_or_name);

}  // namespace quroui::ai_agent
