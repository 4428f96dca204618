// The rows a deleted conversation leaves behind. A delete removes the
// conversation row and the first batch of its messages and artifacts in one
// short write (IConversationRepository::remove_in_steps), so the
// conversation is gone for every reader when the delete is answered; what
// is left of a long history goes here, a batch per write, one conversation
// after the other, so that the server's other writes (a send, a setting)
// take their turns in between instead of waiting for the whole delete.
// Nothing shows those rows meanwhile. A purge cut short by a stop or a
// crash is taken up again by resume() at the next start.
//
// The purge is the server's own background work, so it lets the other
// writers go first (RowPurgePacing): between two batches it waits until
// the line of writers has been empty for a moment, and a turn of another
// conversation, whose writes come a moment apart, is then over before the
// next batch begins. Its pause has a bound, so that a steady stream of
// writes slows the purge but never stops it.
//
//   auto purge = std::make_shared<RowPurge>(
//       repo, kRowPurgeBatch, RowPurgePacing{.writers = database.pool().write_turn()});
//   purge->enqueue(executor, conversation_id);   // after remove_in_steps
//   ...
//   purge->stop();          // at shutdown: no batch starts any more
//   co_await purge->join();
//
// Log lines go to the target "quroui_conversation::row_purge".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "base/watch.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_db/write_turn.h"

namespace quroui::conversation {

inline constexpr std::string_view kRowPurgeTarget = "quroui_conversation::row_purge";

// Rows per write. A write that lines up behind a batch waits for it: tens
// of milliseconds here, about 100 ms in a table of 800,000 messages (each
// commit rewrites pages of the indexes on random ids and checkpoints them),
// far below the 5 s after which a waiting write gives up.
inline constexpr std::int64_t kRowPurgeBatch = 1000;

// How long the purge waits for the other writers after a batch.
struct RowPurgePacing {
  // The line of the database's writers (db::Pool::write_turn()); without
  // one the batches follow each other at once.
  std::shared_ptr<const db::WriteTurn> writers;
  // The next batch begins once nobody has waited for or held the write
  // turn for this long (or at once when nobody but the purge wrote since
  // its last pause). Longer than the gaps between the writes of one turn
  // of a conversation, which come a few milliseconds apart.
  std::chrono::milliseconds quiet{20};
  // Under writes that never leave the line quiet the pause after a batch
  // ends once it has lasted this many times as long as the batch (but at
  // least `quiet`, at most `longest_pause`), so that the purge keeps about
  // a fifth of the write time: at most some 5 times slower than alone.
  int pause_per_batch = 4;
  // The longest pause after a batch; then the next one begins anyway.
  std::chrono::milliseconds longest_pause{250};
};

class RowPurge : public std::enable_shared_from_this<RowPurge> {
 public:
  explicit RowPurge(std::shared_ptr<db::IConversationRepository> repo,
                    std::int64_t batch = kRowPurgeBatch, RowPurgePacing pacing = {});

  // Queues the rows of the deleted conversation; a worker spawned on
  // `executor` takes them when none runs. After stop() nothing is queued
  // any more: the rows wait for the next start.
  void enqueue(const boost::asio::any_io_executor& executor, std::string conversation_id);

  // Queues every conversation that is gone but still has rows. A failure
  // to list them is logged; they wait for the next start.
  base::Task<void> resume(boost::asio::any_io_executor executor);

  // No batch starts after this; the batch under way ends.
  void stop();
  // Completes once no worker runs.
  base::Task<void> join() const;

 private:
  static base::Task<void> work(std::shared_ptr<RowPurge> self, base::WatchPublisher<bool> ended);
  // Purges one conversation's rows until none is left, a stop, or a
  // failure.
  base::Task<void> purge(std::string conversation_id);
  // Between two batches: waits until the other writers have had their
  // turns (RowPurgePacing), a stop, or the longest pause.
  base::Task<void> give_way();
  bool stopped() const;

  std::shared_ptr<db::IConversationRepository> repo_;
  std::int64_t batch_;
  const RowPurgePacing pacing_;
  // The write turns taken when the last pause ended, and when it ended:
  // the batch since took one turn and lasted until the next pause. Only
  // the one worker touches them.
  std::optional<std::uint64_t> turns_after_pause_;
  std::optional<std::chrono::steady_clock::time_point> paused_until_;
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  bool running_ = false;
  bool stopped_ = false;
  std::optional<base::Watch<bool>> worker_ended_;
};

}  // namespace quroui::conversation
