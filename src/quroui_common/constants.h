// Tests that decide whether an agent backend may take part in a team.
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

}  // namespace quroui::common
