// Small helpers the SQLite repositories of conversations, sessions, the agent
// catalogue, users, settings, preferences and providers share: lifting a
// connection-layer result into a DbError result, joining fixed statement
// fragments, read snapshots for statements that must agree, and pages.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quroui_common/pagination.h"
#include "quroui_db/connection.h"
#include "quroui_db/error.h"

namespace quroui::db::repository_detail {

// A SqlError becomes DbError::Query; a value passes through.
template <class T>
std::expected<T, DbError> lift(std::expected<T, SqlError> result) {
  if (!result) return std::unexpected(DbError::Query(std::move(result.error())));
  return std::move(*result);
}

// Fixed fragments joined by `separator`. Only literals of the repositories
// go in; values are always bound.
inline std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// Runs `f` (which returns std::expected<T, DbError>) inside a deferred read
// transaction, so that every statement of `f` sees the same snapshot of the
// file: a count and the page it belongs to cannot disagree because a writer
// committed between them. Write-ahead logging lets writers go on meanwhile.
// `f` only reads: a write would have to upgrade the deferred transaction,
// which SQLite refuses at once, without waiting, while another connection
// writes or once one has written since the snapshot (write_transaction
// takes the write lock up front instead).
template <class F>
auto read_snapshot(Connection& c, F&& f) -> decltype(f()) {
  if (auto begun = c.execute("BEGIN"); !begun) {
    return std::unexpected(DbError::Query(std::move(begun.error())));
  }
  auto result = f();
  // Nothing was written: ending the transaction either way is the same.
  if (auto ended = c.execute(result ? "COMMIT" : "ROLLBACK"); !ended && result) {
    (void)c.execute("ROLLBACK");
    return std::unexpected(DbError::Query(std::move(ended.error())));
  }
  return result;
}

// The page of a probe that asked for one row more than `page_size`: the
// extra row, when it came, says that more follow and is dropped.
template <class T>
common::PaginatedResult<T> make_page(std::vector<T> rows, std::int64_t page_size,
                                     std::int64_t total) {
  common::PaginatedResult<T> page;
  page.has_more = static_cast<std::int64_t>(rows.size()) > page_size;
  if (page.has_more) rows.resize(static_cast<std::size_t>(page_size));
  page.items = std::move(rows);
  page.total = total < 0 ? 0 : static_cast<std::uint64_t>(total);
  return page;
}

}  // namespace quroui::db::repository_detail
