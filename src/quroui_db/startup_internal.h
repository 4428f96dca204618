// Pieces of the start-up shared by database.cpp, recovery.cpp and
// legacy_import.cpp. Not for use outside this component.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"

namespace quroui::db::detail {

// The one log target of the data layer's start-up and migrations.
inline constexpr std::string_view kDatabaseLogTarget = "quroui_db::database";
inline std::shared_ptr<spdlog::logger> database_log() { return base::logger(kDatabaseLogTarget); }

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
