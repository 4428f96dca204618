// Internal helpers of the repositories: fragments of statements assembled at
// run time (the SET list of a partial update, IN lists) and the one-statement
// operations that most repository methods are. Only fixed fragments and "?"
// placeholders ever enter a statement's text; every value is bound.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"
#include "quroui_db/connection.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"

namespace quroui::db::repo_support {

// `count` placeholders joined by `separator`: "?,?,?" or "?, ?, ?".
inline std::string placeholders(std::size_t count, std::string_view separator) {
  std::string out;
  out.reserve(count * (1 + separator.size()));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.append(separator);
    out.push_back('?');
  }
  return out;
}

// The clauses of a partial UPDATE ("name = ?") with their values, in the
// order they were added. Clause texts must be fixed literals.
class SetList {
 public:
  void add(std::string_view clause, BindValue value) {
    clauses_.push_back(clause);
    values_.push_back(std::move(value));
  }
  bool empty() const { return clauses_.empty(); }
  // The clauses joined by ", ".
  std::string joined() const { return fmt::format("{}", fmt::join(clauses_, ", ")); }
  std::vector<BindValue>& values() { return values_; }

 private:
  std::vector<std::string_view> clauses_;
  std::vector<BindValue> values_;
};

// Prepares `sql`, binds `values` to ?1..?n and runs it; the number of rows
// changed.
inline std::expected<std::int64_t, SqlError> execute_values(Connection& c, std::string_view sql,
                                                            const std::vector<BindValue>& values) {
  auto stmt = c.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->bind_values(values).run();
}

// A failure of the connection layer as the repositories report it.
inline std::unexpected<DbError> query_failed(SqlError error) {
  return std::unexpected(DbError::Query(std::move(error)));
}

// One-statement operations run on the pool. `sql` must be a fixed text that
// outlives the task (a literal); the arguments are copied into the job.

template <class T, class... A>
base::Task<std::expected<std::vector<T>, DbError>> fetch_all(Database db, std::string_view sql,
                                                             A... args) {
  auto job = [sql,
              ... args = std::move(args)](Connection& c) -> std::expected<std::vector<T>, DbError> {
    auto rows = c.fetch_all<T>(sql, args...);
    if (!rows) return query_failed(std::move(rows.error()));
    return std::move(*rows);
  };
  co_return co_await db.run(std::move(job));
}

template <class T, class... A>
base::Task<std::expected<std::optional<T>, DbError>> fetch_optional(Database db,
                                                                    std::string_view sql,
                                                                    A... args) {
  auto job = [sql, ... args =
                       std::move(args)](Connection& c) -> std::expected<std::optional<T>, DbError> {
    auto row = c.fetch_optional<T>(sql, args...);
    if (!row) return query_failed(std::move(row.error()));
    return std::move(*row);
  };
  co_return co_await db.run(std::move(job));
}

// The number of rows changed.
template <class... A>
base::Task<std::expected<std::int64_t, DbError>> execute(Database db, std::string_view sql,
                                                         A... args) {
  auto job = [sql,
              ... args = std::move(args)](Connection& c) -> std::expected<std::int64_t, DbError> {
    auto changed = c.execute(sql, args...);
    if (!changed) return query_failed(std::move(changed.error()));
    return *changed;
  };
  co_return co_await db.run(std::move(job));
}

// Whether the statement changed any row (a delete that may find nothing).
template <class... A>
base::Task<std::expected<bool, DbError>> execute_changed(Database db, std::string_view sql,
                                                         A... args) {
  auto changed = co_await execute(std::move(db), sql, std::move(args)...);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return *changed > 0;
}

// A statement that must change a row: NotFound carrying `not_found` when it
// changed none.
template <class... A>
base::Task<std::expected<void, DbError>> execute_on_row(Database db, std::string_view sql,
                                                        std::string not_found, A... args) {
  auto job = [sql, not_found = std::move(not_found),
              ... args = std::move(args)](Connection& c) -> std::expected<void, DbError> {
    auto changed = c.execute(sql, args...);
    if (!changed) return query_failed(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(DbError::NotFound(not_found));
    return {};
  };
  co_return co_await db.run(std::move(job));
}

}  // namespace quroui::db::repo_support
