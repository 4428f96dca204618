#include "quroui_common/enums.h"

namespace quroui::common {

std::string_view to_string(AgentKillReason reason) {
  switch (reason) {
    case AgentKillReason::IdleTimeout:
      return "IdleTimeout";
    case AgentKillReason::AgentErrorRecovery:
      return "AgentErrorRecovery";
    case AgentKillReason::TeamMcpRebuild:
      return "TeamMcpRebuild";
    case AgentKillReason::TeamDeleted:
      return "TeamDeleted";
    case AgentKillReason::ConversationDeleted:
      return "ConversationDeleted";
    case AgentKillReason::UserCancelTimeout:
      return "UserCancelTimeout";
  }
  return "Unknown";
}

}  // namespace quroui::common
