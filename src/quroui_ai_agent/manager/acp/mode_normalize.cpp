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

bool requests_full_access(std::string_view mode) {
  const std::string_view trimmed = base::trim_unicode(mode);
  return trimmed == "yolo" || trimmed == "yoloNoSandbox";
}

bool grants_full_access(std::string_view id_or_name) {
  std::string key;
  for (char c : id_or_name) {
    if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
  }
  return key == "bypasspermissions" || key == "fullaccess" || key == "yolo";
}

}  // namespace quroui::ai_agent
