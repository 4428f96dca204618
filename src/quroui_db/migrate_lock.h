// The cross-process start-up lock: an advisory whole-file lock (flock) on a
// file beside the database. Processes starting on one data directory take it
// around the legacy import and around open, repair, migration and seed, so
// that exactly one of them does each. It does not stop SQLite access by a
// process that ignores it.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace quroui::db {

// The lock file of a database: its file name followed by ".migrate.lock" in
// the same directory ("pellix-backend.db" -> "pellix-backend.db.migrate.lock").
// When the path has no usable file name (empty, ".", "..") or the name is not
// valid UTF-8, "quroui.migrate.lock" in that directory.
std::filesystem::path migrate_lock_path(const std::filesystem::path& database_path);

// Holds the lock while it lives; releasing it and closing the file happen on
// destruction. The lock file itself is never deleted.
class MigrateLockGuard {
 public:
  // Creates missing parent directories (0700), opens or creates the file
  // (0600, never truncated) and takes the exclusive lock, blocking the
  // calling thread until it is granted. On failure nothing stays open.
  static std::expected<MigrateLockGuard, std::error_code> acquire(
      const std::filesystem::path& lock_path);

  MigrateLockGuard(MigrateLockGuard&& other) noexcept;
  MigrateLockGuard& operator=(MigrateLockGuard&& other) noexcept;
  MigrateLockGuard(const MigrateLockGuard&) = delete;
  MigrateLockGuard& operator=(const MigrateLockGuard&) = delete;
  ~MigrateLockGuard();

 private:
  explicit MigrateLockGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quroui::db
