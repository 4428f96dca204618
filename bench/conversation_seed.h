// A migrated database for the benchmarks that run turns of one
// conversation: the file under `dir`, with one user and one running
// conversation of theirs. Any failure aborts the run with its message.
//
//   quroui::db::Database db = bench::seeded_conversation_database(dir, "u-1", "conv-1");
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quroui_db/database.h"

namespace bench {

inline quroui::db::Database seeded_conversation_database(const std::filesystem::path& dir,
                                                         std::string_view user_id,
                                                         std::string_view conversation_id) {
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "seeded database: %s\n", what.c_str());
    std::abort();
  };
  auto db = quroui::db::init_database_sync(dir / quroui::db::kDatabaseFileName);
  if (!db) fail(db.error().message());
  auto seeded = db->run_sync(
      [&](quroui::db::Connection& c) -> std::expected<void, quroui::db::DbError> {
        auto user = c.execute(
            "INSERT INTO users (id, username, password_hash, created_at, updated_at) "
            "VALUES (?, ?, '', 1, 1)",
            user_id, user_id);
        if (!user) return std::unexpected(quroui::db::DbError::Query(user.error()));
        auto conversation = c.execute(
            "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
            "updated_at) VALUES (?, ?, 'Bench', 'acp', '{}', 'running', 1, 1)",
            conversation_id, user_id);
        if (!conversation) return std::unexpected(quroui::db::DbError::Query(conversation.error()));
        return {};
      });
  if (!seeded) fail(seeded.error().message());
  return std::move(*db);
}

}  // namespace bench
