// Recovery from a database file that reads as corrupt: the file is moved
// aside under a backup name and a new database is created in its place.
// Nothing is deleted; backups are never read or removed by the backend.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "quroui_db/database.h"
#include "quroui_db/error.h"

namespace quroui::db {

// True when a failed attempt reads like file corruption: its DbError is a
// Query or Init error whose text, in small letters, contains
// "sqlite_corrupt", "database disk image is malformed", "file is not a
// database", "sqlite_notadb" or "malformed database schema". Migration,
// NotFound and Conflict errors never trigger recovery.
bool should_attempt_recovery(const DatabaseInitError& error);

// "{database path}.backup.{now_ms}".
std::filesystem::path recovery_backup_path(const std::filesystem::path& database_path,
                                           std::int64_t now_ms);

// Called by init_database_staged_sync() for an existing file after a
// corruption-like failure. Under the migrate lock: when the file meanwhile
// opens (another process starting at the same time has already recovered
// it), that database is used. Otherwise the file and its -wal and -shm
// files are renamed to the backup name (warn "Backing up corrupted database
// to: {}") and one more attempt creates a new database; on success a warn
// line with code=BOOTSTRAP_RECOVERED_DATABASE_CORRUPTION.
// Failures have stage "database.recovery" and an Init error:
//   "Recovery failed: could not backup corrupted database: {}. Original error: {}"
//   "Recovery failed after backup: {}. Original error: {}"
std::expected<Database, DatabaseInitError> recover_and_retry(const std::filesystem::path& path,
                                                             const DatabaseInitError& first);

}  // namespace quroui::db
