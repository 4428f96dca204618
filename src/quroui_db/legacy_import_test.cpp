#include "quroui_db/legacy_import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/json.h"
#include "quroui_db/database.h"
#include "quroui_db/models/agent_metadata.h"
#include "quroui_db/models/conversation.h"
#include "quroui_db/models/team.h"
#include "quroui_db/models/user.h"
#include "quroui_db/test_support.h"

namespace quroui::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Builds "quroui.db" from the fixture script, leaving everything in its
// write-ahead log (as when the desktop application was killed): a copy of
// the main file alone would hold none of the rows.
fs::path make_legacy(const TempDir& dir) {
  const fs::path legacy = dir / "quroui.db";
  ConnectOptions options;
  options.path = legacy;
  options.foreign_keys = false;
  auto conn = Connection::open(options);
  EXPECT_TRUE(conn);
  sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  EXPECT_TRUE(conn->execute_batch("PRAGMA wal_autocheckpoint = 0"));
  auto done = conn->execute_batch(
      testing::read_file(fs::path(QUROUI_DB_FIXTURES_DIR) / "legacy_quroui.sql"));
  EXPECT_TRUE(done) << done.error().message();
  return legacy;
}

template <class T>
std::vector<T> all(const Database& db, std::string_view sql) {
  auto rows = db.run_sync([&](Connection& c) -> std::expected<std::vector<T>, DbError> {
    auto r = c.fetch_all<T>(sql);
    if (!r) return std::unexpected(DbError::Query(r.error()));
    return std::move(*r);
  });
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? std::move(*rows) : std::vector<T>{};
}

template <class T>
T one(const Database& db, std::string_view sql) {
  auto rows = all<T>(db, sql);
  EXPECT_EQ(rows.size(), 1u) << sql;
  return rows.empty() ? T{} : rows.front();
}

base::Json json(const std::string& text) { return base::Json::parse(text); }

TEST(LegacyImport, ImportsOnceAndNormalisesTheLegacyRows) {
  TempDir dir;
  const fs::path legacy = make_legacy(dir);
  ASSERT_GT(fs::file_size(dir / "quroui.db-wal"), 0u);
  const std::string legacy_main = testing::read_file(legacy);
  const std::string legacy_wal = testing::read_file(dir / "quroui.db-wal");
  const fs::path target = dir / "pellix-backend.db";

  testing::LogCapture log;
  ASSERT_TRUE(maybe_copy_legacy_database(target));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dir / "pellix-backend.db.tmp"));
  EXPECT_EQ(testing::mode_of(target), 0600u);
  EXPECT_EQ(log.find(spdlog::level::info, "Copied legacy database").size(), 1u);
  EXPECT_EQ(log.find(spdlog::level::info, "Copied legacy database").front(),
            "Copied legacy database " + legacy.string() + " -> " + target.string());
  // A second call finds the target and does nothing.
  ASSERT_TRUE(maybe_copy_legacy_database(target));
  EXPECT_EQ(log.find(spdlog::level::info, "Copied legacy database").size(), 1u);

  auto opened = init_database_staged_sync(target);
  ASSERT_TRUE(opened) << opened.error().message();
  const Database& db = *opened;
  // The legacy files were only read.
  EXPECT_EQ(testing::read_file(legacy), legacy_main);
  EXPECT_EQ(testing::read_file(dir / "quroui.db-wal"), legacy_wal);

  // Migration 7 was recorded by the reconciliation, the others ran.
  EXPECT_EQ(one<std::int64_t>(db, "SELECT COUNT(*) FROM _sqlx_migrations WHERE success = 1"),
            testing::migration_count());
  EXPECT_EQ(one<std::int64_t>(db, "SELECT execution_time FROM _sqlx_migrations WHERE version = 7"),
            0);
  EXPECT_EQ(log.find(spdlog::level::info, "Recorded reconciled MCP schema migration 7").size(), 1u);

  auto conversation = [&](std::string_view id) {
    return one<models::ConversationRow>(
        db, fmt::format("SELECT * FROM conversations WHERE id = '{}'", id));
  };
  // A: renames.
  EXPECT_EQ(json(conversation("c_both_names").extra),
            json(R"({"agentName":"Old","agent_name":"New"})"));
  EXPECT_EQ(json(conversation("c_acp").extra),
            json(R"({"acp_session_id":"sess-new","backend":"claude","teamId":"team-1",
                    "team_id":"team-1","cli_path":"/usr/bin/claude",
                    "legacy_team_mcp_stdio_config":{"port":1}})"));
  EXPECT_EQ(json(conversation("c_usage_only").extra), json(R"({"lastContextLimit":100})"));
  // B: the model list.
  EXPECT_EQ(
      conversation("c_model_list").model,
      std::optional<std::string>(R"({"provider_id":"prov-1","model":"m-b","use_model":null})"));
  EXPECT_EQ(conversation("c_model_nouse").model,
            std::optional<std::string>(R"({"id":"prov-1","model":["m-a"]})"));
  // D: NULLs take the defaults; pinned was added by the repair.
  auto nulls = conversation("c_nulls");
  EXPECT_EQ(nulls.extra, "{}");
  EXPECT_EQ(nulls.status, std::optional<std::string>("pending"));
  EXPECT_FALSE(nulls.pinned);
  // Migration 5: REAL times become whole milliseconds.
  auto real = conversation("c_real_time");
  EXPECT_EQ(real.created_at, 12);
  EXPECT_EQ(real.updated_at, 13);
  // Text that is not JSON is kept, wrapped, and did not stop the start.
  EXPECT_EQ(json(conversation("c_bad_json").extra),
            json(R"({"legacy_invalid_extra":"not json {"})"));

  // E: one acp_session row for the ACP conversation naming a session.
  EXPECT_EQ(testing::sqlite3_cli(target, "SELECT * FROM acp_session"),
            "c_acp|claude|builtin||sess-new|idle|{}||\n");

  // Messages: defaults, and the row that still breaks a CHECK left out.
  EXPECT_EQ(testing::sqlite3_cli(target, "SELECT id, content, hidden FROM messages ORDER BY id"),
            "m_nulls|{}|0\nm_plain|{\"content\":\"hi\"}|0\n");

  // C: team slots.
  auto team = [&](std::string_view id) {
    return one<models::TeamRow>(db, fmt::format("SELECT * FROM teams WHERE id = '{}'", id));
  };
  auto legacy_team = team("t_legacy");
  EXPECT_EQ(legacy_team.agents_version, "1.0.1");
  EXPECT_EQ(
      legacy_team.agents,
      R"([{"slot_id":"slot-1","name":"Lead","role":"lead","conversation_id":"","backend":"claude",)"
      R"("model":"","status":"pending","conversation_type":"","cli_path":null,"custom_agent_id":null}])");
  EXPECT_EQ(legacy_team.lead_agent_id, std::nullopt);
  EXPECT_EQ(team("t_empty").agents_version, "1.0.1");
  EXPECT_EQ(team("t_empty").agents, "[]");
  EXPECT_EQ(team("t_no_slot_id").agents_version, "1.0.0");
  EXPECT_EQ(team("t_no_slot_id").agents, R"([{"name":"x"}])");

  EXPECT_EQ(testing::sqlite3_cli(target, "SELECT id, type FROM mailbox ORDER BY id"),
            "mb_idle|idle_notification\nmb_null_type|message\nmb_unknown_type|message\n");
  EXPECT_EQ(
      testing::sqlite3_cli(
          target, "SELECT id, status, coalesce(metadata, 'NULL') FROM team_tasks ORDER BY id"),
      "tt_empty_metadata|pending|NULL\ntt_null_status|pending|{\"k\":1}\n");
  EXPECT_EQ(
      testing::sqlite3_cli(target,
                           "SELECT enabled, execution_mode, run_count, retry_count, max_retries, "
                           "coalesce(skill_content, 'NULL') FROM cron_jobs"),
      "1|existing|0|0|3|NULL\n");
  EXPECT_EQ(testing::sqlite3_cli(target, "SELECT allow_insecure, status FROM remote_agents"),
            "0|unknown\n");
  EXPECT_EQ(
      testing::sqlite3_cli(
          target, "SELECT id, last_test_status, coalesce(deleted_at, 'NULL') FROM mcp_servers"),
      "mcp_1|connected|NULL\n");

  // The rebuilt tables take what the legacy constraints refused.
  EXPECT_TRUE(db.run_sync([](Connection& c) -> std::expected<void, DbError> {
    auto r = c.execute(
        "INSERT INTO assistant_sessions (id, user_id, agent_type, created_at, last_activity) "
        "VALUES ('as_2', 'au_1', 'claude', 1, 1)");
    if (!r) return std::unexpected(DbError::Query(r.error()));
    return {};
  }));

  // Catalogue rows that existed in the legacy file.
  auto agent = [&](std::string_view id) {
    return one<models::AgentMetadataRow>(
        db, fmt::format("SELECT * FROM agent_metadata WHERE id = '{}'", id));
  };
  auto claude = agent("2d23ff1c");
  EXPECT_EQ(claude.command, std::nullopt);
  EXPECT_EQ(claude.args, std::optional<std::string>("[]"));
  EXPECT_EQ(claude.agent_source_info, std::optional<std::string>(R"({"binary_name":"claude"})"));
  auto qoder = agent("1e4afc51");
  EXPECT_EQ(qoder.command, std::optional<std::string>("/opt/qoder/bin/qoder"));
  EXPECT_NE(qoder.agent_capabilities, std::nullopt);
  auto goose = agent("600c6601");
  EXPECT_EQ(goose.agent_capabilities, std::optional<std::string>(R"({"load_session":false})"));
  auto openclaw = agent("b7e8a9c4");
  EXPECT_EQ(openclaw.name, "OpenClaw");
  EXPECT_EQ(openclaw.backend, std::optional<std::string>("openclaw"));
  EXPECT_EQ(openclaw.agent_source, "builtin");
  EXPECT_TRUE(openclaw.enabled);
  EXPECT_EQ(openclaw.sort_order, 3140);
  EXPECT_EQ(openclaw.created_at, 5);
  EXPECT_GT(openclaw.updated_at, 5);
  EXPECT_EQ(openclaw.description, std::optional<std::string>("kept description"));
  EXPECT_EQ(openclaw.agent_capabilities, std::optional<std::string>(R"({"load_session":true})"));
  auto custom = agent("custom01");
  EXPECT_EQ(custom.updated_at, 100);
  EXPECT_EQ(one<std::int64_t>(db, "SELECT COUNT(*) FROM agent_metadata"), 22);

  // "admin" was taken: the system user exists under its own id anyway.
  auto users = all<models::User>(db, "SELECT * FROM users ORDER BY id");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].id, "system_default_user");
  EXPECT_EQ(users[0].username, "system_default_user");
  EXPECT_EQ(users[0].password_hash, "");
  EXPECT_EQ(users[1].username, "admin");
  EXPECT_EQ(log.find(spdlog::level::warn, "User name \"admin\" belongs to another account").size(),
            1u);

  EXPECT_EQ(testing::sqlite3_cli(target, "PRAGMA integrity_check"), "ok\n");
}

TEST(LegacyImport, DoesNothingWhenTheDatabaseExists) {
  TempDir dir;
  make_legacy(dir);
  const fs::path target = dir / "pellix-backend.db";
  testing::write_file(target, "");
  testing::LogCapture log;
  ASSERT_TRUE(maybe_copy_legacy_database(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(LegacyImport, DoesNothingWithoutALegacyFile) {
  TempDir dir;
  const fs::path target = dir / "pellix-backend.db";
  ASSERT_TRUE(maybe_copy_legacy_database(target));
  EXPECT_FALSE(fs::exists(target));
}

TEST(LegacyImport, ReplacesLeftoversOfAnInterruptedImport) {
  TempDir dir;
  make_legacy(dir);
  const fs::path target = dir / "pellix-backend.db";
  // A temporary copy from a crashed start, and stale sidecars of the target.
  testing::write_file(dir / "pellix-backend.db.tmp", "half a copy");
  testing::write_file(dir / "pellix-backend.db-wal", "stale wal");
  testing::write_file(dir / "pellix-backend.db-shm", "stale shm");
  ASSERT_TRUE(maybe_copy_legacy_database(target));
  EXPECT_FALSE(fs::exists(dir / "pellix-backend.db.tmp"));
  EXPECT_FALSE(fs::exists(dir / "pellix-backend.db-wal"));
  EXPECT_FALSE(fs::exists(dir / "pellix-backend.db-shm"));
  EXPECT_EQ(testing::sqlite3_cli(target, "SELECT COUNT(*) FROM conversations"), "8\n");
}

TEST(LegacyImport, ContinuesWithoutTheLock) {
  TempDir dir;
  make_legacy(dir);
  const fs::path target = dir / "pellix-backend.db";
  fs::create_directory(dir / "pellix-backend.db.migrate.lock");
  testing::LogCapture log;
  ASSERT_TRUE(maybe_copy_legacy_database(target));
  EXPECT_EQ(log.find(spdlog::level::warn,
                     "Could not acquire legacy database copy lock; continuing without it")
                .size(),
            1u);
  EXPECT_TRUE(fs::exists(target));
}

// A legacy file that is not a database is copied as it is; the start then
// sets the copy aside and begins with a new database. The legacy file stays.
TEST(LegacyImport, UnreadableLegacyFileEndsInAFreshDatabase) {
  TempDir dir;
  const std::string junk(8192, 'j');
  testing::write_file(dir / "quroui.db", junk);
  const fs::path target = dir / "pellix-backend.db";
  testing::LogCapture log;
  ASSERT_TRUE(maybe_copy_legacy_database(target));
  EXPECT_EQ(testing::read_file(target), junk);
  auto db = init_database_staged_sync(target);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(log.find(spdlog::level::warn, "BOOTSTRAP_RECOVERED_DATABASE_CORRUPTION").size(), 1u);
  EXPECT_EQ(testing::read_file(dir / "quroui.db"), junk);
  EXPECT_EQ(testing::sqlite3_cli(target, "SELECT COUNT(*) FROM conversations"), "0\n");
}

}  // namespace
}  // namespace quroui::db
