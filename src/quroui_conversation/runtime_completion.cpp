#include "quroui_conversation/runtime_completion.h"

#include <utility>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/record.h"
#include "quroui_common/enums.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/service.h"

namespace quroui::conversation {

namespace {

constexpr std::string_view kFinished = "finished";

}  // namespace

base::Json turn_completed_payload(
    std::string_view conversation_id, std::string_view turn_id,
    const std::optional<api_types::ConversationRuntimeSummary>& runtime) {
  base::Json payload = base::Json::object();
  payload["canSendMessage"] = true;
  payload["conversation_id"] = std::string(conversation_id);
  payload["runtime"] = runtime ? base::to_value(*runtime) : base::Json();
  payload["session_id"] = std::string(conversation_id);
  payload["status"] = std::string(kFinished);
  payload["turn_id"] = std::string(turn_id);
  return payload;
}

namespace {

// RuntimeCompletionPublisher::publish, on the thread it is called on.
base::Task<void> publish_here(RuntimeCompletionPublisher publisher, std::string conversation_id,
                              std::string turn_id,
                              std::optional<api_types::ConversationRuntimeSummary> runtime) {
  const auto& [conversation_repo, event_broadcaster, persistence] = publisher;
  if (!persistence.allows(conversation_id, RuntimeWriteKind::ConversationFinished)) {
    base::log::debug(kRuntimeCompletionTarget,
                     "turn completion skipped by runtime persistence policy",
                     {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return;
  }

  auto lookup = conversation_repo->get(conversation_id);
  auto row = co_await std::move(lookup);
  if (!row) {
    base::log::error(kRuntimeCompletionTarget,
                     "turn completion skipped because conversation row lookup failed",
                     {{"conversation_id", conversation_id},
                      {"turn_id", turn_id},
                      {"error", row.error().message()}});
    co_return;
  }
  if (!*row) {
    base::log::debug(kRuntimeCompletionTarget,
                     "turn completion skipped because conversation row is missing",
                     {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return;
  }

  // A turn is announced twice (at the end of its answer, and once its
  // claim is given back): a row the first announcement left finished is
  // not written again.
  if ((*row)->status != kFinished) {
    db::ConversationRowUpdate finished;
    finished.status = std::string(kFinished);
    finished.updated_at = common::now_ms();
    auto update = conversation_repo->update(conversation_id, std::move(finished));
    auto written = co_await std::move(update);
    if (!written) {
      base::log::error(kRuntimeCompletionTarget, "Failed to update conversation status",
                       {{"conversation_id", conversation_id},
                        {"turn_id", turn_id},
                        {"error", written.error().message()}});
      co_return;
    }
  }

  // The event says a message may be sent: one sent at once must not find
  // the turn's claim, which it still holds while it winds down, in its way.
  if (persistence.state()) persistence.state()->mark_completion_announced(conversation_id, turn_id);
  event_broadcaster->broadcast(api_types::WsMessage::make(
      kTurnCompletedEvent, turn_completed_payload(conversation_id, turn_id, runtime)));
  base::log::debug(
      kRuntimeCompletionTarget, "Turn completed",
      {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"status", kFinished}});
}

}  // namespace

base::Task<void> RuntimeCompletionPublisher::publish(
    std::string conversation_id, std::string turn_id,
    std::optional<api_types::ConversationRuntimeSummary> runtime) const {
  // The row's read and the status write wait one after the other: they run
  // together on the blocking pool, handed there and back once.
  auto publishing = base::run_on_blocking_pool(
      publish_here(*this, std::move(conversation_id), std::move(turn_id), std::move(runtime)));
  co_await std::move(publishing);
}

base::Task<void> ConversationService::complete_released_turn(std::string conversation_id,
                                                             std::string turn_id,
                                                             bool was_deleting) const {
  if (was_deleting) {
    base::log::debug(kServiceTarget,
                     "Skipping turn completion because conversation was deleting at claim release",
                     {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return;
  }
  // The claim is already released, so the summary shows no claimed turn
  // unless a new one was claimed in between.
  auto summarize = runtime_summary_for(conversation_id);
  auto summary = co_await std::move(summarize);
  RuntimeCompletionPublisher publisher{conversation_repo_, broadcaster_,
                                       RuntimePersistenceCoordinator(runtime_state_)};
  auto publish =
      publisher.publish(std::move(conversation_id), std::move(turn_id), std::move(summary));
  co_await std::move(publish);
}

}  // namespace quroui::conversation
