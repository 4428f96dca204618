#include "quroui_db/startup_file_op.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

#include "quroui_db/test_support.h"

namespace quroui::db {
namespace {

using std::chrono::milliseconds;

std::error_code os(int e) { return std::error_code(e, std::system_category()); }

TEST(StartupFileOp, RetriesOnlyBusyOrLockedErrors) {
  struct Case {
    std::string name;
    std::vector<std::error_code> results;  // one per attempt; the last repeats
    int attempts;
    std::size_t warn_lines;
    std::error_code returned;
  };
  const Case cases[] = {
      {"permission denied throughout", {os(EACCES)}, 6, 5, os(EACCES)},
      {"busy twice, then done", {os(EBUSY), os(EBUSY), {}}, 3, 2, {}},
      {"text file busy once", {os(ETXTBSY), {}}, 2, 1, {}},
      {"not found: at once", {os(ENOENT)}, 1, 0, os(ENOENT)},
      {"I/O error: at once", {os(EIO)}, 1, 0, os(EIO)},
      {"broken pipe: at once", {os(EPIPE)}, 1, 0, os(EPIPE)},
      {"no space: at once", {os(ENOSPC)}, 1, 0, os(ENOSPC)},
      {"SQLite busy, then done", {std::error_code(SQLITE_BUSY, sqlite_category()), {}}, 2, 1, {}},
      {"SQLite not a database: at once",
       {std::error_code(SQLITE_NOTADB, sqlite_category())},
       1,
       0,
       std::error_code(SQLITE_NOTADB, sqlite_category())},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    int attempts = 0;
    std::vector<milliseconds> slept;
    std::error_code result = retry_startup_file_op(
        "copy legacy database", "/data/quroui.db",
        [&] {
          const std::error_code& r =
              c.results[std::min<std::size_t>(attempts, c.results.size() - 1)];
          ++attempts;
          return r;
        },
        [&](milliseconds d) { slept.push_back(d); });
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(result, c.returned) << c.name;
    EXPECT_EQ(log.find(spdlog::level::warn, "Startup file operation failed; retrying").size(),
              c.warn_lines)
        << c.name;
    EXPECT_EQ(slept.size(), c.warn_lines) << c.name;
  }
}

TEST(StartupFileOp, LogsEachRetryWithItsFields) {
  testing::LogCapture log;
  std::vector<milliseconds> slept;
  (void)retry_startup_file_op(
      "rename temp database", "/data/pellix-backend.db.tmp", [] { return os(EACCES); },
      [&](milliseconds d) { slept.push_back(d); });
  EXPECT_EQ(slept,
            (std::vector<milliseconds>{milliseconds(50), milliseconds(100), milliseconds(200),
                                       milliseconds(400), milliseconds(800)}));
  auto lines = log.find(spdlog::level::warn, "Startup file operation failed; retrying");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "Startup file operation failed; retrying operation=\"rename temp database\" "
            "path=/data/pellix-backend.db.tmp attempt=1 retry_after_ms=50 raw_os_error=13 "
            "error=\"Permission denied\"");
  EXPECT_NE(lines[4].find("attempt=5 retry_after_ms=800"), std::string::npos);
}

}  // namespace
}  // namespace quroui::db
