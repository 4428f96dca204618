#include "quroui_db/database.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "base/blocking.h"
#include "base/log.h"
#include "base/private_files.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/migrate_lock.h"
#include "quroui_db/migrator.h"
#include "quroui_db/recovery.h"
#include "quroui_db/startup_internal.h"

namespace quroui::db {

namespace fs = std::filesystem;

namespace {

// Runs `work` on a thread of its own and resumes the awaiting coroutine on
// its executor with the result (or what `work` threw).
template <class T>
base::Task<T> on_own_thread(std::function<T()> work) {
  std::optional<T> result;
  // A named job: GCC 12 destroys owning temporaries inside co_await twice.
  std::function<void()> job = [&result, &work] { result.emplace(work()); };
  co_await base::run_on_own_thread(std::move(job));
  co_return std::move(*result);
}

// The database file and its sidecars hold secrets: owner access only. Files
// created by this process are made 0600; an existing file with wider bits
// (a copy made by another program) is narrowed. Failures are ignored: the
// open that follows reports a file it cannot use.
void restrict_file_modes(const fs::path& path) {
  for (const fs::path& p : {path, detail::wal_path(path), detail::shm_path(path)}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      (void)::chmod(p.c_str(), st.st_mode & 0700);
    }
  }
}

}  // namespace

// --- Database -------------------------------------------------------------------------

struct Database::State {
  State(Pool p, fs::path file) : pool(std::move(p)), path(std::move(file)) {}
  ~State() {
    if (!blocking) return;
    if (blocking->get_executor().running_in_this_thread()) {
      // The last handle went away on one of the pool's own threads, which
      // cannot join itself: let another thread do the joining.
      blocking->stop();
      std::thread([pool = std::move(blocking)]() mutable { pool.reset(); }).detach();
    } else {
      blocking->join();
    }
  }

  // The blocking thread pool, started on first use: start-up code and tests
  // that only use run_sync() never start a thread.
  boost::asio::thread_pool& executor() {
    std::call_once(started, [&] {
      blocking = std::make_unique<boost::asio::thread_pool>(pool.options().max_connections);
    });
    return *blocking;
  }

  Pool pool;
  fs::path path;
  std::once_flag started;
  std::unique_ptr<boost::asio::thread_pool> blocking;
};

Database::Database(Pool pool, fs::path path)
    : state_(std::make_shared<State>(std::move(pool), std::move(path))) {}

const Pool& Database::pool() const { return state_->pool; }
const fs::path& Database::path() const { return state_->path; }

base::Task<void> Database::hand_off(std::function<void()> job) const {
  // Steps that already run on the process-wide blocking pool run the job in
  // place (base::run_on_blocking_pool).
  if (base::is_blocking_pool(co_await boost::asio::this_coro::executor)) {
    job();
    co_return;
  }
  // The frame keeps the state (and with it the thread pool) alive meanwhile.
  std::shared_ptr<State> state = state_;
  co_await base::run_blocking_on(state->executor(), std::move(job));
}

base::Task<void> Database::close() const {
  const Database self = *this;
  std::function<void()> job = [&self] { self.pool().close(); };
  co_await self.hand_off(std::move(job));
}

void Database::close_sync() const { pool().close(); }

// --- start-up ----------------------------------------------------------------------

namespace detail {

fs::path wal_path(const fs::path& path) { return fs::path(path.string() + "-wal"); }
fs::path shm_path(const fs::path& path) { return fs::path(path.string() + "-shm"); }

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return std::error_code(err, std::system_category());
  // A file system without RENAME_NOREPLACE: link() also refuses an
  // existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::system_category());
  if (::unlink(from.c_str()) != 0) return std::error_code(errno, std::system_category());
  return {};
}

std::expected<Database, DatabaseInitError> open_migrate_seed(const fs::path& path) {
  restrict_file_modes(path);
  ConnectOptions connect;
  connect.path = path;
  auto pool = Pool::open(connect, PoolOptions{});
  if (!pool) return std::unexpected(DatabaseInitError{kStageOpen, DbError::Query(pool.error())});
  if (auto migrated = run_migrations_staged(*pool); !migrated) {
    pool->close();
    return std::unexpected(std::move(migrated.error()));
  }
  if (auto seeded = ensure_system_user(*pool); !seeded) {
    pool->close();
    return std::unexpected(DatabaseInitError{kStageSeed, DbError::Query(seeded.error())});
  }
  detail::database_log()->info("Database initialized at {}", path.string());
  return Database(std::move(*pool), path);
}

}  // namespace detail

std::expected<void, SqlError> ensure_system_user(const Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  const std::int64_t now = common::now_ms();
  constexpr std::string_view kInsert =
      "INSERT OR IGNORE INTO users (id, username, password_hash, created_at, updated_at) "
      "VALUES (?, ?, '', ?, ?)";
  auto inserted = (*conn)->execute(kInsert, kSystemUserId, "admin", now, now);
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted > 0) return {};
  auto exists =
      (*conn)->fetch_one<bool>("SELECT COUNT(*) > 0 FROM users WHERE id = ?", kSystemUserId);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  // Another account is named "admin": local mode still needs its own row.
  auto fallback = (*conn)->execute(kInsert, kSystemUserId, kSystemUserId, now, now);
  if (!fallback) return std::unexpected(fallback.error());
  if (*fallback > 0) {
    detail::database_log()->warn(
        "User name \"admin\" belongs to another account; system user {} seeded with user "
        "name {}",
        kSystemUserId, kSystemUserId);
  } else {
    detail::database_log()->warn(
        "System user {} could not be seeded: user names \"admin\" and {} are taken", kSystemUserId,
        kSystemUserId);
  }
  return {};
}

std::expected<Database, DatabaseInitError> try_init_file_staged(const fs::path& path) {
  const fs::path lock_path = migrate_lock_path(path);
  auto lock = MigrateLockGuard::acquire(lock_path);
  if (!lock) {
    detail::database_log()->warn("Could not acquire database startup lock {}: {}",
                                 lock_path.string(), lock.error().message());
  }
  return detail::open_migrate_seed(path);
  // The lock, if held, is released here, after the pool of a failed attempt
  // was closed.
}

std::expected<Database, DatabaseInitError> init_database_staged_sync(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (std::error_code ec = base::create_private_directories(parent)) {
      return std::unexpected(DatabaseInitError{
          kStageOpen,
          DbError::Init(fmt::format("Failed to create database directory: {}", ec.message()))});
    }
  }
  auto first = try_init_file_staged(path);
  if (first) return first;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return first;
  if (!should_attempt_recovery(first.error())) return first;
  detail::database_log()->warn("Database initialization failed, attempting recovery: {}",
                               first.error().message());
  return recover_and_retry(path, first.error());
}

base::Task<std::expected<Database, DatabaseInitError>> init_database_staged(fs::path path) {
  // Named, not a temporary inside the co_await expression: GCC 12 destroys
  // such temporaries twice when they own resources.
  std::function<std::expected<Database, DatabaseInitError>()> work = [path = std::move(path)] {
    return init_database_staged_sync(path);
  };
  auto db = co_await on_own_thread(std::move(work));
  co_return db;
}

std::expected<Database, DbError> init_database_sync(const fs::path& path) {
  auto db = init_database_staged_sync(path);
  if (!db) return std::unexpected(std::move(db.error().source));
  return std::move(*db);
}

base::Task<std::expected<Database, DbError>> init_database(fs::path path) {
  auto staged = init_database_staged(std::move(path));
  auto db = co_await std::move(staged);
  if (!db) co_return std::unexpected(std::move(db.error().source));
  co_return std::move(*db);
}

}  // namespace quroui::db
