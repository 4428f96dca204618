#include "quroui_team/ports.h"

#include <fmt/format.h>

namespace quroui::team {

std::string_view to_string(AgentTurnStatus status) {
  switch (status) {
    case AgentTurnStatus::Completed:
      return "Completed";
    case AgentTurnStatus::Failed:
      return "Failed";
    case AgentTurnStatus::Skipped:
      return "Skipped";
  }
  return "Completed";
}

std::string AgentTurnExecutionError::to_string() const {
  return kind_ == Kind::Skipped ? fmt::format("agent turn skipped: {}", text_)
                                : fmt::format("agent turn failed: {}", text_);
}

}  // namespace quroui::team
