// Pieces of the start-up shared by database.cpp, recovery.cpp and
// legacy_import.cpp. Not for use outside this component.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "quroui_db/database.h"
#include "quroui_db/error.h"

namespace quroui::db::detail {

// Open, repair, migrate and seed, without taking the migrate lock (the
// caller holds it, or could not take it).
std::expected<Database, DatabaseInitError> open_migrate_seed(const std::filesystem::path& path);

// SQLite's sidecar files of a database: "<path>-wal" and "<path>-shm".
std::filesystem::path wal_path(const std::filesystem::path& path);
std::filesystem::path shm_path(const std::filesystem::path& path);

// Renames `from` to `to` unless `to` exists (then EEXIST): unlike rename(2)
// it never replaces a file another process has just created.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace quroui::db::detail
