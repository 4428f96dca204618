#include "quroui_db/inspect.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "quroui_common/timestamp.h"
#include "quroui_db/migrations.h"
#include "quroui_db/migrator.h"
#include "quroui_db/recovery.h"
#include "quroui_db/startup_internal.h"

namespace quroui::db {

namespace fs = std::filesystem;

namespace {

// What the quick check reports at most: enough to name the damage.
constexpr int kQuickCheckLines = 20;

ConnectOptions read_only_options(const fs::path& path) {
  ConnectOptions options;
  options.path = path;
  options.read_only = true;
  return options;
}

std::expected<bool, SqlError> has_table(Connection& conn, std::string_view table) {
  return conn.fetch_one<bool>(
      "SELECT COUNT(*) > 0 FROM sqlite_schema WHERE type = 'table' AND name = ?", table);
}

// The reads the start-up makes before anything else: the migration
// bookkeeping and the users (the seed). A failure here is what makes the
// start-up take the file for corrupt.
std::expected<void, SqlError> start_up_reads(Connection& conn) {
  for (const auto& [table, sql] :
       {std::pair{"_sqlx_migrations", "SELECT COUNT(*) FROM _sqlx_migrations WHERE version > ?"},
        std::pair{"users", "SELECT COUNT(*) FROM users WHERE username > ?"},
        std::pair{"users", "SELECT COUNT(*) FROM users WHERE id > ?"}}) {
    auto present = has_table(conn, table);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) continue;
    auto read = conn.fetch_one<std::int64_t>(sql, std::int64_t{-1});
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return {};
}

DatabaseInspection damaged(const SqlError& error) {
  DatabaseInspection out;
  out.state = DatabaseInspection::State::Damaged;
  out.problems.push_back(error.message());
  out.start_moves_aside =
      should_attempt_recovery(DatabaseInitError{kStageOpen, DbError::Query(error)});
  return out;
}

// Whether a start would migrate nothing and refuse nothing: then the file
// itself is what it serves. Anything else (a migration to apply, or one the
// start refuses) is settled by the start-up's own steps, run on a copy.
std::expected<bool, SqlError> schema_current(Connection& conn) {
  auto present = has_table(conn, "_sqlx_migrations");
  if (!present || !*present) return present;
  auto pending = count_pending_migrations(conn);
  if (!pending) {
    if (pending.error().kind() == MigrateError::Kind::Execute && pending.error().source()) {
      return std::unexpected(*pending.error().source());
    }
    return false;
  }
  return *pending == 0;
}

// Copies `source` (read-only) into the new file `target` through SQLite's
// online backup API, which also takes what the source holds only in its -wal.
std::expected<void, DbError> copy_into(const fs::path& source, const fs::path& target) {
  auto from = Connection::open(read_only_options(source));
  if (!from) return std::unexpected(DbError::Query(std::move(from.error())));
  ConnectOptions options;
  options.path = target;
  options.wal = false;
  auto to = Connection::open(options);
  if (!to) return std::unexpected(DbError::Query(std::move(to.error())));
  sqlite3_backup* backup = sqlite3_backup_init(to->handle(), "main", from->handle(), "main");
  if (backup == nullptr) {
    return std::unexpected(DbError::Init(
        fmt::format("Failed to copy the database: {}", sqlite3_errmsg(to->handle()))));
  }
  int rc = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (rc == SQLITE_DONE) rc = finished;
  if (rc != SQLITE_OK) {
    return std::unexpected(
        DbError::Init(fmt::format("Failed to copy the database: {}", sqlite3_errstr(rc))));
  }
  return {};
}

void remove_scratch(const fs::path& path) {
  std::error_code ignored;
  for (const fs::path& p : {path, detail::wal_path(path), detail::shm_path(path)}) {
    fs::remove(p, ignored);
  }
}

}  // namespace

std::expected<DatabaseInspection, DbError> inspect_database(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return DatabaseInspection{};
    return std::unexpected(DbError::Init(
        fmt::format("Cannot read {}: {}", path.string(), std::generic_category().message(errno))));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(DbError::Init(fmt::format("{} is not a regular file", path.string())));
  }
  auto conn = Connection::open(read_only_options(path));
  if (!conn) return damaged(conn.error());
  if (auto read = start_up_reads(*conn); !read) return damaged(read.error());

  auto lines =
      conn->fetch_all<std::string>(fmt::format("PRAGMA quick_check({})", kQuickCheckLines));
  if (!lines) {
    DatabaseInspection out = damaged(lines.error());
    // The start-up's own reads succeeded: it opens the file as it is.
    out.start_moves_aside = false;
    return out;
  }
  DatabaseInspection out;
  out.state = DatabaseInspection::State::Healthy;
  if (lines->size() == 1 && lines->front() == "ok") return out;
  out.state = DatabaseInspection::State::Damaged;
  out.problems = std::move(*lines);
  return out;
}

// --- DatabaseView ------------------------------------------------------------------

DatabaseView::DatabaseView(Database database, std::optional<fs::path> scratch)
    : database_(std::move(database)), scratch_(std::move(scratch)) {}
DatabaseView::DatabaseView(DatabaseView&& other) noexcept
    : database_(std::move(other.database_)), scratch_(std::move(other.scratch_)) {
  other.database_.reset();
  other.scratch_.reset();
}
DatabaseView& DatabaseView::operator=(DatabaseView&& other) noexcept {
  if (this != &other) {
    close();
    database_ = std::move(other.database_);
    scratch_ = std::move(other.scratch_);
    other.database_.reset();
    other.scratch_.reset();
  }
  return *this;
}
DatabaseView::~DatabaseView() { close(); }

void DatabaseView::close() {
  if (database_) database_->close_sync();
  database_.reset();
  if (scratch_) remove_scratch(*scratch_);
  scratch_.reset();
}

std::expected<DatabaseView, DatabaseInitError> DatabaseView::open(const fs::path& path) {
  const auto own_failure = [](DbError error) {
    return std::unexpected(DatabaseInitError{{}, std::move(error)});
  };
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (exists) {
    auto pool = Pool::open(read_only_options(path), PoolOptions{.max_connections = 1});
    if (!pool) return own_failure(DbError::Query(std::move(pool.error())));
    auto conn = pool->acquire();
    if (!conn) return own_failure(DbError::Query(std::move(conn.error())));
    auto current = schema_current(**conn);
    if (!current) return own_failure(DbError::Query(std::move(current.error())));
    if (*current) return DatabaseView(Database(std::move(*pool), path), std::nullopt);
  }
  const fs::path scratch = fs::temp_directory_path(ec) /
                           fmt::format("pellixcore-view-{}-{}.db", ::getpid(), common::now_ms());
  if (exists) {
    if (auto copied = copy_into(path, scratch); !copied) {
      remove_scratch(scratch);
      return own_failure(std::move(copied.error()));
    }
  }
  auto database = detail::open_migrate_seed(scratch);
  if (!database) {
    remove_scratch(scratch);
    return std::unexpected(std::move(database.error()));
  }
  return DatabaseView(std::move(*database), scratch);
}

}  // namespace quroui::db
