// The write gate: whether a database write made on behalf of a turn, a
// warm-up, a chat channel or start-up recovery may happen, given what is
// happening to its conversation right now. Each call site names one fixed
// kind of write; a refused write is simply not made, it is not an error.
//
//   RuntimePersistenceCoordinator gate(service.runtime_state());
//   if (!gate.allows(conversation_id, RuntimeWriteKind::SendFailureTip)) co_return;
//
// What each lifecycle lets through:
//   Active        every kind
//   Cancelling    AssistantTextCreate .. ConversationFinished (1 to 9)
//   Deleting      UserMessage only
//   ShuttingDown  UserMessage .. ConversationFinished (0 to 9)
//
// The answer is a snapshot: a lifecycle change that lands between the
// decision and the write does not stop that write.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "quroui_conversation/runtime_state.h"

namespace quroui::conversation {

// The log target of the gate's refusals.
inline constexpr std::string_view kRuntimePersistenceTarget =
    "quroui_conversation::runtime_persistence";

// The kinds of write the gate judges; the numbers are fixed.
enum class RuntimeWriteKind {
  UserMessage = 0,
  AssistantTextCreate = 1,
  AssistantTextFlush = 2,
  AssistantTextFinalize = 3,
  AssistantThinkingFinalize = 4,
  ToolCallPersist = 5,
  AcpToolCallPersist = 6,
  ToolGroupPersist = 7,
  TerminalFinalize = 8,
  ConversationFinished = 9,
  SendFailureTip = 10,
  SessionKey = 11,
  AcpRecoveryCleanup = 12,
  ResolvedWorkspace = 13,
  StartupRecovery = 14,
};
// The kind's name as logged ("UserMessage", …).
std::string_view debug_name(RuntimeWriteKind kind);

// Allow, or the lifecycle that blocked the write.
struct RuntimeWriteDecision {
  std::optional<ConversationLifecycle> blocked_by;

  bool allowed() const { return !blocked_by.has_value(); }
};

// Whether `lifecycle` lets a write of `kind` through (the table above).
bool lifecycle_allows(ConversationLifecycle lifecycle, RuntimeWriteKind kind);

class RuntimePersistenceCoordinator {
 public:
  explicit RuntimePersistenceCoordinator(std::shared_ptr<ConversationRuntimeStateService> state)
      : state_(std::move(state)) {}

  // One locked read of the conversation's lifecycle and a table lookup; a
  // refusal is logged at DEBUG "runtime persistence write skipped"
  // (conversation_id, write_kind, lifecycle_state). Allocates nothing when
  // the write is allowed.
  RuntimeWriteDecision decide(std::string_view conversation_id, RuntimeWriteKind kind) const;
  bool allows(std::string_view conversation_id, RuntimeWriteKind kind) const {
    return decide(conversation_id, kind).allowed();
  }
  // The runtime state the gate reads.
  const std::shared_ptr<ConversationRuntimeStateService>& state() const { return state_; }

 private:
  std::shared_ptr<ConversationRuntimeStateService> state_;
};

}  // namespace quroui::conversation
