// The database of a server under test, read and written from outside with
// the sqlite3 command-line tool while the server runs (WAL lets both work
// on it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/child_process.h"

namespace e2e {

// The server's database file in its data directory.
inline constexpr std::string_view kDatabaseFile = "pellix-backend.db";

}  // namespace e2e

namespace e2e::sqlite {

// `text` as a single-quoted SQL literal.
inline std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Runs `statements` on `database`, waiting up to thirty seconds for the
// server's locks, and returns what the tool printed without the last line
// break (one row per line, columns split by '|'). A failing run is a test
// failure with the tool's message.
inline std::string run_sql(const std::filesystem::path& database, const std::string& statements) {
  auto r = quroui::testkit::run_process(
      {"sqlite3", "-bail", "-batch", "-cmd", ".timeout 30000", database.string(), statements},
      std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0) << "sqlite3 failed: " << r.err << "\n" << statements.substr(0, 400);
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

}  // namespace e2e::sqlite
