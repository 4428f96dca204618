// The icons of the agent catalogue, read once for every slot of a team
// response or of a whole team list: one catalogue read where each slot
// would otherwise ask the catalogue up to three times.
//
//   auto rows = co_await catalogue->list_all();
//   AgentIcons icons(*rows);
//   response.icon = icons.icon_for(slot);
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quroui_db/models/agent_metadata.h"
#include "quroui_team/types.h"

namespace quroui::team {

class AgentIcons {
 public:
  // No catalogue: no slot has an icon.
  AgentIcons() = default;
  // `rows` in the catalogue's list order (sort_order, then name).
  explicit AgentIcons(const std::vector<db::models::AgentMetadataRow>& rows);

  // The slot's icon, the first of: the icon of its custom agent's row; the
  // icon of the first built-in row of its backend; for the generic "acp"
  // backend, the icon of the first built-in row whose backend is the slot's
  // model. A row without an icon answers nothing at its step, and a
  // built-in row that comes after the first of its backend is never asked.
  std::optional<std::string> icon_for(const TeamAgent& agent) const;

 private:
  // Row id to the row's icon (absent when it has none).
  std::unordered_map<std::string, std::optional<std::string>> by_id_;
  // Backend to the icon of its first built-in row.
  std::unordered_map<std::string, std::optional<std::string>> builtin_by_backend_;
};

}  // namespace quroui::team
