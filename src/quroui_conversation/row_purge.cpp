#include "quroui_conversation/row_purge.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/logging.h"

namespace quroui::conversation {

RowPurge::RowPurge(std::shared_ptr<db::IConversationRepository> repo, std::int64_t batch,
                   RowPurgePacing pacing)
    : repo_(std::move(repo)), batch_(batch), pacing_(std::move(pacing)) {}

void RowPurge::enqueue(const boost::asio::any_io_executor& executor, std::string conversation_id) {
  std::optional<base::WatchPublisher<bool>> start;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    for (const auto& queued : queue_) {
      if (queued == conversation_id) return;
    }
    queue_.push_back(std::move(conversation_id));
    if (running_) return;
    running_ = true;
    auto [publisher, ended] = base::make_watch<bool>();
    worker_ended_ = std::move(ended);
    start.emplace(std::move(publisher));
  }
  // Never inline: the caller (a delete's answer) goes on at once.
  boost::asio::co_spawn(boost::asio::require(executor, boost::asio::execution::blocking.never),
                        work(shared_from_this(), std::move(*start)), boost::asio::detached);
}

base::Task<void> RowPurge::resume(boost::asio::any_io_executor executor) {
  auto listing = repo_->list_removed_with_rows();
  auto left = co_await std::move(listing);
  if (!left) {
    base::log::warn(kRowPurgeTarget, "Could not list the rows deleted conversations left",
                    {{"error", left.error().message()}});
    co_return;
  }
  if (left->empty()) co_return;
  base::log::info(kRowPurgeTarget, "Resuming the removal of deleted conversations' rows",
                  {{"conversations", left->size()}});
  for (auto& id : *left) enqueue(executor, std::move(id));
}

void RowPurge::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  queue_.clear();
}

bool RowPurge::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

base::Task<void> RowPurge::join() const {
  std::optional<base::Watch<bool>> ended;
  {
    std::lock_guard lock(mu_);
    if (running_) ended = worker_ended_;
  }
  if (ended) co_await ended->wait();
}

base::Task<void> RowPurge::work(std::shared_ptr<RowPurge> self, base::WatchPublisher<bool> ended) {
  for (;;) {
    std::string id;
    {
      std::lock_guard lock(self->mu_);
      if (self->stopped_ || self->queue_.empty()) {
        self->running_ = false;
        break;
      }
      id = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    co_await self->purge(std::move(id));
  }
  ended.publish(true);
}

base::Task<void> RowPurge::purge(std::string conversation_id) {
  base::log::info(kRowPurgeTarget, "Removing the rows of a deleted conversation",
                  {{"conversation_id", conversation_id}});
  std::int64_t removed = 0;
  for (;;) {
    if (stopped()) {
      base::log::info(kRowPurgeTarget,
                      "Removal of a deleted conversation's rows stopped; the next start goes on",
                      {{"conversation_id", conversation_id}, {"rows", removed}});
      co_return;
    }
    auto step = repo_->purge_removed_rows(conversation_id, batch_);
    auto done = co_await std::move(step);
    if (!done) {
      // The rows stay unseen; the next start takes them up again.
      base::log::warn(kRowPurgeTarget,
                      "Removal of a deleted conversation's rows failed; the next start goes on",
                      {{"conversation_id", conversation_id},
                       {"rows", removed},
                       {"error", done.error().message()}});
      co_return;
    }
    if (*done == 0) break;
    removed += *done;
    co_await give_way();
  }
  base::log::info(kRowPurgeTarget, "Rows of a deleted conversation removed",
                  {{"conversation_id", conversation_id}, {"rows", removed}});
}

base::Task<void> RowPurge::give_way() {
  if (!pacing_.writers) co_return;
  using Clock = db::WriteTurn::Clock;
  const Clock::time_point since = Clock::now();
  const Clock::duration pause =
      paused_until_ ? std::min<Clock::duration>(
                          pacing_.longest_pause,
                          std::max<Clock::duration>(
                              pacing_.quiet, pacing_.pause_per_batch * (since - *paused_until_)))
                    : Clock::duration(pacing_.longest_pause);
  const Clock::time_point latest = since + pause;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const db::WriteTurn::Traffic line = pacing_.writers->traffic();
    const Clock::time_point now = Clock::now();
    const bool busy = line.held || line.waiting > 0;
    // Nobody but this purge's last batch has written since the last pause.
    const bool alone = turns_after_pause_ && line.turns <= *turns_after_pause_ + 1;
    if (!busy && (alone || now - line.last_release >= pacing_.quiet)) break;
    if (now >= latest || stopped()) break;
    // A writer that holds or waits for the turn now lets go no sooner
    // than now: the line is quiet `quiet` after that at the earliest.
    timer.expires_at(std::min(latest, (busy ? now : line.last_release) + pacing_.quiet));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) break;
  }
  turns_after_pause_ = pacing_.writers->traffic().turns;
  paused_until_ = Clock::now();
}

}  // namespace quroui::conversation
