// One SQLite connection and its prepared statements.
//
// A Connection is used by one thread at a time (the pool hands it to one
// caller at a time). Statements are prepared once per connection and kept in
// a small LRU cache keyed by their text, so a repository's fixed statements
// are compiled once per connection, not once per call.
//
//   auto n = conn.execute("UPDATE users SET username = ? WHERE id = ?", name, id);
//   auto users = conn.fetch_all<models::User>("SELECT * FROM users ORDER BY created_at");
//   auto one = conn.fetch_optional<models::User>("SELECT * FROM users WHERE id = ?", id);
//   auto count = conn.fetch_one<std::int64_t>("SELECT COUNT(*) FROM users");
//
// Values are always bound to positional "?" placeholders, never spliced into
// the text.
//
// Waiting for the write lock: a statement that writes, outside a transaction
// that already writes, first waits for its connection's turn when the
// connection takes part in a write order (the pool's connections do; see
// write_turn.h), then for SQLite's lock, which another program may hold.
// Each wait ends at the busy timeout: the turn's when one writer ahead has
// held it that long, the lock's that long after the turn came. A write that
// runs out of time fails with SQLite's code 5, "database is locked"; when
// it was the turn that did not come, the text goes on with
// kLockedByOwnWrite, since the holder was then another connection of this
// server. The turn is given up as soon as no transaction and no writing
// statement is open any more.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quroui_db/error.h"
#include "quroui_db/row.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quroui::db {

class OpenedFile;
class WriteTurn;

namespace detail {
// A connection's part in its write order and its busy handler (internal).
class WriteOrder;
}  // namespace detail

// What follows "database is locked" in the error of a write whose turn
// stayed with another writer of the same pool for the whole busy timeout.
inline constexpr std::string_view kLockedByOwnWrite = "by another write of this server";

// The length, in bytes, to which a connection that writes cuts the
// database's -wal back once it is reused from its start (PRAGMA
// journal_size_limit).
inline constexpr std::int64_t kLogSizeLimit = 8 * 1024 * 1024;

// How a connection is opened and set up.
struct ConnectOptions {
  std::filesystem::path path;
  // Create the file when it does not exist (with permission bits 0600).
  bool create_if_missing = true;
  // PRAGMA foreign_keys = ON.
  bool foreign_keys = true;
  // How long a statement waits for a lock held by another connection: for
  // a write, also how long it waits for its turn behind one writer.
  std::chrono::milliseconds busy_timeout{5000};
  // PRAGMA journal_mode = WAL.
  bool wal = true;
  // Only read the file, never create or change it or its sidecars (`wal`
  // and `create_if_missing` are then ignored). A file with a -wal is read
  // through its -wal and -shm as another reader would; without a -wal it is
  // opened immutable, so that SQLite makes no -shm or -wal beside it.
  bool read_only = false;
  // Prepared statements kept per connection.
  std::size_t statement_cache_capacity = 100;
};

// One value for a statement whose text is assembled at run time (partial
// updates, filtered lists, IN lists): text, nullable text, boolean (bound as
// 1 or 0), 64-bit integer, nullable 64-bit integer. A nullable kind binds
// NULL when it holds nothing.
using BindValue = std::variant<std::string, std::optional<std::string>, bool, std::int64_t,
                               std::optional<std::int64_t>>;

// The error type E of a result std::expected<T, E> receives a SqlError as
// DbError::Query, or as itself when E is SqlError.
template <class E>
E sql_error_as(SqlError error) {
  if constexpr (std::is_same_v<E, SqlError>) {
    return error;
  } else {
    return E(DbError::Query(std::move(error)));
  }
}

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// A result type that can carry a failure of the connection layer.
template <class R>
concept DbResult = IsExpected<R>::value &&
    (std::is_same_v<typename R::error_type, SqlError> ||
     std::is_constructible_v<typename R::error_type, DbError>);

class Connection;

// Text that Statement::bind hands to SQLite where it is instead of copying
// it (see Statement::bind_text_in_place).
struct TextInPlace {
  std::string_view text;
};

// A prepared statement borrowed from its connection. Binding is positional
// and 1-based; a bind failure is kept and reported by the next step. When
// the Statement is destroyed it is reset, its bindings cleared, and it goes
// back to the connection's cache. It must not outlive its connection.
class Statement {
 public:
  // A slot of the connection's statement cache (internal).
  struct CacheEntry;

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds one value at `index`: nullptr (NULL), bool (1/0), any integer
  // (as 64-bit), floating point, text (anything convertible to
  // std::string_view; copied), bytes (a span, vector or array of uint8_t, as
  // a BLOB), std::optional of those (NULL when empty), a BindValue, or a
  // TextInPlace.
  template <class T>
  Statement& bind(int index, const T& value);
  // Binds text that SQLite reads where it is instead of copying it: for a
  // value of many megabytes. `value` must stay alive and unchanged until
  // the Statement is destroyed or `index` is bound again.
  Statement& bind_text_in_place(int index, std::string_view value);
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int index = 1;
    (bind(index++, args), ...);
    return *this;
  }
  // Binds the values to ?first, ?first+1, ... in order.
  Statement& bind_values(std::span<const BindValue> values, int first = 1);

  // Runs to the next row: true when row() holds one, false when done.
  std::expected<bool, SqlError> step();
  Row row() const { return Row(stmt_); }
  // Runs to completion and returns the number of rows changed.
  std::expected<std::int64_t, SqlError> run();
  // Rewinds to before the first row, keeping the bindings; ends the read
  // the statement holds open.
  void reset();

  // Every row as T (a row record, or a column type read from column 0).
  template <class T>
  std::expected<std::vector<T>, SqlError> fetch_all();
  // The first row as T, or nullopt when there is none.
  template <class T>
  std::expected<std::optional<T>, SqlError> fetch_optional();
  // The first row as T; RowNotFound when there is none.
  template <class T>
  std::expected<T, SqlError> fetch_one();

 private:
  friend class Connection;
  // `entry` is the cache slot the statement came from; null for a statement
  // that is finalized on release instead.
  Statement(sqlite3_stmt* stmt, CacheEntry* entry, detail::WriteOrder* order)
      : stmt_(stmt), entry_(entry), order_(order) {}

  void bind_null(int index);
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  void bind_text(int index, std::string_view value);
  void bind_blob(int index, std::span<const std::uint8_t> value);
  void release();
  // reset() for a statement whose rows were read: the error of a write
  // that ended in a file that is gone (Connection::watch_file).
  std::expected<void, SqlError> finish();

  template <class T>
  static std::expected<T, SqlError> read_current(const Row& row);

  sqlite3_stmt* stmt_ = nullptr;
  CacheEntry* entry_ = nullptr;
  detail::WriteOrder* order_ = nullptr;
  std::optional<SqlError> bind_error_;
};

// One open SQLite connection. Move-only; closing happens on destruction.
class Connection {
 public:
  // Opens the file and applies the options: extended result codes, busy
  // timeout, foreign keys, journal mode. A file that is not a database fails
  // here (SQLite code 26, "file is not a database").
  static std::expected<Connection, SqlError> open(const ConnectOptions& options);

  // From now on every write of this connection waits for its turn in
  // `turn`, shared by the connections that must not overtake each other
  // (those of one pool).
  void join_write_order(std::shared_ptr<WriteTurn> turn);

  // From now on every write transaction (a statement that writes outside
  // one, or BEGIN IMMEDIATE ... COMMIT) checks that `file` is still at its
  // path, when it starts and when it has ended: a write that meets the file
  // gone fails with OpenedFile::gone()'s error, also when its commit has
  // already gone into the file nobody can open any more (opened_file.h).
  void watch_file(std::shared_ptr<const OpenedFile> file);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a script of one or more statements separated by semicolons, without
  // parameters, ignoring any rows.
  std::expected<void, SqlError> execute_batch(std::string_view sql);

  // The prepared statement for `sql`, from the cache when present. A
  // statement that is still borrowed is not handed out twice: a second
  // borrower gets a fresh, uncached one.
  std::expected<Statement, SqlError> prepare(std::string_view sql);

  // Prepares, binds `args` to ?1..?n and runs; the number of rows changed.
  template <class... A>
  std::expected<std::int64_t, SqlError> execute(std::string_view sql, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->bind_all(args...).run();
  }
  template <class T, class... A>
  std::expected<std::vector<T>, SqlError> fetch_all(std::string_view sql, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->bind_all(args...).template fetch_all<T>();
  }
  template <class T, class... A>
  std::expected<std::optional<T>, SqlError> fetch_optional(std::string_view sql, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->bind_all(args...).template fetch_optional<T>();
  }
  template <class T, class... A>
  std::expected<T, SqlError> fetch_one(std::string_view sql, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->bind_all(args...).template fetch_one<T>();
  }

  // Runs `f(*this)` inside BEGIN IMMEDIATE ... COMMIT: the write lock is
  // taken up front (BEGIN waits its turn and for the lock like any write),
  // so a read-merge-write sequence inside `f` cannot be overtaken by another
  // writer between its read and its write. `f` returns
  // a std::expected; when it holds an error, or `f` throws, the transaction
  // is rolled back and the error returned (or the exception rethrown). A
  // failing BEGIN or COMMIT becomes the result's error (DbError::Query).
  // Not nestable: inside a transaction BEGIN fails.
  template <class F>
  requires DbResult<std::invoke_result_t<F&, Connection&>> std::invoke_result_t<F&, Connection&>
  write_transaction(F&& f);

  // True while a transaction is open on this connection.
  bool in_transaction() const;
  // Whether this connection enforces foreign keys, and the switch (no
  // statement runs, so neither waits for anything). SQLite keeps the
  // setting a transaction began with, so the switch refuses to run inside
  // one (SQLITE_MISUSE).
  bool enforces_foreign_keys() const;
  std::expected<void, SqlError> enforce_foreign_keys(bool on);
  std::int64_t last_insert_rowid() const;
  // When the connection was opened (for the pool's lifetime limit).
  std::chrono::steady_clock::time_point opened_at() const;
  // Number of statements held in the cache.
  std::size_t cached_statements() const;
  // The raw handle, for SQLite features the wrapper does not cover (the
  // online backup API).
  sqlite3* handle() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  static std::expected<Connection, SqlError> open_read_only(const ConnectOptions& options);
  static std::expected<Connection, SqlError> set_up(sqlite3* raw, const ConnectOptions& options);
  void rollback_quietly();

  std::unique_ptr<Impl> impl_;
};

// --- implementation ---------------------------------------------------------------

namespace detail {
template <class T>
struct IsByteContainer : std::false_type {};
template <>
struct IsByteContainer<std::vector<std::uint8_t>> : std::true_type {};
template <std::size_t N>
struct IsByteContainer<std::array<std::uint8_t, N>> : std::true_type {};
template <std::size_t N>
struct IsByteContainer<std::span<const std::uint8_t, N>> : std::true_type {};
}  // namespace detail

template <class T>
Statement& Statement::bind(int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    bind_null(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    bind_double(index, static_cast<double>(value));
  } else if constexpr (detail::IsByteContainer<T>::value) {
    bind_blob(index, std::span<const std::uint8_t>(value.data(), value.size()));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      bind(index, *value);
    } else {
      bind_null(index);
    }
  } else if constexpr (std::is_same_v<T, BindValue>) {
    std::visit([&](const auto& v) { bind(index, v); }, value);
  } else if constexpr (std::is_same_v<T, TextInPlace>) {
    bind_text_in_place(index, value.text);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "unsupported bind type");
    bind_text(index, std::string_view(value));
  }
  return *this;
}

template <class T>
std::expected<T, SqlError> Statement::read_current(const Row& row) {
  if constexpr (SqlRow<T>) {
    return read_row<T>(row);
  } else {
    static_assert(ColumnValue<T>, "fetch a row record or a column type");
    return row.get<T>(0);
  }
}

template <class T>
std::expected<std::vector<T>, SqlError> Statement::fetch_all() {
  std::vector<T> out;
  if constexpr (SqlRow<T>) {
    std::optional<RowReader<T>> reader;
    for (;;) {
      auto more = step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (!reader) {
        auto resolved = RowReader<T>::resolve(row());
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        reader = *resolved;
      }
      auto record = reader->read(row());
      if (!record) return std::unexpected(std::move(record.error()));
      out.push_back(std::move(*record));
    }
  } else {
    for (;;) {
      auto more = step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto value = read_current<T>(row());
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
    }
  }
  return out;
}

template <class T>
std::expected<std::optional<T>, SqlError> Statement::fetch_optional() {
  auto more = step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<T>();
  auto value = read_current<T>(row());
  auto finished = finish();
  if (!value) return std::unexpected(std::move(value.error()));
  if (!finished) return std::unexpected(std::move(finished.error()));
  return std::optional<T>(std::move(*value));
}

template <class T>
std::expected<T, SqlError> Statement::fetch_one() {
  auto value = fetch_optional<T>();
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(SqlError::row_not_found());
  return std::move(**value);
}

template <class F>
requires DbResult<std::invoke_result_t<F&, Connection&>> std::invoke_result_t<F&, Connection&>
Connection::write_transaction(F&& f) {
  using R = std::invoke_result_t<F&, Connection&>;
  using E = typename R::error_type;
  if (auto begun = execute_batch("BEGIN IMMEDIATE"); !begun) {
    return R(std::unexpect, sql_error_as<E>(std::move(begun.error())));
  }
  try {
    R result = f(*this);
    if (!result) {
      rollback_quietly();
      return result;
    }
    if (auto committed = execute_batch("COMMIT"); !committed) {
      rollback_quietly();
      return R(std::unexpect, sql_error_as<E>(std::move(committed.error())));
    }
    return result;
  } catch (...) {
    rollback_quietly();
    throw;
  }
}

}  // namespace quroui::db
