#include "quroui_ai_agent/manager/acp/mode_normalize.h"

#include "base/utf8.h"

namespace quroui::ai_agent {

std::string normalize_requested_mode(const api_types::AgentMetadata& agent,
                                     std::string_view requested) {
  const std::string_view mode = base::trim_unicode(requested);
  if ((mode == "yolo" || mode == "yoloNoSandbox") && agent.yolo_id) return *agent.yolo_id;
  if (agent.backend == "codex" && (mode == "autoEdit" || mode == "default")) return "auto";
  return std::string(mode);
}

}  // namespace quroui::ai_agent
