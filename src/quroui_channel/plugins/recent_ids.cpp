#include "quroui_channel/plugins/recent_ids.h"

namespace quroui::channel::plugins {

bool RecentMessageIds::first_sighting(std::string_view id) {
  if (id.empty()) return true;
  std::lock_guard lock(mu_);
  if (!ids_.emplace(id).second) return false;
  order_.emplace_back(id);
  if (order_.size() > kRemembered) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace quroui::channel::plugins
