#include "quroui_ai_agent/protocol/cli_detect.h"

#include "base/utf8.h"
#include "quroui_ai_agent/protocol/agent_command_line.h"
#include "quroui_runtime/resolver.h"

namespace quroui::ai_agent {

std::optional<std::string> probe_command(const api_types::AgentMetadata& agent) {
  if (!agent.command) return std::nullopt;
  auto line = agent_command_line(*agent.command);
  if (!line) return std::nullopt;
  auto found = runtime::resolve_command_path(line->program);
  if (!found) return std::nullopt;
  return base::utf8_lossy(found->native());
}

}  // namespace quroui::ai_agent
