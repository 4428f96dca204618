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
//
// The log (-wal) and the shared index (-shm) beside the file are watched
// the same way: SQLite's connections keep using the ones they opened, so a
// deleted log takes every commit not yet copied back with it, and a
// connection opened after the deletion makes new ones beside the file, two
// indexes of one database, which corrupts it. Their inodes are learnt the
// first time a check finds them while connections are open, and forgotten
// when the last connection of the file closes, which is when SQLite itself
// removes them. A write or a new connection that finds either one gone
// fails as for the database file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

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

  // Whether the -wal and -shm the open connections use are still at their
  // paths; else the error of gone() naming the one that is not.
  std::expected<void, SqlError> sidecars_in_place() const;

  // A connection of the file was opened, or closed (after its close).
  void connection_opened() const;
  void connection_closed() const;

  // The error of a write refused because the file is gone, naming the path.
  // The first one is logged (error level, target quroui_db::database).
  SqlError gone() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
  };
  SqlError gone(const std::filesystem::path& file, std::string_view what) const;

  std::filesystem::path path_;
  dev_t device_;
  ino_t inode_;
  mutable std::atomic<bool> logged_{false};

  mutable std::mutex mu_;
  // Under mu_: the open connections, and the -wal and -shm they use once
  // a check has seen them.
  mutable int connections_ = 0;
  mutable std::optional<Identity> sidecars_[2];  // -wal, -shm
};

}  // namespace quroui::db
