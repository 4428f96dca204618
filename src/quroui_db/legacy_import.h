// The one-time import of the legacy desktop application's database.
#pragma once

#include <expected>
#include <filesystem>

#include "quroui_db/error.h"

namespace quroui::db {

// The legacy database's file name, in the same directory as the database.
inline constexpr std::string_view kLegacyDatabaseFileName = "quroui.db";

// When the database file does not exist yet and "quroui.db" lies beside it,
// copies the legacy database into place (once: afterwards the file exists),
// so that the first open migrates the user's old data.
//
// The copy goes through SQLite's online backup API into a temporary file
// (the database path with its extension replaced by "db.tmp"), so what the
// legacy database still holds only in its write-ahead log is imported too
// and the legacy files are only read. A legacy file SQLite cannot read as a
// database is copied byte for byte instead (the start-up then sets it aside
// as corrupt). The temporary file is renamed into place without ever
// replacing a database that appeared meanwhile; stale -wal and -shm files of
// the target are removed. Copy and rename are retried on busy or locked
// errors (retry_startup_file_op). Runs under the migrate lock; blocks the
// calling thread.
//
// Errors: Init "Failed to copy legacy database: {}" and
// Init "Failed to rename temp database: {}".
std::expected<void, DbError> maybe_copy_legacy_database(const std::filesystem::path& target);

}  // namespace quroui::db
