// The ids of the messages a plugin handed on lately, so that a message the
// platform delivers again (DingTalk sends a callback anew when it thinks
// the acknowledgement did not reach it; a long poll may answer a message
// twice) reaches the agent once. The newest kRemembered are kept: a repeat
// comes soon after the first delivery, not a thousand messages later.
// Safe to use from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quroui::channel::plugins {

class RecentMessageIds {
 public:
  static constexpr std::size_t kRemembered = 1024;

  // True the first time `id` is offered, and then remembers it. An empty
  // id tells nothing, so it is always new.
  bool first_sighting(std::string_view id);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace quroui::channel::plugins
