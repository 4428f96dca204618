#include "quroui_common/constants.h"

#include <array>

namespace quroui::common {
namespace {

constexpr std::array<std::string_view, 4> kTeamCapableBackends = {"codex", "codebuddy", "claude",
                                                                  "gemini"};
constexpr std::array<std::string_view, 3> kMcpCapabilityKeys = {"mcp_capabilities",
                                                                "mcpCapabilities", "mcp"};

}  // namespace

bool is_team_capable(std::string_view backend, const std::optional<base::Json>& capabilities) {
  for (std::string_view name : kTeamCapableBackends) {
    if (backend == name) return true;
  }
  return has_mcp_capability(capabilities);
}

bool has_mcp_capability(const std::optional<base::Json>& capabilities) {
  if (!capabilities || !capabilities->is_object()) return false;
  for (std::string_view key : kMcpCapabilityKeys) {
    if (capabilities->contains(key)) return true;
  }
  return false;
}

std::string_view full_auto_session_mode(std::string_view backend) {
  if (backend == "claude" || backend == "codebuddy") return "bypassPermissions";
  if (backend == "codex") return "full-access";
  if (backend == "hermes") return "default";
  if (backend == "cursor") return "agent";
  if (backend == "opencode") return "build";
  return "yolo";
}

}  // namespace quroui::common
