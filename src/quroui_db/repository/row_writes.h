// Internal helpers of the repositories for statements that write a whole
// record: its declared columns are bound in the order of its sql_row
// declaration, so an INSERT or UPDATE lists them once, in the statement's
// fixed text, instead of once more as a list of arguments. The statement
// text is still a literal with "?" placeholders; only values are bound.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quroui_db/connection.h"
#include "quroui_db/error.h"
#include "quroui_db/row.h"

namespace quroui::db::repo_support {

// Binds the declared columns of `record` to ?first, ?first+1, ... in
// declared order; the index after the last one bound. Name R explicitly to
// bind only the columns of that base of a derived row.
template <SqlRow R>
int bind_row(Statement& stmt, const R& record, int first = 1) {
  int index = first;
  for_each_column<R>(record,
                     [&](std::string_view, const auto& value) { stmt.bind(index++, value); });
  return index;
}

// Prepares `sql`, binds the declared columns of `record` and then `after`,
// and runs it: the number of rows changed. `sql` must name the columns in
// the order of R's declaration, followed by the placeholders of `after`.
template <SqlRow R, class... A>
std::expected<std::int64_t, SqlError> execute_row(Connection& c, std::string_view sql,
                                                  const R& record, const A&... after) {
  auto stmt = c.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int index = bind_row<R>(*stmt, record);
  (stmt->bind(index++, after), ...);
  return stmt->run();
}

// The read-back of a write: the row `sql` selects with `keys`, a Query error
// when the read fails, DbError::Init carrying `missing` when it finds none.
template <SqlRow Row, class... A>
std::expected<Row, DbError> read_back(Connection& c, std::string_view sql, std::string missing,
                                      const A&... keys) {
  auto row = c.fetch_optional<Row>(sql, keys...);
  if (!row) return std::unexpected(DbError::Query(std::move(row.error())));
  if (!*row) return std::unexpected(DbError::Init(std::move(missing)));
  return std::move(**row);
}

}  // namespace quroui::db::repo_support
