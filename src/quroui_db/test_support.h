// Helpers shared by the tests of this component.
#pragma once

#include <cstdint>

#include <spdlog/common.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_db/connection.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quroui::db::testing {

using testkit::TempDir;

// Captures what is logged under the target "quroui_db::database" while it
// lives (every level), replacing the logger registered under that name.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  LogCapture();
  ~LogCapture();
  std::vector<Line> lines() const;
  // Lines at `level` whose text contains `part`.
  std::vector<std::string> find(spdlog::level::level_enum level, std::string_view part) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> saved_sinks_;
  spdlog::level::level_enum saved_level_ = spdlog::level::info;
};

// Runs Debian's sqlite3 command-line tool read-only on `db` with `sql` and
// returns its standard output (list mode, "|" between columns).
std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql);

// How many migrations a fresh database records: one per embedded file.
std::int64_t migration_count();

// Opens `path` with plain settings (no WAL, foreign keys off): for building
// fixtures and for reading results back.
Connection open_plain(const std::filesystem::path& path);

// The whole file as bytes.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The permission bits of a file or directory.
unsigned mode_of(const std::filesystem::path& path);

// Runs this test binary once more with `--gtest_filter=<test>` and the
// environment variables `env` ("NAME=value") added, its output captured.
testkit::ChildProcess spawn_self(const std::string& test, const std::vector<std::string>& env);

}  // namespace quroui::db::testing
