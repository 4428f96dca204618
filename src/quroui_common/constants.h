// Tests that decide whether an agent backend may take part in a team, and
// the mode in which it runs unattended.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace quroui::common {

// True for the backends that always can ("codex", "codebuddy", "claude",
// "gemini"; exact, case-sensitive match of the whole name) without looking
// at `capabilities`; for any other backend, has_mcp_capability(capabilities).
bool is_team_capable(std::string_view backend, const std::optional<base::Json>& capabilities);

// True when `capabilities` is present and is a JSON object holding the key
// "mcp_capabilities", "mcpCapabilities" or "mcp", whatever its value (null
// and false count). False when absent, for an object without those keys and
// for any value that is not an object.
bool has_mcp_capability(const std::optional<base::Json>& capabilities);

// The session mode in which an agent of `backend` runs unattended (a team
// slot, a scheduled job): "bypassPermissions" (claude, codebuddy),
// "full-access" (codex), "default" (hermes), "agent" (cursor), "build"
// (opencode), "yolo" for the rest.
std::string_view full_auto_session_mode(std::string_view backend);

}  // namespace quroui::common
