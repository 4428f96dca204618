// The database file a pool opened, so that its connections notice when its
// path no longer names it: the file was deleted (a user cleaning up the data
// directory), moved away or replaced by another file. SQLite goes on
// writing into a deleted file, whose inode nobody can open any more and
// which vanishes with the last connection; a new connection would create an
// empty database at the path. Either way every later write would be lost at
// the next start. A write that meets a gone file fails instead, with
// SQLite's own code for it, SQLITE_READONLY_DBMOVED.
//
// The check is one stat() of the path against the inode the connection
// holds open (SQLite's SQLITE_FCNTL_HAS_MOVED), made when a write
// transaction starts and again when it has ended: a write is acknowledged
// only when its commit went into the file at the path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>

#include "quroui_db/error.h"

struct sqlite3;

namespace quroui::db {

class OpenedFile {
 public:
  // The file that `db` (a connection opened on `path`) has open; fails with
  // the error of gone() when `path` does not name it (any more).
  static std::expected<std::shared_ptr<const OpenedFile>, SqlError> of(
      sqlite3* db, const std::filesystem::path& path);

  OpenedFile(const std::filesystem::path& path, dev_t device, ino_t inode)
      : path_(path), device_(device), inode_(inode) {}

  // Whether the path still names this file; else the error of gone().
  std::expected<void, SqlError> at_path() const;

  // A connection opened on the path later: it must have this same file
  // open, else the error of gone().
  std::expected<void, SqlError> admit(sqlite3* db) const;

  // For a connection admitted before: the error of gone() once the path no
  // longer names the file it has open.
  std::expected<void, SqlError> check(sqlite3* db) const;

  // The error of a write refused because the file is gone, naming the path.
  // The first one is logged (error level, target quroui_db::database).
  SqlError gone() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  dev_t device_;
  ino_t inode_;
  mutable std::atomic<bool> logged_{false};
};

}  // namespace quroui::db
