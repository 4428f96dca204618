#include "quroui_db/opened_file.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <string>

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
  return sidecars_in_place();
}

std::expected<void, SqlError> OpenedFile::sidecars_in_place() const {
  struct Sidecar {
    const char* suffix;
    const char* what;
  };
  static constexpr Sidecar kSidecars[] = {{"-wal", "database's log file"},
                                          {"-shm", "database's shared index file"}};
  for (std::size_t i = 0; i < std::size(kSidecars); ++i) {
    const std::filesystem::path file = path_.string() + kSidecars[i].suffix;
    struct stat st {};
    const bool there = ::stat(file.c_str(), &st) == 0;
    std::lock_guard lock(mu_);
    std::optional<Identity>& seen = sidecars_[i];
    if (!seen) {
      // Not seen yet: SQLite makes both when a connection first reads.
      if (there && connections_ > 0) seen = Identity{st.st_dev, st.st_ino};
      continue;
    }
    if (!there || st.st_dev != seen->device || st.st_ino != seen->inode) {
      return std::unexpected(gone(file, kSidecars[i].what));
    }
  }
  return {};
}

void OpenedFile::connection_opened() const {
  {
    std::lock_guard lock(mu_);
    ++connections_;
  }
  // A connection set up in WAL mode has read the file, so it has both open:
  // the check learns them now, before anything can take them away.
  (void)sidecars_in_place();
}

void OpenedFile::connection_closed() const {
  std::lock_guard lock(mu_);
  if (--connections_ > 0) return;
  // The last connection's close copied the log back and removed both; the
  // next connection makes them anew.
  for (auto& sidecar : sidecars_) sidecar.reset();
}

SqlError OpenedFile::gone() const { return gone(path_, "database file"); }

SqlError OpenedFile::gone(const std::filesystem::path& file, std::string_view what) const {
  if (!logged_.exchange(true)) {
    std::string subject(what);
    subject[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(subject[0])));
    detail::database_log()->error(
        "{} {} was deleted or replaced while the server was running; every write is refused from "
        "now on",
        subject, file.string());
  }
  return SqlError::database(
      SQLITE_READONLY_DBMOVED,
      fmt::format("the {} {} was deleted or replaced while the server was running; nothing can "
                  "be saved until it is put back and the server started again",
                  what, file.string()));
}

}  // namespace quroui::db
