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
    "ORDER BY id";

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
  // One transaction per batch, so that the two statements of a batch hold
  // the write turn once.
  co_return co_await db_.write_transaction(
      [&](Connection& c) { return delete_batch(c, conversation_id, batch); });
}

auto SqliteConversationRepository::list_removed_with_rows() -> Result<std::vector<std::string>> {
  co_return co_await db_.run(
      [](Connection& c) { return lift(c.fetch_all<std::string>(kRemovedWithRows)); });
}

}  // namespace quroui::db
