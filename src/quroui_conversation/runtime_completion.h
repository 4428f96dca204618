// The closing step of a turn: the conversation row is marked "finished" and
// every UI client is told through "turn.completed" that a new message may be
// sent. Built on the spot from handles the caller already holds, used once
// and dropped:
//
//   RuntimeCompletionPublisher publisher{repo, bus,
//                                        RuntimePersistenceCoordinator(state)};
//   co_await publisher.publish(conversation_id, turn_id, summary);
//
// The row is written before the event, so a client that reloads on the event
// sees the finished status. publish keeps no record of completed turns:
// calling it twice writes and announces twice.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/task.h"
#include "quroui_api_types/conversation.h"
#include "quroui_conversation/runtime_persistence.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::conversation {

// The log target of the completion lines.
inline constexpr std::string_view kRuntimeCompletionTarget =
    "quroui_conversation::runtime_completion";

// The event that ends a turn for the UI.
inline constexpr std::string_view kTurnCompletedEvent = "turn.completed";

// The "turn.completed" data: conversation_id, session_id (the conversation
// id again), turn_id, status "finished", canSendMessage true and runtime
// (the summary's object, or null without one).
base::Json turn_completed_payload(
    std::string_view conversation_id, std::string_view turn_id,
    const std::optional<api_types::ConversationRuntimeSummary>& runtime);

struct RuntimeCompletionPublisher {
  std::shared_ptr<db::IConversationRepository> conversation_repo;
  std::shared_ptr<realtime::EventBroadcaster> event_broadcaster;
  RuntimePersistenceCoordinator persistence;

  // Asks the write gate once (ConversationFinished), checks that the
  // conversation row exists, sets its status "finished" and updated_at, then
  // broadcasts "turn.completed". Stops at the first step that fails and
  // logs why; nothing reaches the caller, and no event follows a failed or
  // skipped write. A deletion or shutdown that begins after the gate was
  // asked does not stop the write or the event.
  base::Task<void> publish(std::string conversation_id, std::string turn_id,
                           std::optional<api_types::ConversationRuntimeSummary> runtime) const;
};

}  // namespace quroui::conversation
