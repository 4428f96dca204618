#include "quroui_conversation/runtime_persistence.h"

#include "base/logging.h"

namespace quroui::conversation {

std::string_view debug_name(RuntimeWriteKind kind) {
  switch (kind) {
    case RuntimeWriteKind::UserMessage:
      return "UserMessage";
    case RuntimeWriteKind::AssistantTextCreate:
      return "AssistantTextCreate";
    case RuntimeWriteKind::AssistantTextFlush:
      return "AssistantTextFlush";
    case RuntimeWriteKind::AssistantTextFinalize:
      return "AssistantTextFinalize";
    case RuntimeWriteKind::AssistantThinkingFinalize:
      return "AssistantThinkingFinalize";
    case RuntimeWriteKind::ToolCallPersist:
      return "ToolCallPersist";
    case RuntimeWriteKind::AcpToolCallPersist:
      return "AcpToolCallPersist";
    case RuntimeWriteKind::ToolGroupPersist:
      return "ToolGroupPersist";
    case RuntimeWriteKind::TerminalFinalize:
      return "TerminalFinalize";
    case RuntimeWriteKind::ConversationFinished:
      return "ConversationFinished";
    case RuntimeWriteKind::SendFailureTip:
      return "SendFailureTip";
    case RuntimeWriteKind::SessionKey:
      return "SessionKey";
    case RuntimeWriteKind::AcpRecoveryCleanup:
      return "AcpRecoveryCleanup";
    case RuntimeWriteKind::ResolvedWorkspace:
      return "ResolvedWorkspace";
    case RuntimeWriteKind::StartupRecovery:
      return "StartupRecovery";
  }
  return "UserMessage";
}

bool lifecycle_allows(ConversationLifecycle lifecycle, RuntimeWriteKind kind) {
  const int n = static_cast<int>(kind);
  switch (lifecycle) {
    case ConversationLifecycle::Active:
      return true;
    case ConversationLifecycle::Cancelling:
      return n >= static_cast<int>(RuntimeWriteKind::AssistantTextCreate) &&
             n <= static_cast<int>(RuntimeWriteKind::ConversationFinished);
    // A stop keeps what the agent has already produced, as a cancel does:
    // the user saw it stream, and it must be there after the restart.
    case ConversationLifecycle::ShuttingDown:
      return n <= static_cast<int>(RuntimeWriteKind::ConversationFinished);
    case ConversationLifecycle::Deleting:
      return kind == RuntimeWriteKind::UserMessage;
  }
  return false;
}

RuntimeWriteDecision RuntimePersistenceCoordinator::decide(std::string_view conversation_id,
                                                           RuntimeWriteKind kind) const {
  const ConversationLifecycle lifecycle = state_->lifecycle_for(conversation_id);
  if (lifecycle_allows(lifecycle, kind)) return {};
  base::log::debug(kRuntimePersistenceTarget, "runtime persistence write skipped",
                   {{"conversation_id", conversation_id},
                    {"write_kind", debug_name(kind)},
                    {"lifecycle_state", debug_name(lifecycle)}});
  return {lifecycle};
}

}  // namespace quroui::conversation
