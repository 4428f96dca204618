// Deleting a conversation of any size in writes of bounded length.
//
// remove() is one DELETE whose foreign keys take every message and artifact
// with it, all inside one write: a conversation of 800,000 messages holds
// the database for many seconds, and every other write waits its turn
// behind it until it gives up with "database is locked". Here the
// conversation row goes first, in a short transaction on a connection that
// does not enforce foreign keys (so that nothing cascades), and the rows it
// leaves behind go a batch per write. Every reader of messages and
// artifacts asks for those of a conversation that exists (the routes check
// the owner first; the search and the start-up recovery join
// `conversations`), so from the first commit on the conversation is gone
// for all of them, and a batch that a crash cut short leaves only rows that
// nothing shows, which list_removed_with_rows finds again.
//
// A reset takes the same way for a conversation that stays: clear_history
// notes in `conversation_resets` the largest row numbers of the two tables,
// which hides every row the conversation had (conversation_sql.h,
// QUROUI_KEPT_MESSAGE), and zeroes its listed count and anchors, all in one
// short write; purge_removed_rows then removes the cleared rows a batch per
// write and drops the note with the last of them.
#include <optional>
#include <utility>

#include "quroui_db/repository/acp_session_sql.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_db/repository/conversation_sql.h"
#include "quroui_db/repository/query_support.h"

namespace quroui::db {

using repository_detail::lift;

namespace {

// The statements of the batches name the conversation twice (?1) and the
// batch size once (?2); a row is deleted only once its conversation is
// gone.
constexpr std::string_view kDeleteMessages =
    "DELETE FROM messages WHERE rowid IN "
    "(SELECT rowid FROM messages WHERE conversation_id = ?1 LIMIT ?2) "
    "AND NOT EXISTS (SELECT 1 FROM conversations WHERE id = ?1)";
constexpr std::string_view kDeleteArtifacts =
    "DELETE FROM conversation_artifacts WHERE rowid IN "
    "(SELECT rowid FROM conversation_artifacts WHERE conversation_id = ?1 LIMIT ?2) "
    "AND NOT EXISTS (SELECT 1 FROM conversations WHERE id = ?1)";
constexpr std::string_view kRowsLeft =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE conversation_id = ?1) OR "
    "EXISTS (SELECT 1 FROM conversation_artifacts WHERE conversation_id = ?1)";

// Each distinct conversation id of a table is found by one index probe
// past the previous one (a skip scan of the conversation index), so the
// list costs a probe per conversation, not a read of every row.
constexpr std::string_view kRemovedWithRows =
    "WITH RECURSIVE "
    "m(id) AS (SELECT (SELECT MIN(conversation_id) FROM messages) UNION ALL "
    "  SELECT (SELECT MIN(conversation_id) FROM messages WHERE conversation_id > m.id) "
    "  FROM m WHERE m.id IS NOT NULL), "
    "a(id) AS (SELECT (SELECT MIN(conversation_id) FROM conversation_artifacts) UNION ALL "
    "  SELECT (SELECT MIN(conversation_id) FROM conversation_artifacts "
    "          WHERE conversation_id > a.id) "
    "  FROM a WHERE a.id IS NOT NULL) "
    "SELECT id FROM (SELECT id FROM m UNION SELECT id FROM a) AS owner "
    "WHERE id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM conversations c WHERE c.id = owner.id) "
    "UNION SELECT conversation_id FROM conversation_resets "
    "ORDER BY 1";

// The cleared rows of a conversation that stays (?1), up to ?3 of them, at
// or below its noted row number (?2). Through the conversation's index,
// whose entries carry the row number: the rows written since the reset,
// the newest, come last in it.
constexpr std::string_view kDeleteClearedMessages =
    "DELETE FROM messages WHERE rowid IN "
    "(SELECT rowid FROM messages INDEXED BY idx_messages_conv_order "
    " WHERE conversation_id = ?1 AND rowid <= ?2 LIMIT ?3)";
constexpr std::string_view kDeleteClearedArtifacts =
    "DELETE FROM conversation_artifacts WHERE rowid IN "
    "(SELECT rowid FROM conversation_artifacts "
    " INDEXED BY idx_conversation_artifacts_conversation_id "
    " WHERE conversation_id = ?1 AND rowid <= ?2 LIMIT ?3)";

struct ResetMark {
  std::int64_t message_rowid = 0;
  std::int64_t artifact_rowid = 0;
};

std::expected<std::optional<ResetMark>, DbError> reset_mark(Connection& c, const std::string& id) {
  auto stmt = c.prepare(
      "SELECT message_rowid, artifact_rowid FROM conversation_resets WHERE conversation_id = ?");
  if (!stmt) return std::unexpected(DbError::Query(std::move(stmt.error())));
  stmt->bind_all(id);
  auto found = stmt->step();
  if (!found) return std::unexpected(DbError::Query(std::move(found.error())));
  if (!*found) return std::optional<ResetMark>();
  const Row row = stmt->row();
  auto messages = row.get<std::int64_t>(0);
  if (!messages) return std::unexpected(DbError::Query(std::move(messages.error())));
  auto artifacts = row.get<std::int64_t>(1);
  if (!artifacts) return std::unexpected(DbError::Query(std::move(artifacts.error())));
  return std::optional<ResetMark>(
      ResetMark{.message_rowid = *messages, .artifact_rowid = *artifacts});
}

// Up to `batch` cleared rows of a conversation that stays, messages first;
// with the last of them the note goes too.
std::expected<std::int64_t, DbError> delete_cleared_batch(Connection& c, const std::string& id,
                                                          const ResetMark& mark,
                                                          std::int64_t batch) {
  auto messages = c.execute(kDeleteClearedMessages, id, mark.message_rowid, batch);
  if (!messages) return std::unexpected(DbError::Query(std::move(messages.error())));
  if (*messages >= batch) return *messages;
  auto artifacts = c.execute(kDeleteClearedArtifacts, id, mark.artifact_rowid, batch - *messages);
  if (!artifacts) return std::unexpected(DbError::Query(std::move(artifacts.error())));
  const std::int64_t removed = *messages + *artifacts;
  if (removed >= batch) return removed;
  auto note = c.execute("DELETE FROM conversation_resets WHERE conversation_id = ?", id);
  if (!note) return std::unexpected(DbError::Query(std::move(note.error())));
  return removed;
}

// Up to `batch` messages, then up to what is left of `batch` in artifacts,
// of the removed conversation; how many went.
std::expected<std::int64_t, DbError> delete_batch(Connection& c, const std::string& id,
                                                  std::int64_t batch) {
  auto messages = c.execute(kDeleteMessages, id, batch);
  if (!messages) return std::unexpected(DbError::Query(std::move(messages.error())));
  if (*messages >= batch) return *messages;
  auto artifacts = c.execute(kDeleteArtifacts, id, batch - *messages);
  if (!artifacts) return std::unexpected(DbError::Query(std::move(artifacts.error())));
  return *messages + *artifacts;
}

// Runs `f` while `c` enforces no foreign keys and enforces them again
// however `f` ends, so that the connection goes back to the pool as every
// other one is.
template <class F>
auto without_foreign_keys(Connection& c, F&& f) -> decltype(f()) {
  if (auto off = c.enforce_foreign_keys(false); !off) {
    return std::unexpected(DbError::Query(std::move(off.error())));
  }
  struct Restore {
    Connection& c;
    ~Restore() {
      // Outside the transaction again (it committed or rolled back), where
      // the switch cannot fail.
      (void)c.enforce_foreign_keys(true);
    }
  } restore{c};
  return f();
}

}  // namespace

namespace conversation_sql {

std::expected<bool, DbError> clear_history(Connection& c, const std::string& conversation_id,
                                           std::int64_t batch) {
  // The largest row numbers of the tables, not of the conversation's rows:
  // read from the end of each table at once, where the conversation's own
  // largest would be a walk through all its rows. Every row of the
  // conversation lies at or below them, and every later row above them
  // (QUROUI_NEXT_ROWID).
  auto noted = c.execute(
      "INSERT INTO conversation_resets (conversation_id, message_rowid, artifact_rowid) "
      "VALUES (?1, ifnull((SELECT max(rowid) FROM messages), 0), "
      "ifnull((SELECT max(rowid) FROM conversation_artifacts), 0)) "
      "ON CONFLICT (conversation_id) DO UPDATE SET "
      "message_rowid = max(message_rowid, excluded.message_rowid), "
      "artifact_rowid = max(artifact_rowid, excluded.artifact_rowid)",
      conversation_id);
  if (!noted) return std::unexpected(DbError::Query(std::move(noted.error())));
  // The page anchors and the count of what is left: none.
  auto anchors =
      c.execute("DELETE FROM message_page_anchors WHERE conversation_id = ?", conversation_id);
  if (!anchors) return std::unexpected(DbError::Query(std::move(anchors.error())));
  auto count =
      c.execute("UPDATE conversation_message_counts SET listed = 0 WHERE conversation_id = ?",
                conversation_id);
  if (!count) return std::unexpected(DbError::Query(std::move(count.error())));
  // A short history goes whole at once, as a deleted conversation's does.
  auto mark = reset_mark(c, conversation_id);
  if (!mark) return std::unexpected(std::move(mark.error()));
  // Written by the statement above, in this transaction.
  if (!*mark) return std::unexpected(DbError::NotFound("the reset's note is missing"));
  auto first = delete_cleared_batch(c, conversation_id, **mark, batch);
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first < batch) return false;  // the note went with the last row
  auto left = c.fetch_one<bool>(kRowsLeft, conversation_id);
  if (!left) return std::unexpected(DbError::Query(std::move(left.error())));
  if (*left) return true;
  auto note =
      c.execute("DELETE FROM conversation_resets WHERE conversation_id = ?", conversation_id);
  if (!note) return std::unexpected(DbError::Query(std::move(note.error())));
  return false;
}

}  // namespace conversation_sql

auto SqliteConversationRepository::remove_in_steps(std::string id, std::int64_t batch)
    -> Result<bool> {
  auto first_step = [&](Connection& c) -> std::expected<bool, DbError> {
    if (auto gone = conversation_sql::remove(c, id); !gone) {
      return std::unexpected(std::move(gone.error()));
    }
    if (auto gone = acp_session_sql::remove(c, id); !gone) {
      return std::unexpected(std::move(gone.error()));
    }
    // What the foreign keys would have done, for the small tables.
    auto snapshot =
        c.execute("DELETE FROM conversation_assistant_snapshots WHERE conversation_id = ?", id);
    if (!snapshot) return std::unexpected(DbError::Query(std::move(snapshot.error())));
    auto sessions = c.execute(
        "UPDATE assistant_sessions SET conversation_id = NULL WHERE conversation_id = ?", id);
    if (!sessions) return std::unexpected(DbError::Query(std::move(sessions.error())));
    auto messages = c.execute(kDeleteMessages, id, batch);
    if (!messages) return std::unexpected(DbError::Query(std::move(messages.error())));
    auto artifacts = c.execute(kDeleteArtifacts, id, batch);
    if (!artifacts) return std::unexpected(DbError::Query(std::move(artifacts.error())));
    auto left = c.fetch_one<bool>(kRowsLeft, id);
    if (!left) return std::unexpected(DbError::Query(std::move(left.error())));
    return *left;
  };
  co_return co_await db_.run([&](Connection& c) {
    return without_foreign_keys(c, [&] { return c.write_transaction(first_step); });
  });
}

auto SqliteConversationRepository::purge_removed_rows(std::string conversation_id,
                                                      std::int64_t batch) -> Result<std::int64_t> {
  // One transaction per batch, so that the statements of a batch hold the
  // write turn once.
  co_return co_await db_.write_transaction(
      [&](Connection& c) -> std::expected<std::int64_t, DbError> {
        auto mark = reset_mark(c, conversation_id);
        if (!mark) return std::unexpected(std::move(mark.error()));
        if (*mark) return delete_cleared_batch(c, conversation_id, **mark, batch);
        return delete_batch(c, conversation_id, batch);
      });
}

auto SqliteConversationRepository::list_removed_with_rows() -> Result<std::vector<std::string>> {
  co_return co_await db_.run(
      [](Connection& c) { return lift(c.fetch_all<std::string>(kRemovedWithRows)); });
}

}  // namespace quroui::db
