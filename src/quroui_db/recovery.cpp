#include "quroui_db/recovery.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/logging.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/migrate_lock.h"
#include "quroui_db/startup_internal.h"

namespace quroui::db {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kCorruptionTexts = {
    "sqlite_corrupt", "database disk image is malformed", "file is not a database", "sqlite_notadb",
    "malformed database schema"};

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Moves the database and the sidecars it has to the backup name. The -wal
// file may hold committed pages of the file: a backup without it would be
// incomplete, and left behind it would be replayed into the new database.
// On failure the moves already made are undone.
std::error_code move_aside(const fs::path& path, const fs::path& backup) {
  const std::array<std::pair<fs::path, fs::path>, 3> moves = {{
      {path, backup},
      {detail::wal_path(path), detail::wal_path(backup)},
      {detail::shm_path(path), detail::shm_path(backup)},
  }};
  std::vector<const std::pair<fs::path, fs::path>*> done;
  for (const auto& move : moves) {
    if (&move != &moves[0] && !entry_exists(move.first)) continue;
    if (std::error_code ec = detail::rename_no_replace(move.first, move.second)) {
      for (auto it = done.rbegin(); it != done.rend(); ++it) {
        (void)detail::rename_no_replace((*it)->second, (*it)->first);
      }
      return ec;
    }
    done.push_back(&move);
  }
  return {};
}

}  // namespace

bool should_attempt_recovery(const DatabaseInitError& error) {
  const DbError::Kind kind = error.source.kind();
  if (kind != DbError::Kind::Query && kind != DbError::Kind::Init) return false;
  std::string text = error.source.message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return std::any_of(kCorruptionTexts.begin(), kCorruptionTexts.end(),
                     [&](std::string_view t) { return text.find(t) != std::string::npos; });
}

fs::path recovery_backup_path(const fs::path& database_path, std::int64_t now_ms) {
  return fs::path(fmt::format("{}.backup.{}", database_path.string(), now_ms));
}

std::expected<Database, DatabaseInitError> recover_and_retry(const fs::path& path,
                                                             const DatabaseInitError& first) {
  // The same lock as every start-up step: two processes that both found the
  // file corrupt must not both move a file aside, or the second would move
  // the database the first has just created and opened.
  const fs::path lock_path = migrate_lock_path(path);
  auto lock = MigrateLockGuard::acquire(lock_path);
  if (!lock) {
    detail::database_log()->warn("Could not acquire database startup lock {}: {}",
                                 lock_path.string(), lock.error().message());
  }
  if (auto again = detail::open_migrate_seed(path); again) {
    detail::database_log()->info("Database at {} opened on a second attempt; no recovery needed",
                                 path.string());
    return again;
  } else if (!should_attempt_recovery(again.error())) {
    return std::unexpected(std::move(again.error()));
  }

  const fs::path backup = recovery_backup_path(path, common::now_ms());
  detail::database_log()->warn("Backing up corrupted database to: {}", backup.string());
  if (std::error_code ec = move_aside(path, backup)) {
    return std::unexpected(DatabaseInitError{
        kStageRecovery,
        DbError::Init(fmt::format(
            "Recovery failed: could not backup corrupted database: {}. Original error: {}",
            ec.message(), first.source.message()))});
  }
  auto retried = detail::open_migrate_seed(path);
  if (!retried) {
    return std::unexpected(DatabaseInitError{
        kStageRecovery,
        DbError::Init(fmt::format("Recovery failed after backup: {}. Original error: {}",
                                  retried.error().message(), first.source.message()))});
  }
  base::log::warn(detail::kDatabaseLogTarget,
                  "Database recovered after corruption-like startup failure",
                  {{"code", "BOOTSTRAP_RECOVERED_DATABASE_CORRUPTION"},
                   {"stage", kStageRecovery},
                   {"backup_path", backup.string()}});
  return retried;
}

}  // namespace quroui::db
