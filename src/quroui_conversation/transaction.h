// One write transaction of the conversation tables around a step that
// reports a ConversationError.
#pragma once

#include <functional>
#include <optional>

#include "base/task.h"
#include "quroui_conversation/error.h"
#include "quroui_db/repository/conversation_repository.h"

namespace quroui::conversation::detail {

// Runs `step(tx)` inside one write transaction of `repo`: its value commits,
// its error rolls everything back and is returned; a failure to begin or
// commit comes back by the database-error rule.
template <class T, class Step>
base::Task<ConversationResult<T>> in_transaction(db::IConversationRepository& repo, Step step) {
  std::optional<ConversationResult<T>> outcome;
  // Named before the co_await: GCC 12 destroys an owning temporary inside
  // one twice.
  std::function<bool(db::ConversationTx&)> body = [&](db::ConversationTx& tx) {
    outcome.emplace(step(tx));
    return outcome->has_value();
  };
  auto done = co_await repo.write_transaction(std::move(body));
  if (!done) co_return std::unexpected(ConversationError::from_db(done.error()));
  co_return std::move(*outcome);
}

}  // namespace quroui::conversation::detail
