#include "quroui_channel/plugins/shown_messages.h"

#include <algorithm>

namespace quroui::channel::plugins {

bool ShownMessages::shows(std::string_view message, std::string_view content) const {
  std::lock_guard lock(mu_);
  const auto found = std::find_if(shown_.begin(), shown_.end(),
                                  [&](const auto& entry) { return entry.first == message; });
  return found != shown_.end() && found->second == content;
}

void ShownMessages::remember(std::string message, std::string content) {
  std::lock_guard lock(mu_);
  std::erase_if(shown_, [&](const auto& entry) { return entry.first == message; });
  shown_.emplace_back(std::move(message), std::move(content));
  if (shown_.size() > kRemembered) shown_.pop_front();
}

}  // namespace quroui::channel::plugins
