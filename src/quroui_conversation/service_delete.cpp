// Deleting and resetting conversations. A delete's first write takes the
// conversation away for every reader; the delete hooks (stop the agent,
// delete the scheduled jobs) run only once it is gone, so a conversation
// that could not be deleted keeps its agent and its jobs. A reset empties
// the history for every reader in one short write and leaves the rows to
// the same background purge, so a long history holds no other write up.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/logging.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/transaction.h"

namespace quroui::conversation {

base::Task<ConversationResult<void>> ConversationService::remove(std::string id,
                                                                 std::string user_id) const {
  auto row = co_await owned_row(id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  std::optional<common::ConversationSource> source;
  if (row->source) source = base::from_wire_name<common::ConversationSource>(*row->source);

  // While the mark stands no turn can be claimed and a running turn writes
  // nothing more.
  const bool turn_active = runtime_state_->mark_deleting(id);
  auto removing = conversation_repo_->remove_in_steps(id, kRowPurgeBatch);
  auto removed = co_await std::move(removing);
  if (!removed) {
    runtime_state_->clear_deleting(id);
    co_return std::unexpected(ConversationError::from_db(removed.error()));
  }
  if (*removed) row_purge_->enqueue(co_await boost::asio::this_coro::executor, id);

  for (const auto& hook : delete_hooks()) co_await hook->on_conversation_deleted(id);
  options_memory_->erase(id);
  // A running turn keeps the mark until its claim is released, so that its
  // completion is not announced for a conversation that no longer exists.
  if (!turn_active) runtime_state_->clear_deleting(id);
  base::log::info(kServiceTarget, "Conversation deleted",
                  {{"conversation_id", id}, {"user_id", user_id}});
  broadcast_list_changed(id, "deleted", source);
  co_return ConversationResult<void>{};
}

base::Task<ConversationResult<void>> ConversationService::remove_unless_team_owned(
    std::string id, std::string user_id) const {
  auto row = co_await owned_row(id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (auto team_id = team_id_from_extra(row->extra)) {
    base::log::info(kServiceTarget, "Delete rejected for team-owned conversation",
                    {{"user_id", user_id},
                     {"conversation_id", id},
                     {"team_id", *team_id},
                     {"outcome", "rejected"},
                     {"error_code", "CONFLICT"}});
    co_return std::unexpected(ConversationError::busy(
        fmt::format("conversation {} belongs to team {}; remove the agent from the team instead",
                    id, *team_id)));
  }
  co_return co_await remove(std::move(id), std::move(user_id));
}

base::Task<ConversationResult<void>> ConversationService::reset(std::string id,
                                                                std::string user_id) const {
  auto step = [&](db::ConversationTx& tx) -> ConversationResult<bool> {
    auto row = tx.get(id);
    if (!row) return std::unexpected(ConversationError::from_db(row.error()));
    if (!*row || (*row)->user_id != user_id) {
      return std::unexpected(ConversationError::not_found(id));
    }
    auto cleared = tx.clear_history(id, kRowPurgeBatch);
    if (!cleared) return std::unexpected(ConversationError::from_db(cleared.error()));
    db::ConversationRowUpdate change;
    change.status = std::string(base::wire_name(common::ConversationStatus::Pending));
    change.updated_at = common::now_ms();
    if (auto written = tx.update(id, change); !written) {
      return std::unexpected(ConversationError::from_db(written.error()));
    }
    return *cleared;
  };
  auto done = co_await detail::in_transaction<bool>(*conversation_repo_, step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (*done) row_purge_->enqueue(co_await boost::asio::this_coro::executor, id);
  base::log::info(kServiceTarget, "Conversation reset",
                  {{"conversation_id", id}, {"user_id", user_id}});
  co_return ConversationResult<void>{};
}

}  // namespace quroui::conversation
