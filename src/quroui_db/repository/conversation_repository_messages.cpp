// Messages, the message search and artifacts of SqliteConversationRepository.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>

#include "base/on_strand.h"
#include "base/oneshot.h"
#include "base/within.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_db/repository/conversation_sql.h"
#include "quroui_db/repository/query_support.h"
#include "quroui_db/repository/row_writes.h"
#include "quroui_db/repository/statement_parts.h"
#include "quroui_db/write_turn.h"

namespace quroui::db {

using models::ConversationArtifactRow;
using models::MessageRow;
using repository_detail::join;
using repository_detail::lift;
using repository_detail::make_page;
using repository_detail::read_snapshot;

namespace {

// The message list leaves out the rows that are really artifacts. Its
// total is the count that the triggers on `messages` keep with the rows
// (migration 17); a conversation without a count row has never had a
// listed message since, and its count costs one index probe.
constexpr std::string_view kListedCount =
    "SELECT listed FROM conversation_message_counts WHERE conversation_id = ?";
constexpr std::string_view kCountMessages =
    "SELECT COUNT(*) FROM messages WHERE conversation_id = ?1 AND "
    "type NOT IN ('cron_trigger', 'skill_suggest') AND " QUROUI_KEPT_MESSAGE("rowid", "?1");
constexpr std::string_view kMessagesAscending =
    "SELECT * FROM messages WHERE conversation_id = ?1 AND "
    "type NOT IN ('cron_trigger', 'skill_suggest') AND " QUROUI_KEPT_MESSAGE(
        "rowid", "?1") " ORDER BY created_at ASC, id ASC LIMIT ?2 OFFSET ?3";
constexpr std::string_view kMessagesDescending =
    "SELECT * FROM messages WHERE conversation_id = ?1 AND "
    "type NOT IN ('cron_trigger', 'skill_suggest') AND " QUROUI_KEPT_MESSAGE(
        "rowid", "?1") " ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3";

// A deep offset is counted from the nearest anchor at or before it
// (migration 20): its ordinal is the number of listed rows before its key.
constexpr std::string_view kNearestAnchor =
    "SELECT ordinal FROM message_page_anchors WHERE conversation_id = ? AND ordinal <= ? "
    "ORDER BY ordinal DESC LIMIT 1";
constexpr std::string_view kMessagesFromAnchor =
    "SELECT * FROM messages WHERE conversation_id = ?1 AND "
    "type NOT IN ('cron_trigger', 'skill_suggest') AND " QUROUI_KEPT_MESSAGE("rowid", "?1")
    " AND (created_at, id) >= "
    "(SELECT created_at, id FROM message_page_anchors WHERE conversation_id = ?1 AND "
    "ordinal = ?2 LIMIT 1) "
    "ORDER BY created_at ASC, id ASC LIMIT ?3 OFFSET ?4";
// An offset this near either end is passed over in the index.
constexpr std::int64_t kNearEnd = 128;

// The rows of a page: `window.probe` rows at `window.offset` of the
// conversation's `total` listed rows, in the order asked for. Anchors and
// the total are read in the caller's snapshot, so the rows are those the
// offset names at the time of the read however the page is found.
std::expected<std::vector<MessageRow>, SqlError> page_rows(Connection& c,
                                                           const std::string& conversation_id,
                                                           std::int64_t total,
                                                           const PageWindow& window,
                                                           bool descending) {
  if (window.offset <= kNearEnd) {
    return c.fetch_all<MessageRow>(descending ? kMessagesDescending : kMessagesAscending,
                                   conversation_id, window.probe, window.offset);
  }
  // The same rows in the other order: counted from the other end, and
  // reversed once read.
  const std::int64_t after = std::max<std::int64_t>(total - window.offset, 0);
  if (after == 0) return std::vector<MessageRow>{};
  const std::int64_t mirrored = std::max<std::int64_t>(after - window.probe, 0);
  const std::int64_t limit = after - mirrored;
  // The page's place in ascending order.
  const std::int64_t ascending_offset = descending ? mirrored : window.offset;
  const std::int64_t ascending_limit = descending ? limit : window.probe;
  std::expected<std::vector<MessageRow>, SqlError> rows;
  if (descending && mirrored <= kNearEnd) {
    rows = c.fetch_all<MessageRow>(kMessagesAscending, conversation_id, limit, mirrored);
  } else {
    auto anchor = c.fetch_optional<std::int64_t>(kNearestAnchor, conversation_id, ascending_offset);
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    rows = *anchor ? c.fetch_all<MessageRow>(kMessagesFromAnchor, conversation_id, **anchor,
                                             ascending_limit, ascending_offset - **anchor)
                   : c.fetch_all<MessageRow>(kMessagesAscending, conversation_id, ascending_limit,
                                             ascending_offset);
  }
  if (rows && descending) std::reverse(rows->begin(), rows->end());
  return rows;
}

// The search matches the query as literal text, with LIKE's rule for case
// (the ASCII letters only): `contains_text` (text_match.h) answers what
// `content LIKE '%query%'` would with the query's "%" and "_" escaped, at
// memory speed.
//
// It scans the content once, in table order (CROSS JOIN keeps `messages`
// the outer loop; the conversation index would jump about the file once
// per row, and a desktop's conversations almost all belong to one user, so
// it would not narrow the scan anyway). The scan answers only the hits'
// row numbers, times and ids: they are counted and the newest kept as they
// come, and only the page's rows are then read in full, by row number.
// A large table is scanned in two halves of its row numbers at once, on
// two pooled connections; the row numbers past the last one when the
// search began are left to a later search.
constexpr std::string_view kSearchHits =
    "SELECT m.rowid, m.created_at, m.id "
    "FROM messages m CROSS JOIN conversations c ON c.id = m.conversation_id "
    "WHERE m.rowid > ? AND m.rowid <= ? AND c.user_id = ? AND contains_text(m.content, ?) "
    "AND " QUROUI_KEPT_MESSAGE("m.rowid", "m.conversation_id");
// Below this many rows one scan is quicker than two and their hand-overs.
constexpr std::int64_t kSearchSplitRows = 4096;
constexpr std::string_view kSearchRow =
    "SELECT m.id AS message_id, m.type AS type, m.content AS content, "
    "m.created_at AS created_at, c.id AS conversation_id, c.name AS conversation_name, "
    "c.type AS conversation_type, c.extra AS conversation_extra, "
    "c.model AS conversation_model, c.status AS conversation_status, "
    "c.source AS conversation_source, c.channel_chat_id AS conversation_channel_chat_id, "
    "c.pinned AS conversation_pinned, c.pinned_at AS conversation_pinned_at, "
    "c.created_at AS conversation_created_at, c.updated_at AS conversation_updated_at "
    "FROM messages m INNER JOIN conversations c ON c.id = m.conversation_id WHERE m.rowid = ?";

// One hit of the scan; newest first is the larger (time, id).
struct SearchHit {
  std::int64_t rowid = 0;
  std::int64_t created_at = 0;
  std::string id;
  bool operator<(const SearchHit& other) const {
    if (created_at != other.created_at) return created_at < other.created_at;
    return id < other.id;
  }
  bool operator>(const SearchHit& other) const { return other < *this; }
};

// The hits among the row numbers (after, up_to], the newest `keep` of
// them newest first, and how many there were.
struct SearchHits {
  std::vector<SearchHit> newest;
  std::int64_t total = 0;
};

std::expected<SearchHits, DbError> newest_hits(Connection& c, std::int64_t after,
                                               std::int64_t up_to, const std::string& user_id,
                                               const std::string& query, std::uint64_t keep) {
  auto stmt = c.prepare(kSearchHits);
  if (!stmt) return std::unexpected(DbError::Query(std::move(stmt.error())));
  stmt->bind_all(after, up_to, user_id, query);
  // A min-heap of the newest seen so far: its top is the first to go.
  std::vector<SearchHit> newest;
  std::int64_t total = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(DbError::Query(std::move(more.error())));
    if (!*more) break;
    ++total;
    if (keep == 0) continue;
    const Row row = stmt->row();
    auto rowid = row.get<std::int64_t>(0);
    auto created_at = row.get<std::int64_t>(1);
    if (!rowid || !created_at) {
      return std::unexpected(
          DbError::Query(std::move(!rowid ? rowid.error() : created_at.error())));
    }
    SearchHit hit{*rowid, *created_at, {}};
    if (newest.size() == keep) {
      // Older than everything kept: the id is not even read.
      if (hit.created_at < newest.front().created_at) continue;
    }
    auto id = row.get<std::string>(2);
    if (!id) return std::unexpected(DbError::Query(std::move(id.error())));
    hit.id = std::move(*id);
    if (newest.size() == keep) {
      if (!(newest.front() < hit)) continue;
      std::pop_heap(newest.begin(), newest.end(), std::greater<>{});
      newest.back() = std::move(hit);
    } else {
      newest.push_back(std::move(hit));
    }
    std::push_heap(newest.begin(), newest.end(), std::greater<>{});
  }
  stmt->reset();
  std::sort(newest.begin(), newest.end(), std::greater<>{});
  return SearchHits{std::move(newest), total};
}

// Two scans' hits as one: the newest `keep` of both, newest first.
SearchHits merge_hits(SearchHits a, SearchHits b, std::uint64_t keep) {
  SearchHits out;
  out.total = a.total + b.total;
  out.newest.reserve(std::min<std::size_t>(a.newest.size() + b.newest.size(), keep));
  std::merge(std::make_move_iterator(a.newest.begin()), std::make_move_iterator(a.newest.end()),
             std::make_move_iterator(b.newest.begin()), std::make_move_iterator(b.newest.end()),
             std::back_inserter(out.newest), std::greater<>{});
  if (out.newest.size() > keep) out.newest.resize(keep);
  return out;
}

// Both halves at once, on a strand (base/on_strand.h).
base::Task<std::tuple<std::expected<SearchHits, DbError>, std::expected<SearchHits, DbError>>>
both_halves(base::Task<std::expected<SearchHits, DbError>> low,
            base::Task<std::expected<SearchHits, DbError>> high) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto together = std::move(low) && std::move(high);
  co_return co_await std::move(together);
}

constexpr std::string_view kSelectArtifact =
    "SELECT * FROM conversation_artifacts WHERE conversation_id = ?1 AND id = ?2 "
    "AND " QUROUI_KEPT_ARTIFACT("rowid", "?1");

// A new row's number is above every number a reset noted, also once the
// rows that held the largest ones are gone (without AUTOINCREMENT, SQLite
// would hand out the largest number left plus one).
#define QUROUI_NEXT_ROWID(table, column)      \
  "max(ifnull((SELECT max(rowid) FROM " table \
  "), 0), "                                   \
  "ifnull((SELECT max(" column ") FROM conversation_resets), 0)) + 1"

}  // namespace

namespace conversation_sql {

std::expected<void, DbError> delete_messages(Connection& c, const std::string& conversation_id) {
  // The anchors go first: with none left, each deleted row's trigger has
  // no ordinals to move, where otherwise every row would move all the
  // anchors after it (quadratic in a long history).
  auto anchors =
      c.execute("DELETE FROM message_page_anchors WHERE conversation_id = ?", conversation_id);
  if (!anchors) return std::unexpected(DbError::Query(std::move(anchors.error())));
  auto done = c.execute("DELETE FROM messages WHERE conversation_id = ?", conversation_id);
  if (!done) return std::unexpected(DbError::Query(std::move(done.error())));
  return {};
}

std::expected<std::optional<models::MessageRow>, DbError> get_message(
    Connection& c, const std::string& conversation_id, const std::string& id) {
  return lift(c.fetch_optional<models::MessageRow>(
      "SELECT * FROM messages WHERE conversation_id = ?1 AND id = ?2 AND "
      "type NOT IN ('cron_trigger', 'skill_suggest') AND " QUROUI_KEPT_MESSAGE("rowid", "?1"),
      conversation_id, id));
}

std::expected<std::optional<models::MessageRow>, DbError> get_message_by_msg_id(
    Connection& c, const std::string& conversation_id, const std::string& msg_id,
    const std::string& type) {
  return lift(c.fetch_optional<models::MessageRow>(
      "SELECT * FROM messages WHERE conversation_id = ?1 AND msg_id = ?2 AND type = ?3 "
      "AND " QUROUI_KEPT_MESSAGE("rowid", "?1"),
      conversation_id, msg_id, type));
}

std::expected<void, DbError> insert_message(Connection& c, const models::MessageRow& row) {
  // The row outlives the statement: its content, perhaps a whole streamed
  // reply, is not copied for the insert.
  auto done = c.execute(
      "INSERT INTO messages (rowid, id, conversation_id, msg_id, type, content, position, "
      "status, hidden, created_at) VALUES (" QUROUI_NEXT_ROWID(
          "messages", "message_rowid") ", ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      row.id, row.conversation_id, row.msg_id, row.type, TextInPlace{row.content}, row.position,
      row.status, row.hidden, row.created_at);
  if (!done) return std::unexpected(DbError::Query(std::move(done.error())));
  return {};
}

std::expected<void, DbError> update_message(Connection& c,
                                            const std::optional<std::string>& conversation_id,
                                            const std::string& id, const MessageRowUpdate& update) {
  std::vector<std::string_view> clauses;
  if (update.content) clauses.emplace_back("content = ?");
  if (!update.status.is_absent()) clauses.emplace_back("status = ?");
  if (update.hidden) clauses.emplace_back("hidden = ?");
  if (clauses.empty()) return {};
  // SQLite writes a row whole, so even a new status reads and writes a
  // streamed message of tens of megabytes again: an update of the small
  // columns alone leaves a row that holds them already as it is.
  std::vector<std::string_view> differs;
  if (!update.content) {
    if (!update.status.is_absent()) differs.emplace_back("status IS NOT ?");
    if (update.hidden) differs.emplace_back("hidden IS NOT ?");
  }
  // A row a reset cleared is not there any more.
  const std::string where =
      conversation_id ? "id = ? AND conversation_id = ? AND " QUROUI_KEPT_MESSAGE(
                            "rowid", "messages.conversation_id")
                      : "id = ? AND " QUROUI_KEPT_MESSAGE("rowid", "messages.conversation_id");
  const std::string sql =
      differs.empty()
          ? fmt::format("UPDATE messages SET {} WHERE {}", join(clauses, ", "), where)
          : fmt::format("UPDATE messages SET {} WHERE {} AND ({})", join(clauses, ", "), where,
                        join(differs, " OR "));
  auto stmt = c.prepare(sql);
  if (!stmt) return std::unexpected(DbError::Query(std::move(stmt.error())));
  // Bound in the clauses' order, straight from the update: a streamed
  // message's content can be tens of megabytes, not to be copied once more.
  int index = 1;
  if (update.content) stmt->bind(index++, TextInPlace{*update.content});
  if (!update.status.is_absent()) stmt->bind(index++, update.status.as_optional());
  if (update.hidden) stmt->bind(index++, *update.hidden);
  stmt->bind(index++, id);
  if (conversation_id) stmt->bind(index++, *conversation_id);
  if (!differs.empty()) {
    if (!update.status.is_absent()) stmt->bind(index++, update.status.as_optional());
    if (update.hidden) stmt->bind(index++, *update.hidden);
  }
  auto changed = stmt->run();
  if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
  if (*changed > 0) return {};
  if (!differs.empty()) {
    const std::string exists = fmt::format("SELECT 1 FROM messages WHERE {}", where);
    auto held = conversation_id ? c.fetch_optional<std::int64_t>(exists, id, *conversation_id)
                                : c.fetch_optional<std::int64_t>(exists, id);
    if (!held) return std::unexpected(DbError::Query(std::move(held.error())));
    if (*held) return {};
  }
  return std::unexpected(DbError::NotFound(fmt::format("Message '{}' not found", id)));
}

std::expected<void, DbError> delete_artifacts(Connection& c, const std::string& conversation_id) {
  auto done =
      c.execute("DELETE FROM conversation_artifacts WHERE conversation_id = ?", conversation_id);
  if (!done) return std::unexpected(DbError::Query(std::move(done.error())));
  return {};
}

}  // namespace conversation_sql

auto SqliteConversationRepository::get_messages(std::string conversation_id, std::uint32_t page,
                                                std::uint32_t page_size, bool descending)
    -> Result<common::PaginatedResult<MessageRow>> {
  const PageWindow window = page_window(page, page_size, 50);
  co_return co_await db_.run([&](Connection& c)
                                 -> std::expected<common::PaginatedResult<MessageRow>, DbError> {
    return read_snapshot(c, [&]() -> std::expected<common::PaginatedResult<MessageRow>, DbError> {
      auto kept = c.fetch_optional<std::int64_t>(kListedCount, conversation_id);
      if (!kept) return std::unexpected(DbError::Query(std::move(kept.error())));
      auto total = *kept ? std::expected<std::int64_t, SqlError>(**kept)
                         : c.fetch_one<std::int64_t>(kCountMessages, conversation_id);
      if (!total) return std::unexpected(DbError::Query(std::move(total.error())));
      auto rows = page_rows(c, conversation_id, *total, window, descending);
      if (!rows) return std::unexpected(DbError::Query(std::move(rows.error())));
      return make_page(std::move(*rows), window.size, *total);
    });
  });
}

auto SqliteConversationRepository::get_message(std::string conversation_id, std::string id)
    -> Result<std::optional<MessageRow>> {
  co_return co_await db_.run(
      [&](Connection& c) { return conversation_sql::get_message(c, conversation_id, id); });
}

auto SqliteConversationRepository::insert_message(MessageRow row) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) { return conversation_sql::insert_message(c, row); });
}

auto SqliteConversationRepository::update_message(std::string id, MessageRowUpdate update)
    -> Result<void> {
  return update_message_where(std::nullopt, std::move(id), std::move(update));
}

auto SqliteConversationRepository::update_conversation_message(std::string conversation_id,
                                                               std::string id,
                                                               MessageRowUpdate update)
    -> Result<void> {
  return update_message_where(std::move(conversation_id), std::move(id), std::move(update));
}

auto SqliteConversationRepository::update_message_where(std::optional<std::string> conversation_id,
                                                        std::string id, MessageRowUpdate update)
    -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return conversation_sql::update_message(c, conversation_id, id, update);
  });
}

auto SqliteConversationRepository::delete_messages_by_conversation(std::string conversation_id)
    -> Result<void> {
  co_return co_await db_.run(
      [&](Connection& c) { return conversation_sql::delete_messages(c, conversation_id); });
}

auto SqliteConversationRepository::get_message_by_msg_id(std::string conversation_id,
                                                         std::string msg_id, std::string type)
    -> Result<std::optional<MessageRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return conversation_sql::get_message_by_msg_id(c, conversation_id, msg_id, type);
  });
}

auto SqliteConversationRepository::list_stale_runtime_messages()
    -> Result<std::vector<MessageRow>> {
  // The partial index holds exactly the rows this condition selects (its
  // own condition is the same text); named, because without statistics the
  // planner would rather walk the `type` index over every stored text row.
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_all<MessageRow>(
        "SELECT m.* FROM messages m INDEXED BY idx_messages_open_runtime "
        "INNER JOIN conversations c ON c.id = m.conversation_id "
        "WHERE m.position = 'left' AND m.status IN ('work', 'pending') AND "
        "m.type IN ('text', 'thinking', 'acp_tool_call') AND " QUROUI_KEPT_MESSAGE(
            "m.rowid", "m.conversation_id") " ORDER BY m.created_at ASC"));
  });
}

auto SqliteConversationRepository::latest_message_time() -> Result<std::optional<std::int64_t>> {
  co_return co_await db_.run([](Connection& c) {
    return lift(c.fetch_optional<std::int64_t>(
        "SELECT created_at FROM messages ORDER BY created_at DESC LIMIT 1"));
  });
}

auto SqliteConversationRepository::search_messages(std::string user_id, std::string query,
                                                   std::uint32_t page, std::uint32_t page_size)
    -> Result<common::PaginatedResult<MessageSearchRow>> {
  using Page = common::PaginatedResult<MessageSearchRow>;
  const PageWindow window = page_window(page, page_size, 20);
  const auto offset = static_cast<std::uint64_t>(std::max<std::int64_t>(window.offset, 0));
  const auto probe = static_cast<std::uint64_t>(std::max<std::int64_t>(window.probe, 0));
  const std::uint64_t keep =
      offset > std::numeric_limits<std::uint64_t>::max() - probe ? offset : offset + probe;

  auto last_rowid = db_.run([](Connection& c) -> std::expected<std::int64_t, DbError> {
    auto last = c.fetch_one<std::int64_t>("SELECT coalesce(max(rowid), 0) FROM messages");
    if (!last) return std::unexpected(DbError::Query(std::move(last.error())));
    return *last;
  });
  auto last = co_await std::move(last_rowid);
  if (!last) co_return std::unexpected(std::move(last.error()));

  auto scan = [&](std::int64_t after, std::int64_t up_to) {
    return db_.run([&, after, up_to](Connection& c) -> std::expected<SearchHits, DbError> {
      return read_snapshot(
          c, [&] { return newest_hits(c, after, up_to, user_id, query, keep); });
    });
  };
  SearchHits hits;
  if (*last < kSearchSplitRows) {
    auto whole = scan(0, *last);
    auto one = co_await std::move(whole);
    if (!one) co_return std::unexpected(std::move(one.error()));
    hits = std::move(*one);
  } else {
    const std::int64_t middle = *last / 2;
    auto halves = base::on_strand(both_halves(scan(0, middle), scan(middle, *last)));
    auto [low, high] = co_await std::move(halves);
    if (!low) co_return std::unexpected(std::move(low.error()));
    if (!high) co_return std::unexpected(std::move(high.error()));
    hits = merge_hits(std::move(*low), std::move(*high), keep);
  }

  // The page's rows; one deleted since the scan is left out.
  auto reading = db_.run([&](Connection& c) -> std::expected<Page, DbError> {
    return read_snapshot(c, [&]() -> std::expected<Page, DbError> {
      std::vector<MessageSearchRow> rows;
      for (std::size_t i = offset; i < hits.newest.size(); ++i) {
        auto row = c.fetch_optional<MessageSearchRow>(kSearchRow, hits.newest[i].rowid);
        if (!row) return std::unexpected(DbError::Query(std::move(row.error())));
        if (*row) rows.push_back(std::move(**row));
      }
      return make_page(std::move(rows), window.size, hits.total);
    });
  });
  co_return co_await std::move(reading);
}

// --- artifacts -----------------------------------------------------------------------

auto SqliteConversationRepository::list_artifacts(std::string conversation_id)
    -> Result<std::vector<ArtifactRow>> {
  return repo_support::fetch_all<ArtifactRow>(
      db_,
      "SELECT * FROM conversation_artifacts "
      "WHERE conversation_id = ?1 AND " QUROUI_KEPT_ARTIFACT(
          "rowid", "?1") " ORDER BY created_at ASC, id ASC",
      std::move(conversation_id));
}

auto SqliteConversationRepository::get_artifact(std::string conversation_id, std::string id)
    -> Result<std::optional<ArtifactRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_optional<ConversationArtifactRow>(kSelectArtifact, conversation_id, id));
  });
}

namespace {

// At most this many artifacts share a write, which keeps it short.
constexpr std::size_t kArtifactsPerWrite = 64;
// An artifact is the scheduled runs' own record of what they did: its write
// lets the writers waiting then go first, for at most this many turns and
// this long, and the artifacts made meanwhile go with it.
constexpr std::uint64_t kArtifactYieldTurns = 256;
constexpr std::chrono::milliseconds kArtifactYieldLimit{2000};

// Until the pool's writers leave a gap (WriteTurn::when_quiet), `turns`
// turns have passed or `limit` has.
base::Task<void> after_waiting_writers(const Database& db, std::uint64_t turns,
                                       std::chrono::milliseconds limit) {
  auto [sender, receiver] = base::oneshot<std::monostate>();
  auto tell = std::make_shared<base::OneshotSender<std::monostate>>(std::move(sender));
  db.pool().write_turn()->when_quiet(turns, [tell] { (void)tell->send(std::monostate{}); });
  auto waiting = base::within(receiver.recv(), limit);
  (void)co_await std::move(waiting);
}

// One artifact's upsert and its read-back, inside a write transaction.
std::expected<ConversationArtifactRow, DbError> upsert_one_artifact(
    Connection& c, const ConversationArtifactRow& row) {
  // A row of this id that a reset cleared makes room: the new one is not
  // an update of a row no reader sees any more.
  auto cleared =
      c.execute("DELETE FROM conversation_artifacts WHERE id = ? AND NOT (" QUROUI_KEPT_ARTIFACT(
                    "rowid", "conversation_artifacts.conversation_id") ")",
                row.id);
  if (!cleared) return std::unexpected(DbError::Query(std::move(cleared.error())));
  auto done = repo_support::execute_row(
      c,
      "INSERT INTO conversation_artifacts (rowid, id, conversation_id, cron_job_id, kind, "
      "status, payload, created_at, updated_at) VALUES (" QUROUI_NEXT_ROWID(
          "conversation_artifacts", "artifact_rowid") ", ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET conversation_id = excluded.conversation_id, "
      "cron_job_id = excluded.cron_job_id, kind = excluded.kind, "
      "status = excluded.status, payload = excluded.payload, "
      "updated_at = excluded.updated_at",
      row);
  if (!done) return std::unexpected(DbError::Query(std::move(done.error())));
  return repo_support::read_back<ConversationArtifactRow>(
      c, kSelectArtifact, fmt::format("upsert artifact did not produce row for id '{}'", row.id),
      row.conversation_id, row.id);
}

using ArtifactOutcome = std::expected<ConversationArtifactRow, DbError>;

// The upserts of one batch in one transaction, each in a savepoint of its
// own: a row that fails is undone and told so alone, and the others are
// still written. A transaction that fails as a whole fails them all.
base::Task<std::vector<ArtifactOutcome>> write_artifacts(
    Database db, std::vector<ConversationArtifactRow> rows) {
  co_await after_waiting_writers(db, kArtifactYieldTurns, kArtifactYieldLimit);
  std::vector<ArtifactOutcome> outcomes;
  auto job = [&](Connection& c) -> std::expected<void, DbError> {
    outcomes.clear();
    if (rows.size() == 1) {
      outcomes.push_back(upsert_one_artifact(c, rows.front()));
      if (!outcomes.back()) return std::unexpected(outcomes.back().error());
      return {};
    }
    for (const ConversationArtifactRow& row : rows) {
      if (auto begun = c.execute_batch("SAVEPOINT artifact"); !begun) {
        return std::unexpected(DbError::Query(std::move(begun.error())));
      }
      outcomes.push_back(upsert_one_artifact(c, row));
      if (!outcomes.back()) {
        if (auto undone = c.execute_batch("ROLLBACK TO artifact"); !undone) {
          return std::unexpected(DbError::Query(std::move(undone.error())));
        }
      }
      if (auto released = c.execute_batch("RELEASE artifact"); !released) {
        return std::unexpected(DbError::Query(std::move(released.error())));
      }
    }
    return {};
  };
  auto written = co_await db.write_transaction(std::move(job));
  if (!written) outcomes.assign(rows.size(), ArtifactOutcome(std::unexpect, written.error()));
  co_return outcomes;
}

}  // namespace

SqliteConversationRepository::SqliteConversationRepository(Database db)
    : db_(std::move(db)),
      artifacts_(shared_database_writes(db_, kArtifactsPerWrite, &write_artifacts)) {}

auto SqliteConversationRepository::upsert_artifact(ArtifactRow row) -> Result<ArtifactRow> {
  // The write and its read-back are one transaction, so the row returned is
  // the one this call wrote. Upserts made while one is written share the
  // next write.
  co_return co_await ArtifactLine::submit(artifacts_, std::move(row));
}

auto SqliteConversationRepository::update_artifact_status(std::string conversation_id,
                                                          std::string id, std::string status,
                                                          std::int64_t updated_at)
    -> Result<std::optional<ArtifactRow>> {
  co_return co_await db_.write_transaction(
      [&](Connection& c) -> std::expected<std::optional<ArtifactRow>, DbError> {
        auto changed = c.execute(
            "UPDATE conversation_artifacts SET status = ?1, updated_at = ?2 "
            "WHERE conversation_id = ?3 AND id = ?4 AND " QUROUI_KEPT_ARTIFACT("rowid", "?3"),
            status, updated_at, conversation_id, id);
        if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
        if (*changed == 0) return std::optional<ArtifactRow>();
        return lift(
            c.fetch_optional<ConversationArtifactRow>(kSelectArtifact, conversation_id, id));
      });
}

auto SqliteConversationRepository::mark_skill_suggest_artifacts_saved(std::string cron_job_id,
                                                                      std::int64_t updated_at)
    -> Result<std::vector<ArtifactRow>> {
  // The job's suggestions span conversations; those of a deleted one whose
  // rows are still being purged (remove_in_steps) are no longer there.
  co_return co_await db_.write_transaction([&](Connection& c)
                                               -> std::expected<std::vector<ArtifactRow>, DbError> {
    auto changed = c.execute(
        "UPDATE conversation_artifacts SET status = 'saved', updated_at = ? "
        "WHERE kind = 'skill_suggest' AND cron_job_id = ? AND status != 'saved' AND "
        "conversation_id IN (SELECT id FROM conversations) AND " QUROUI_KEPT_ARTIFACT(
            "rowid", "conversation_artifacts.conversation_id"),
        updated_at, cron_job_id);
    if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
    return lift(c.fetch_all<ConversationArtifactRow>(
        "SELECT * FROM conversation_artifacts WHERE kind = 'skill_suggest' AND "
        "cron_job_id = ? AND conversation_id IN (SELECT id FROM conversations) "
        "AND " QUROUI_KEPT_ARTIFACT(
            "rowid", "conversation_artifacts.conversation_id") " ORDER BY created_at ASC, id ASC",
        cron_job_id));
  });
}

auto SqliteConversationRepository::delete_artifacts_by_conversation(std::string conversation_id)
    -> Result<void> {
  co_return co_await db_.run(
      [&](Connection& c) { return conversation_sql::delete_artifacts(c, conversation_id); });
}

auto SqliteConversationRepository::list_legacy_cron_trigger_messages(std::string conversation_id)
    -> Result<std::vector<MessageRow>> {
  return repo_support::fetch_all<MessageRow>(
      db_,
      "SELECT * FROM messages WHERE conversation_id = ?1 AND type = 'cron_trigger' "
      "AND " QUROUI_KEPT_MESSAGE("rowid", "?1") " ORDER BY created_at ASC, id ASC",
      std::move(conversation_id));
}

}  // namespace quroui::db
