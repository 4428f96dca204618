// Bare SQLite for the baselines of the database benchmarks: a connection
// with the pool's settings and a prepared statement, straight over the C
// API with none of the data layer in between. Any SQLite failure aborts the
// benchmark with the library's message: a baseline that silently did less
// work would flatter nothing but itself.
//
//   bench::RawConnection raw(path);
//   bench::Statement insert(raw.get(), "INSERT INTO t (a, b) VALUES (?, ?)");
//   insert.bind(std::string_view("x"), std::int64_t{1}).row();
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

[[noreturn]] inline void sqlite_failure(const std::string& what) {
  std::fprintf(stderr, "raw sqlite: %s\n", what.c_str());
  std::abort();
}

// One prepared statement, finalized with the object.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite_failure(fmt::format("prepare {}: {}", sql, sqlite3_errmsg(db)));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Resets the statement and binds `values` (texts or integers) from 1 on.
  template <class... Values>
  Statement& bind(const Values&... values) {
    sqlite3_reset(stmt_);
    int index = 0;
    (bind_one(++index, values), ...);
    return *this;
  }
  // Ends the statement's read, so that the connection holds no snapshot.
  void reset() { sqlite3_reset(stmt_); }
  // Steps once: true for a row, false when the statement is done.
  bool row() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) sqlite_failure(sqlite3_errmsg(db_));
    return rc == SQLITE_ROW;
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) const {
    return {reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column)),
            static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
  }
  std::optional<std::string> optional_text(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return text(column);
  }
  std::optional<std::int64_t> optional_integer(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return integer(column);
  }

 private:
  void bind_one(int index, std::string_view value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void bind_one(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A raw connection to an existing file.
class RawConnection {
 public:
  enum class Role {
    // With the pool's settings (WAL, foreign keys, 5 s busy timeout).
    kWriter,
    // Reads a file that a running server owns: read-only, and when it closes
    // it neither checkpoints nor removes the WAL, whatever locks it finds.
    kObserver,
  };

  explicit RawConnection(const std::filesystem::path& path, Role role = Role::kWriter) {
    const int access = role == Role::kWriter ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db_, access | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite_failure("open " + path.string());
    }
    sqlite3_busy_timeout(db_, 5000);
    if (role == Role::kObserver) {
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      return;
    }
    exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
  }
  ~RawConnection() { sqlite3_close_v2(db_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  sqlite3* get() const { return db_; }
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      sqlite_failure(fmt::format("{}: {}", sql, error ? error : "?"));
    }
  }
  // Bumped whenever another connection commits to the file.
  std::int64_t data_version() {
    Statement s(db_, "PRAGMA data_version");
    if (!s.bind().row()) sqlite_failure("data_version");
    return s.integer(0);
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace bench
