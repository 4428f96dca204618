// The engine's plan-mode state.
#pragma once

#include <string>
#include <vector>

namespace quro::agent {

struct PlanState {
  // The engine's allowed tools as they were when plan mode was entered;
  // restored when it is left.
  std::vector<std::string> saved_allowed_tools;
  // While on, requests offer only read-only tools and carry the plan-mode
  // instructions.
  bool active = false;
};

}  // namespace quro::agent
