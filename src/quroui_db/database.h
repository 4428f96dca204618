// The open database and its staged start-up.
//
// Start-up (once per process, before any service exists):
//   maybe_copy_legacy_database(path);              // legacy_import.h
//   auto db = co_await init_database_staged(path); // lock, open, repair, migrate, seed, recover
// and at shutdown, after every service has stopped:
//   co_await db->close();
//
// A Database is a cheap handle: copies share one connection pool and one
// blocking thread pool. Repositories keep a copy and reach SQLite only
// through run() / write_transaction(), which never block the calling
// (asynchronous I/O) thread:
//
//   base::Task<std::expected<std::optional<User>, DbError>> find(std::string id) {
//     return db_.run([id = std::move(id)](Connection& c)
//                        -> std::expected<std::optional<User>, DbError> {
//       auto user = c.fetch_optional<User>("SELECT * FROM users WHERE id = ?", id);
//       if (!user) return std::unexpected(DbError::Query(user.error()));
//       return std::move(*user);
//     });
//   }
//
// docs/quroui_db.md ("Rules for repositories") gives the rules for repositories.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/task.h"
#include "quroui_db/connection.h"
#include "quroui_db/error.h"
#include "quroui_db/pool.h"

namespace quroui::db {

// The name of the database file in the data directory.
inline constexpr std::string_view kDatabaseFileName = "pellix-backend.db";
// The id of the built-in user that local mode acts as.
inline constexpr std::string_view kSystemUserId = "system_default_user";

class Database {
 public:
  // Wraps an open pool. Start-up code uses init_database_staged() instead.
  Database(Pool pool, std::filesystem::path path);

  // The shared pool. Its acquire() blocks: use it directly only in start-up
  // code and tests, never on an I/O thread.
  const Pool& pool() const;
  const std::filesystem::path& path() const;

  // Runs `f` with a pooled connection on the database's blocking thread pool
  // (in place when the awaiting coroutine runs on the process-wide blocking
  // pool, base::run_on_blocking_pool) and resumes the awaiting coroutine, on
  // its own executor, with `f`'s result. `f` returns a std::expected whose
  // error type is DbError (or takes one); when no connection can be had
  // (pool time-out, pool closed) `f` is not called and the result holds
  // DbError::Query. `f` must not call run() itself (it would wait for a
  // second connection from inside the first). An exception thrown by `f` is
  // rethrown to the awaiter.
  template <class F>
  requires DbResult<std::invoke_result_t<F&, Connection&>>
      base::Task<std::invoke_result_t<F&, Connection&>> run(F f)
  const;

  // run() on the calling thread, which blocks: for start-up code and tests.
  template <class F>
  requires DbResult<std::invoke_result_t<F&, Connection&>> std::invoke_result_t<F&, Connection&>
  run_sync(F f)
  const;

  // run() inside Connection::write_transaction: BEGIN IMMEDIATE, `f`,
  // COMMIT; rolled back when `f` returns an error or throws. The form for a
  // read-merge-write update and for any operation of several statements that
  // must be atomic.
  template <class F>
  requires DbResult<std::invoke_result_t<F&, Connection&>>
      base::Task<std::invoke_result_t<F&, Connection&>> write_transaction(F f)
  const {
    return run([f = std::move(f)](Connection& c) mutable { return c.write_transaction(f); });
  }

  template <class F>
  requires DbResult<std::invoke_result_t<F&, Connection&>> std::invoke_result_t<F&, Connection&>
  write_transaction_sync(F f)
  const {
    return run_sync([&f](Connection& c) { return c.write_transaction(f); });
  }

  // Closes the pool: no connection is handed out any more (every later
  // run() fails with DbError::Query at once), borrowed connections are
  // waited for, and all connections are closed. Never fails.
  base::Task<void> close() const;
  void close_sync() const;

 private:
  // Runs `job` on the blocking thread pool and resumes the caller on its
  // executor when it is done; rethrows what `job` threw.
  base::Task<void> hand_off(std::function<void()> job) const;

  struct State;
  std::shared_ptr<State> state_;
};

template <class F>
requires DbResult<std::invoke_result_t<F&, Connection&>> std::invoke_result_t<F&, Connection&>
Database::run_sync(F f)
const {
  using R = std::invoke_result_t<F&, Connection&>;
  auto conn = pool().acquire();
  if (!conn) return R(std::unexpect, sql_error_as<typename R::error_type>(std::move(conn.error())));
  return f(**conn);
}

template <class F>
requires DbResult<std::invoke_result_t<F&, Connection&>>
    base::Task<std::invoke_result_t<F&, Connection&>> Database::run(F f)
const {
  using R = std::invoke_result_t<F&, Connection&>;
  // The coroutine frame keeps the handle (and with it the pool) alive while
  // the job runs elsewhere.
  const Database self = *this;
  std::optional<R> result;
  // A named job: GCC 12 mishandles owning temporaries inside co_await.
  std::function<void()> job = [&] { result.emplace(self.run_sync(std::move(f))); };
  co_await self.hand_off(std::move(job));
  co_return std::move(*result);
}

// --- start-up -------------------------------------------------------------------

// The staged start-up, given the database path:
//  1. create the parent directory chain (0700) — failure: "database.open",
//     Init "Failed to create database directory: {os error}";
//  2. try_init_file_staged();
//  3. when that fails on an existing file with an error that reads like
//     corruption (should_attempt_recovery), log a warning and recover: the
//     file and its -wal/-shm are moved aside and one more attempt creates a
//     new database (recover_and_retry, stage "database.recovery").
// A missing file is never recovered. Blocks the calling thread (it waits for
// the migrate lock and runs every migration).
std::expected<Database, DatabaseInitError> init_database_staged_sync(
    const std::filesystem::path& path);

// init_database_staged_sync() on a thread of its own; the awaiting coroutine
// resumes on its own executor.
base::Task<std::expected<Database, DatabaseInitError>> init_database_staged(
    std::filesystem::path path);

// The same without the stage (the `doctor` command's form).
std::expected<Database, DbError> init_database_sync(const std::filesystem::path& path);
base::Task<std::expected<Database, DbError>> init_database(std::filesystem::path path);

// One attempt: take the migrate lock (on failure a warning, and on without
// it), open the pool ("database.open"), repair and migrate
// ("database.schema_repair", "database.migration"), seed the system user
// ("database.seed"), log "Database initialized at {path}", release the lock.
// On failure the pool is closed before the lock is released.
std::expected<Database, DatabaseInitError> try_init_file_staged(const std::filesystem::path& path);

// Inserts the system user ("system_default_user", "admin", empty password
// hash, both times now) unless a row with that id exists; an existing
// system user keeps its name, hash and times. When another account already
// holds the name "admin", the system user is inserted under the name
// "system_default_user" instead, so that the row always exists.
std::expected<void, SqlError> ensure_system_user(const Pool& pool);

}  // namespace quroui::db
