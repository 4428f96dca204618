#include "quroui_api_types/agent_build_extra.h"

#include <utility>

namespace quroui::api_types {

SlashCommandItem SlashCommandItem::from_advertised(std::string command, std::string description,
                                                   const base::Json& meta) {
  SlashCommandItem item{std::move(command), std::move(description), std::nullopt, std::nullopt,
                        std::nullopt};
  if (!meta.is_object()) return item;
  if (auto it = meta.find("completion_behavior"); it != meta.end() && it->is_string()) {
    item.completion_behavior =
        base::from_wire_name<SlashCommandCompletionBehavior>(it->get_ref<const std::string&>());
  }
  if (auto it = meta.find("empty_turn_tip_code"); it != meta.end() && it->is_string()) {
    item.empty_turn_tip_code = it->get<std::string>();
  }
  if (auto it = meta.find("empty_turn_tip_params"); it != meta.end() && it->is_object()) {
    item.empty_turn_tip_params = *it;
  }
  return item;
}

}  // namespace quroui::api_types
