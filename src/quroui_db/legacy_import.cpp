#include "quroui_db/legacy_import.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/logging.h"
#include "quroui_db/migrate_lock.h"
#include "quroui_db/startup_file_op.h"
#include "quroui_db/startup_internal.h"

namespace quroui::db {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void remove_quietly(const fs::path& p) { (void)::unlink(p.c_str()); }

std::error_code os_error() { return std::error_code(errno, std::system_category()); }

std::error_code sqlite_error(int rc) { return std::error_code(rc, sqlite_category()); }

// Removes what an earlier, interrupted attempt left at `tmp` and creates it
// empty with owner-only permission bits.
std::error_code fresh_private_file(const fs::path& tmp) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    remove_quietly(fs::path(tmp.string() + suffix));
  }
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error();
  ::close(fd);
  return {};
}

// Copies the bytes of `from` into `to` (an existing private file).
std::error_code copy_bytes(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error();
  int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) {
    std::error_code ec = os_error();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = os_error();
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buffer + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ec = os_error();
        break;
      }
      off += w;
    }
    if (ec) break;
  }
  if (!ec && ::fsync(out) != 0) ec = os_error();
  ::close(in);
  ::close(out);
  return ec;
}

// Copies the legacy database into `tmp` through SQLite's online backup API:
// the copy includes what the legacy database holds only in its write-ahead
// log, and the legacy files are opened read-only.
std::error_code copy_database(const fs::path& legacy, const fs::path& tmp) {
  // Plain open first, so that a file held or protected by another program
  // reports the operating system's error (which may be worth a retry).
  int probe = ::open(legacy.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return os_error();
  ::close(probe);
  if (std::error_code ec = fresh_private_file(tmp)) return ec;

  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  int rc = sqlite3_open_v2(legacy.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(src, 5000);
    rc = sqlite3_open_v2(tmp.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr);
  }
  if (rc == SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
    if (backup == nullptr) {
      rc = sqlite3_extended_errcode(dst);
    } else {
      rc = sqlite3_backup_step(backup, -1);
      int finished = sqlite3_backup_finish(backup);
      if (rc == SQLITE_DONE) rc = finished;
    }
  }
  sqlite3_close_v2(dst);
  sqlite3_close_v2(src);
  if (rc == SQLITE_OK || rc == SQLITE_DONE) return {};

  const int primary = rc & 0xff;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
    // Not readable as a database: copy the bytes as they are. Opening the
    // copy then fails as corrupt and start-up sets it aside and begins with
    // a new database; the legacy file itself stays untouched.
    detail::database_log()->warn(
        "Legacy database {} is not readable as a database ({}); copying its bytes", legacy.string(),
        sqlite3_errstr(rc));
    return copy_bytes(legacy, tmp);
  }
  return sqlite_error(rc);
}

}  // namespace

std::expected<void, DbError> maybe_copy_legacy_database(const fs::path& target) {
  if (path_exists(target)) return {};
  const fs::path legacy = target.parent_path() / kLegacyDatabaseFileName;
  if (!path_exists(legacy)) return {};

  const fs::path lock_path = migrate_lock_path(target);
  auto lock = MigrateLockGuard::acquire(lock_path);
  if (!lock) {
    base::log::warn(detail::kDatabaseLogTarget,
                    "Could not acquire legacy database copy lock; continuing without it",
                    {{"lock", lock_path.string()}, {"error", lock.error().message()}});
  }
  // Another process imported it while this one waited for the lock.
  if (path_exists(target)) return {};

  const fs::path tmp = fs::path(target).replace_extension("db.tmp");
  if (std::error_code ec = retry_startup_file_op("copy legacy database", legacy,
                                                 [&] { return copy_database(legacy, tmp); })) {
    return std::unexpected(
        DbError::Init(fmt::format("Failed to copy legacy database: {}", ec.message())));
  }
  if (path_exists(target)) {
    remove_quietly(tmp);
    return {};
  }
  std::error_code renamed = retry_startup_file_op(
      "rename temp database", tmp, [&] { return detail::rename_no_replace(tmp, target); });
  if (renamed) {
    if (!path_exists(target)) {
      return std::unexpected(
          DbError::Init(fmt::format("Failed to rename temp database: {}", renamed.message())));
    }
    base::log::warn(
        detail::kDatabaseLogTarget,
        "Legacy database target appeared after rename failed; using existing target",
        {{"target", target.string()}, {"tmp", tmp.string()}, {"error", renamed.message()}});
    remove_quietly(tmp);
  } else {
    // Left by an earlier database at this path: a -wal would be replayed
    // into the imported file.
    remove_quietly(detail::wal_path(target));
    remove_quietly(detail::shm_path(target));
  }
  detail::database_log()->info("Copied legacy database {} -> {}", legacy.string(), target.string());
  return {};
}

}  // namespace quroui::db
