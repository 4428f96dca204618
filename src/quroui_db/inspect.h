// A look at the database file that never changes it: what is wrong with it,
// what the next start-up would do about that, and a view of its data for
// reading. For the `doctor` command, which a user runs beside a live server
// or on a file whose data they fear lost.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quroui_db/database.h"
#include "quroui_db/error.h"

namespace quroui::db {

struct DatabaseInspection {
  enum class State {
    Absent,   // no file yet: a start creates one (or imports the legacy one)
    Healthy,  // opens and passes SQLite's quick check
    Damaged,  // does not open, or the quick check names problems
  };
  State state = State::Absent;
  // SQLite's own words for what is wrong: the error of the open or of the
  // start-up's first reads, or the quick check's lines.
  std::vector<std::string> problems;
  // Damaged only: the start-up would move the file (with its -wal and
  // -shm) aside and begin with an empty database, because its first reads
  // fail the way corruption does. Otherwise it opens the file as it is.
  bool start_moves_aside = false;
};

// Opens `path` read-only (database.h's ConnectOptions::read_only), reads
// what the start-up reads first (the schema, the migration bookkeeping, the
// users) and runs PRAGMA quick_check. A file that is no regular file (a
// directory, say) fails with DbError Init. Blocks the calling thread.
std::expected<DatabaseInspection, DbError> inspect_database(const std::filesystem::path& path);

// A database to read the data a start-up would serve from `path`, opened
// without changing `path`: the file itself, read-only, when a start would
// neither migrate nor refuse it; otherwise a scratch copy in the temporary
// directory, put through the start-up's own steps (repair, migrations,
// seed; an empty database when `path` does not exist). The scratch files
// are removed by close().
class DatabaseView {
 public:
  // A failure of the start-up's steps on the copy keeps its stage: a start
  // refuses `path` the same way. The view's own failures (reading `path`,
  // making the copy) have an empty stage.
  static std::expected<DatabaseView, DatabaseInitError> open(const std::filesystem::path& path);
  DatabaseView(DatabaseView&&) noexcept;
  DatabaseView& operator=(DatabaseView&&) noexcept;
  ~DatabaseView();

  const Database& database() const { return *database_; }
  // Closes the database and removes a scratch copy.
  void close();

 private:
  DatabaseView(Database database, std::optional<std::filesystem::path> scratch);
  std::optional<Database> database_;
  std::optional<std::filesystem::path> scratch_;
};

}  // namespace quroui::db
