#include "quroui_team/agent_icons.h"

namespace quroui::team {

AgentIcons::AgentIcons(const std::vector<db::models::AgentMetadataRow>& rows) {
  by_id_.reserve(rows.size());
  for (const auto& row : rows) {
    by_id_.try_emplace(row.id, row.icon);
    // The rows come in list order, so the first kept is the one a lookup
    // of the backend's built-in row would answer.
    if (row.agent_source == "builtin" && row.backend) {
      builtin_by_backend_.try_emplace(*row.backend, row.icon);
    }
  }
}

std::optional<std::string> AgentIcons::icon_for(const TeamAgent& agent) const {
  if (agent.custom_agent_id) {
    if (auto it = by_id_.find(*agent.custom_agent_id); it != by_id_.end() && it->second) {
      return it->second;
    }
  }
  if (auto it = builtin_by_backend_.find(agent.backend);
      it != builtin_by_backend_.end() && it->second) {
    return it->second;
  }
  if (agent.backend == "acp") {
    if (auto it = builtin_by_backend_.find(agent.model);
        it != builtin_by_backend_.end() && it->second) {
      return it->second;
    }
  }
  return std::nullopt;
}

}  // namespace quroui::team
