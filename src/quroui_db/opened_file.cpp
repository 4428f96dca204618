#include "quroui_db/opened_file.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "quroui_db/startup_internal.h"

namespace quroui::db {

namespace {

// Whether the path `db` was opened on still names the file it has open.
// A VFS without the answer counts as unmoved.
bool has_moved(sqlite3* db) {
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

}  // namespace

std::expected<std::shared_ptr<const OpenedFile>, SqlError> OpenedFile::of(
    sqlite3* db, const std::filesystem::path& path) {
  struct stat st {};
  // The stat and the connection's own check agree only when the path names
  // the file the connection has open.
  if (::stat(path.c_str(), &st) != 0 || has_moved(db)) {
    return std::unexpected(OpenedFile(path, 0, 0).gone());
  }
  return std::make_shared<const OpenedFile>(path, st.st_dev, st.st_ino);
}

std::expected<void, SqlError> OpenedFile::at_path() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
    return std::unexpected(gone());
  }
  return {};
}

std::expected<void, SqlError> OpenedFile::admit(sqlite3* db) const {
  if (auto here = at_path(); !here) return here;
  return check(db);
}

std::expected<void, SqlError> OpenedFile::check(sqlite3* db) const {
  if (has_moved(db)) return std::unexpected(gone());
  return {};
}

SqlError OpenedFile::gone() const {
  if (!logged_.exchange(true)) {
    detail::database_log()->error(
        "Database file {} was deleted or replaced while the server was running; every write is "
        "refused from now on",
        path_.string());
  }
  return SqlError::database(
      SQLITE_READONLY_DBMOVED,
      fmt::format("the database file {} was deleted or replaced while the server was running; "
                  "nothing can be saved until it is put back and the server started again",
                  path_.string()));
}

}  // namespace quroui::db
