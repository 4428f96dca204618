#include "quroui_db/migrator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "base/json.h"
#include "quroui_db/database.h"
#include "quroui_db/models/agent_metadata.h"
#include "quroui_db/test_support.h"

namespace quroui::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string cli(const fs::path& db, const std::string& sql) {
  return testing::sqlite3_cli(db, sql);
}

// The CREATE TABLE statement migration 1 gives `table`.
std::string table_definition(std::string_view table) {
  const std::string_view sql = migrations()[0].sql;
  const std::string start = fmt::format("CREATE TABLE IF NOT EXISTS {} (", table);
  std::size_t from = sql.find(start);
  std::size_t to = sql.find("\n);", from);
  EXPECT_NE(from, std::string_view::npos) << table;
  return std::string(sql.substr(from, to + 3 - from));
}

TEST(Migrations, EmbedTheFilesByteForByte) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(QUROUI_DB_MIGRATIONS_DIR)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  const auto set = migrations();
  // Every file is embedded: one added to the folder is part of the set.
  ASSERT_EQ(set.size(), files.size());
  // The descriptions stored in the bookkeeping rows of databases in use.
  const std::string_view descriptions[] = {"initial schema",
                                           "legacy data normalize",
                                           "agent acp capabilities",
                                           "update bun agent package versions",
                                           "fix real timestamps",
                                           "provider is full url",
                                           "mcp soft delete",
                                           "builtin acp agents use npx",
                                           "builtin managed acp tools",
                                           "hermes yolo id null",
                                           "add openclaw acp agent",
                                           "assistant data unification",
                                           "disable legacy qurors runtime",
                                           "oauth token client",
                                           "index open runtime messages",
                                           "user tokens valid after",
                                           "conversation message counts",
                                           "drop redundant message indexes",
                                           "channel waiting messages",
                                           "index message pages",
                                           "index job conversations"};
  ASSERT_GE(set.size(), std::size(descriptions));
  for (std::size_t i = 0; i < set.size(); ++i) {
    const std::string text = testing::read_file(files[i]);
    EXPECT_EQ(set[i].version, static_cast<std::int64_t>(i + 1));
    if (i < std::size(descriptions)) EXPECT_EQ(set[i].description, descriptions[i]);
    EXPECT_EQ(set[i].sql, text) << files[i];
    std::array<std::uint8_t, 48> digest{};
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha384(), nullptr), 1);
    EXPECT_EQ(set[i].checksum, digest) << files[i];
  }
}

// A fresh database records one applied row per file of the folder, each with
// the file's version and checksum: nothing but the file is needed for a new
// migration to run.
TEST(Migrations, AFreshDatabaseAppliesEveryFileOfTheFolder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(QUROUI_DB_MIGRATIONS_DIR)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  TempDir dir;
  const auto path = dir / kDatabaseFileName;
  auto db = init_database_staged_sync(path);
  ASSERT_TRUE(db) << db.error().message();
  std::string expected;
  for (const auto& file : files) {
    const std::string text = testing::read_file(file);
    std::array<std::uint8_t, 48> digest{};
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &n, EVP_sha384(), nullptr), 1);
    std::string hex;
    for (auto b : digest) hex += fmt::format("{:02X}", b);
    expected += fmt::format("{}|{}\n", std::stoi(file.filename().string().substr(0, 4)), hex);
  }
  EXPECT_EQ(cli(path,
                "SELECT version || '|' || hex(checksum) FROM _sqlx_migrations "
                "WHERE success = 1 ORDER BY version;"),
            expected);
}

// The built-in catalogue after all the migrations, in list order
// (sort_order, then name).
struct Agent {
  std::string id, name;
  std::optional<std::string> backend;
  std::string type, source;
  std::optional<std::string> command;
  std::string args, source_info;
  bool enabled;
  std::int64_t sort_order;
  std::optional<std::string> yolo, skills_dirs;
  std::string policy;
  std::optional<std::string> icon;
};
const std::optional<std::string> kNull;
const Agent kCatalogue[] = {
    {"632f31d2", "Legacy Runtime", kNull, "qurors", "internal", kNull, "[]", "{}", false, 100,
     "yolo", kNull, "{}", kNull},
    {"2d23ff1c", "Claude Code", "claude", "acp", "builtin", kNull, "[]",
     R"({"binary_name":"claude"})", true, 3100, "bypassPermissions", R"([".claude/skills"])",
     R"({"supports_side_question":true,"self_identity_sticky":true,"session_load_via_meta_field":true,"supports_team":true})",
     "/api/assets/logos/ai-major/claude.svg"},
    {"8e1acf31", "Codex CLI", "codex", "acp", "builtin", kNull, "[]", R"({"binary_name":"codex"})",
     true, 3110, "full-access", R"([".codex/skills"])",
     R"({"supports_side_question":false,"supports_team":true})",
     "/api/assets/logos/tools/coding/codex.svg"},
    {"cc126dd5", "Gemini CLI", "gemini", "acp", "builtin", "gemini", R"(["--experimental-acp"])",
     R"({"binary_name":"gemini"})", true, 3120, "yolo", R"([".gemini/skills"])",
     R"({"supports_side_question":false,"supports_team":true})",
     "/api/assets/logos/ai-major/gemini.svg"},
    {"eb895030", "Auggie", "auggie", "acp", "builtin", "auggie", R"(["--acp"])",
     R"({"binary_name":"auggie"})", true, 3130, "yolo", kNull,
     R"({"supports_side_question":false})", "/api/assets/logos/brand/auggie.svg"},
    {"8b20fd41", "CodeBuddy", "codebuddy", "acp", "builtin", "npx",
     R"(["-y","--package","@tencent-ai/codebuddy-code@2.97.0","codebuddy","--acp"])",
     R"({"binary_name":"codebuddy","bridge_binary":"npx"})", true, 3130, "bypassPermissions",
     R"([".codebuddy/skills"])", R"({"supports_side_question":false,"supports_team":true})",
     "/api/assets/logos/tools/coding/codebuddy.svg"},
    {"3cd9d436", "Copilot", "copilot", "acp", "builtin", "copilot", R"(["--acp","--stdio"])",
     R"({"binary_name":"copilot"})", true, 3130, "yolo", kNull,
     R"({"supports_side_question":false})", "/api/assets/logos/tools/github.svg"},
    {"a0dfb1ec", "Cursor", "cursor", "acp", "builtin", "cursor", R"(["acp"])",
     R"({"binary_name":"cursor"})", true, 3130, "agent", R"([".cursor/skills"])",
     R"({"supports_side_question":false})", "/api/assets/logos/tools/coding/cursor.png"},
    {"da386544", "Droid", "droid", "acp", "builtin", "droid", R"(["exec","--output-format","acp"])",
     R"({"binary_name":"droid"})", true, 3130, "yolo", R"([".factory/skills"])",
     R"({"supports_side_question":false})", "/api/assets/logos/brand/droid.svg"},
    {"600c6601", "Goose", "goose", "acp", "builtin", "goose", R"(["acp"])",
     R"({"binary_name":"goose"})", true, 3130, "yolo", R"([".goose/skills"])",
     R"({"supports_side_question":false})", "/api/assets/logos/tools/goose.svg"},
    {"55f3ed1c", "Hermes", "hermes", "acp", "builtin", "hermes", R"(["acp"])",
     R"({"binary_name":"hermes"})", true, 3130, kNull, kNull, R"({"supports_side_question":false})",
     "/api/assets/logos/brand/hermes.svg"},
    {"e241c49c", "Kimi", "kimi", "acp", "builtin", "kimi", R"(["acp"])",
     R"({"binary_name":"kimi"})", true, 3130, "yolo", R"([".kimi/skills"])",
     R"({"supports_side_question":false})", "/api/assets/logos/ai-china/kimi.svg"},
    {"e044000d", "Kiro", "kiro", "acp", "builtin", "kiro-cli-chat", R"(["acp"])",
     R"({"binary_name":"kiro-cli-chat"})", true, 3130, "yolo", kNull,
     R"({"supports_side_question":false})", kNull},
    {"53861a53", "OpenCode", "opencode", "acp", "builtin", "opencode", R"(["acp"])",
     R"({"binary_name":"opencode"})", true, 3130, "build", R"([".opencode/skills"])",
     R"({"supports_side_question":false})", "/api/assets/logos/tools/coding/opencode-light.svg"},
    {"1e4afc51", "Qoder", "qoder", "acp", "builtin", "qodercli", R"(["--acp"])",
     R"({"binary_name":"qodercli"})", true, 3130, "yolo", kNull,
     R"({"supports_side_question":false})", "/api/assets/logos/tools/coding/qoder.png"},
    {"26a946ed", "Qwen", "qwen", "acp", "builtin", "qwen", R"(["--acp"])",
     R"({"binary_name":"qwen"})", true, 3130, "yolo", R"([".qwen/skills"])",
     R"({"supports_side_question":false})", "/api/assets/logos/ai-china/qwen.svg"},
    {"346b0041", "Snow", "snow", "acp", "builtin", "snow", R"(["--acp"])",
     R"({"binary_name":"snow"})", true, 3130, "yolo", kNull, R"({"supports_side_question":false})",
     "/api/assets/logos/tools/coding/snow.png"},
    {"65d0f5b2", "Vibe", "vibe", "acp", "builtin", "vibe-acp", "[]",
     R"({"binary_name":"vibe-acp"})", true, 3130, "yolo", R"([".vibe/skills"])",
     R"({"supports_side_question":false})", "/api/assets/logos/ai-major/mistral.svg"},
    {"b7e8a9c4", "OpenClaw", "openclaw", "acp", "builtin", "openclaw", R"(["acp"])",
     R"({"binary_name":"openclaw"})", true, 3140, kNull, kNull,
     R"({"supports_side_question":false})", "/api/assets/logos/tools/openclaw.svg"},
    {"f9f61666", "OpenClaw", kNull, "openclaw-gateway", "builtin", "openclaw", "[]",
     R"({"binary_name":"openclaw"})", true, 3900, "yolo", kNull, "{}",
     "/api/assets/logos/tools/openclaw.svg"},
    {"fb1083a5", "Nanobot", kNull, "nanobot", "builtin", "nanobot", R"(["--experimental-acp"])",
     R"({"binary_name":"nanobot"})", true, 3990, "yolo", kNull, "{}",
     "/api/assets/logos/tools/nanobot.svg"},
};

std::vector<models::AgentMetadataRow> catalogue(const Database& db) {
  auto rows = db.run_sync(
      [](Connection& c) -> std::expected<std::vector<models::AgentMetadataRow>, DbError> {
        auto r = c.fetch_all<models::AgentMetadataRow>(
            "SELECT * FROM agent_metadata ORDER BY sort_order, name");
        if (!r) return std::unexpected(DbError::Query(r.error()));
        return std::move(*r);
      });
  EXPECT_TRUE(rows);
  return rows.value_or(std::vector<models::AgentMetadataRow>{});
}

// Every object key in snake case, except inside "_meta" objects.
bool snake_case_keys(const base::Json& v) {
  if (v.is_array()) return std::all_of(v.begin(), v.end(), snake_case_keys);
  if (!v.is_object()) return true;
  for (const auto& [key, value] : v.items()) {
    if (key == "_meta") continue;
    if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      return false;
    if (!snake_case_keys(value)) return false;
  }
  return true;
}

TEST(Migrations, TheCatalogueEndsInItsFinalState) {
  TempDir dir;
  auto db = init_database_staged_sync(dir / kDatabaseFileName);
  ASSERT_TRUE(db) << db.error().message();
  auto rows = catalogue(*db);
  ASSERT_EQ(rows.size(), std::size(kCatalogue));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const Agent& e = kCatalogue[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(r.id, e.id);
    EXPECT_EQ(r.name, e.name);
    EXPECT_EQ(r.backend, e.backend);
    EXPECT_EQ(r.agent_type, e.type);
    EXPECT_EQ(r.agent_source, e.source);
    EXPECT_EQ(r.command, e.command);
    EXPECT_EQ(r.args, e.args);
    EXPECT_EQ(r.agent_source_info, e.source_info);
    EXPECT_EQ(r.enabled, e.enabled);
    EXPECT_EQ(r.sort_order, e.sort_order);
    EXPECT_EQ(r.yolo_id, e.yolo);
    EXPECT_EQ(r.native_skills_dirs, e.skills_dirs);
    EXPECT_EQ(r.behavior_policy, e.policy);
    EXPECT_EQ(r.icon, e.icon);
    EXPECT_EQ(r.env, std::optional<std::string>("[]"));
    EXPECT_EQ(r.name_i18n, std::nullopt);
    EXPECT_EQ(r.description, std::nullopt);
    EXPECT_EQ(r.description_i18n, std::nullopt);
    EXPECT_EQ(r.config_options, std::nullopt);
    EXPECT_EQ(r.available_modes, std::nullopt);
    EXPECT_EQ(r.available_models, std::nullopt);
    EXPECT_EQ(r.available_commands, std::nullopt);
    // Millisecond times on this SQLite too (no 'subsec' before 3.42).
    EXPECT_GT(r.created_at, 1'600'000'000'000);
    EXPECT_GE(r.updated_at, r.created_at / 1000 * 1000);
  }

  // The handshake values of migration 3.
  const std::vector<std::string> backfilled = {"1e4afc51", "26a946ed", "3cd9d436", "600c6601",
                                               "65d0f5b2", "8b20fd41", "da386544", "e044000d",
                                               "e241c49c", "eb895030"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    const bool expect = std::find(backfilled.begin(), backfilled.end(), r.id) != backfilled.end();
    EXPECT_EQ(r.agent_capabilities.has_value(), expect);
    EXPECT_EQ(r.auth_methods.has_value(), expect);
    if (!expect) continue;
    auto caps = base::Json::parse(*r.agent_capabilities);
    EXPECT_EQ(caps["load_session"], true);
    EXPECT_TRUE(snake_case_keys(caps));
    EXPECT_TRUE(base::Json::parse(*r.auth_methods).is_array());
  }
  auto by_id = [&](std::string_view id) {
    return *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
  };
  EXPECT_EQ(
      by_id("3cd9d436").auth_methods,
      R"([{"id":"copilot-login","name":"Log in with Copilot CLI","description":"Run `copilot login` in the terminal","_meta":{"terminal-auth":{"command":"copilot","args":["login"],"label":"Copilot Login"}}}])");
  EXPECT_EQ(base::Json::parse(*by_id("da386544").agent_capabilities)["_meta"],
            base::Json::parse(R"({"terminal_output":true,"terminal-auth":true})"));
  EXPECT_EQ(base::Json::parse(*by_id("e044000d").agent_capabilities)["session_capabilities"],
            base::Json::object());
  EXPECT_EQ(
      base::Json::parse(*by_id("e044000d").auth_methods)[0]["description"].get<std::string>().rfind(
          "Run 'kiro-cli login' in terminal to authenticate. See ", 0),
      0u);
}

// Catalogue rows that exist before the migrations run (a copied database)
// end as the migrations' conditions say.
TEST(Migrations, ExistingCatalogueRowsFollowTheirConditions) {
  TempDir dir;
  const fs::path path = dir / kDatabaseFileName;
  {
    Connection c = testing::open_plain(path);
    ASSERT_TRUE(c.execute_batch(table_definition("agent_metadata")));
    ASSERT_TRUE(c.execute_batch(
        "INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, "
        "agent_source_info, command, args, "
        "yolo_id, icon, enabled, native_skills_dirs, behavior_policy, sort_order, created_at, "
        "updated_at) VALUES "
        // A user-set command: migration 9 does not look at it.
        "('2d23ff1c', 'Claude Code', 'claude', 'acp', 'builtin', "
        "'{\"binary_name\":\"claude\",\"bridge_binary\":\"bun\"}', "
        " 'my-claude', '[\"--x\"]', 'bypassPermissions', NULL, 1, NULL, '{}', 3100, 1, 1),"
        "('632f31d2', 'Quro CLI', NULL, 'qurors', 'internal', '{}', NULL, '[]', 'yolo', "
        "'/api/assets/logos/brand/quro.svg', 1, "
        " '[\".qurors/skills\"]', '{\"supports_team\":true}', 100, 1, 1),"
        "('55f3ed1c', 'Hermes', 'hermes', 'acp', 'builtin', '{\"binary_name\":\"hermes\"}', "
        "'hermes', '[\"acp\"]', 'yolo', NULL, "
        " 1, NULL, '{}', 3130, 1, 1),"
        // Vibe whose args the user changed: migration 3 leaves its command.
        "('65d0f5b2', 'Vibe', 'vibe', 'acp', 'builtin', '{\"binary_name\":\"vibe\"}', 'vibe', "
        "'[\"--serve\"]', 'yolo', NULL, "
        " 1, NULL, '{}', 3130, 1, 1)"));
  }
  auto db = init_database_staged_sync(path);
  ASSERT_TRUE(db) << db.error().message();
  auto rows = catalogue(*db);
  ASSERT_EQ(rows.size(), 21u);
  auto by_id = [&](std::string_view id) {
    return *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
  };
  EXPECT_EQ(by_id("2d23ff1c").command, std::nullopt);
  EXPECT_EQ(by_id("2d23ff1c").args, std::optional<std::string>("[]"));
  EXPECT_EQ(by_id("2d23ff1c").agent_source_info,
            std::optional<std::string>(R"({"binary_name":"claude"})"));
  auto legacy = by_id("632f31d2");
  EXPECT_EQ(legacy.name, "Legacy Runtime");
  EXPECT_FALSE(legacy.enabled);
  EXPECT_EQ(legacy.icon, std::nullopt);
  EXPECT_EQ(legacy.native_skills_dirs, std::nullopt);
  EXPECT_EQ(legacy.behavior_policy, std::optional<std::string>("{}"));
  EXPECT_EQ(legacy.agent_type, "qurors");
  EXPECT_EQ(legacy.created_at, 1);
  EXPECT_EQ(by_id("55f3ed1c").yolo_id, std::nullopt);
  EXPECT_EQ(by_id("55f3ed1c").updated_at, 1);  // migration 10 leaves the time
  EXPECT_EQ(by_id("65d0f5b2").command, std::optional<std::string>("vibe"));
  EXPECT_NE(by_id("65d0f5b2").agent_capabilities, std::nullopt);
}

TEST(Migrations, AFailedMigrationLeavesNoTraceAndRunsAgain) {
  TempDir dir;
  Connection c = testing::open_plain(dir / "m.db");
  const std::string one = "CREATE TABLE a (x);";
  const std::string broken = "CREATE TABLE b (x); INSERT INTO nope VALUES (1);";
  const std::string fixed = "CREATE TABLE b (x);";
  std::array<std::uint8_t, 48> sum1{}, sum2{};
  sum1.fill(1);
  sum2.fill(2);
  const Migration first_try[] = {{1, "one", one, sum1}, {2, "two", broken, sum2}};
  auto failed = run_migration_set(c, first_try);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "while executing migration 2: no such table: nope (code 1)");
  EXPECT_EQ(c.fetch_all<std::int64_t>("SELECT version FROM _sqlx_migrations"),
            std::vector<std::int64_t>{1});
  EXPECT_EQ(c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'b'"), 0);

  const Migration second_try[] = {{1, "one", one, sum1}, {2, "two", fixed, sum2}};
  ASSERT_TRUE(run_migration_set(c, second_try));
  EXPECT_EQ(c.fetch_all<std::int64_t>("SELECT version FROM _sqlx_migrations ORDER BY version"),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(
      c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM _sqlx_migrations WHERE execution_time < 0"),
      0);
}

TEST(Migrations, ReconcilesMcpServersHalfWayToMigration7) {
  struct Case {
    std::string columns;  // besides id, name, enabled, ...
    bool reconciled;
    std::vector<std::string> lines;
    std::string final_columns;  // of the three
  };
  const Case cases[] = {
      {"status TEXT NOT NULL DEFAULT 'disconnected'", false, {}, "deleted_at,last_test_status"},
      {"status TEXT NOT NULL DEFAULT 'x', deleted_at INTEGER",
       true,
       {"Renamed mcp_servers.status to last_test_status"},
       "deleted_at,last_test_status"},
      {"status TEXT, last_test_status TEXT NOT NULL DEFAULT 'y'",
       true,
       {"Added missing column mcp_servers.deleted_at"},
       "deleted_at,last_test_status,status"},
      {"deleted_at INTEGER",
       true,
       {"Added missing column mcp_servers.last_test_status"},
       "deleted_at,last_test_status"},
      {"description TEXT",
       true,
       {"Added missing column mcp_servers.last_test_status",
        "Added missing column mcp_servers.deleted_at"},
       "deleted_at,last_test_status"},
      {"last_test_status TEXT NOT NULL DEFAULT 'y', deleted_at INTEGER",
       true,
       {},
       "deleted_at,last_test_status"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.columns);
    TempDir dir;
    const fs::path path = dir / kDatabaseFileName;
    {
      Connection c = testing::open_plain(path);
      ASSERT_TRUE(
          c.execute_batch("CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT NOT NULL "
                          "UNIQUE, enabled INTEGER NOT NULL "
                          "DEFAULT 0, transport_type TEXT, transport_config TEXT, created_at "
                          "INTEGER, updated_at INTEGER, " +
                          k.columns + ")"));
      ASSERT_TRUE(c.execute_batch("INSERT INTO mcp_servers (id, name) VALUES ('s1', 'one')"));
    }
    testing::LogCapture log;
    auto db = init_database_staged_sync(path);
    ASSERT_TRUE(db) << db.error().message();
    for (const std::string& line : k.lines)
      EXPECT_EQ(log.find(spdlog::level::info, line).size(), 1u) << line;
    EXPECT_EQ(log.find(spdlog::level::info, "Recorded reconciled MCP schema migration 7").size(),
              k.reconciled ? 1u : 0u);
    EXPECT_EQ(cli(path, "SELECT execution_time = 0 FROM _sqlx_migrations WHERE version = 7"),
              k.reconciled ? "1\n" : "0\n");
    EXPECT_EQ(cli(path, "SELECT COUNT(*) FROM _sqlx_migrations WHERE success = 1"),
              std::to_string(testing::migration_count()) + "\n");
    EXPECT_EQ(
        cli(path,
            "SELECT group_concat(name) FROM (SELECT name FROM pragma_table_info('mcp_servers') "
            "WHERE name IN ('status', 'last_test_status', 'deleted_at') ORDER BY name)"),
        k.final_columns + "\n");
    EXPECT_EQ(
        cli(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_mcp_servers_deleted_at'"),
        "1\n");
    EXPECT_EQ(cli(path, "SELECT id FROM mcp_servers"), "s1\n");
  }
}

TEST(Migrations, AlignsAForeignChecksumOfMigration7OnlyWhenItsChangeIsInPlace) {
  TempDir dir;
  const fs::path path = dir / kDatabaseFileName;
  auto tamper = [&](const std::string& sql) {
    auto db = init_database_staged_sync(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->run_sync([&](Connection& c) -> std::expected<void, DbError> {
      if (auto r = c.execute_batch(sql); !r) return std::unexpected(DbError::Query(r.error()));
      return {};
    }));
    db->close_sync();
  };
  tamper("UPDATE _sqlx_migrations SET checksum = zeroblob(48) WHERE version = 7");
  {
    testing::LogCapture log;
    auto db = init_database_staged_sync(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(
        log.find(spdlog::level::warn, "Aligned checksum for reconciled MCP migration 7; retrying")
            .size(),
        1u);
    db->close_sync();
  }
  EXPECT_EQ(cli(
                path, "SELECT hex(checksum) = '" +
                          [] {
                            std::string hex;
                            for (std::uint8_t b : find_migration(7)->checksum)
                              hex += fmt::format("{:02X}", b);
                            return hex;
                          }() +
                          "' FROM _sqlx_migrations WHERE version = 7"),
            "1\n");

  // With the table in another shape, the mismatch stands.
  tamper(
      "UPDATE _sqlx_migrations SET checksum = zeroblob(48) WHERE version = 7; "
      "ALTER TABLE mcp_servers ADD COLUMN status TEXT");
  auto db = init_database_staged_sync(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(),
            "database.migration: Migration failed: migration 7 was previously applied but has been "
            "modified");
}

TEST(Migrations, RepairsColumnsALegacyTableLacks) {
  TempDir dir;
  const fs::path path = dir / kDatabaseFileName;
  {
    Connection c = testing::open_plain(path);
    ASSERT_TRUE(
        c.execute_batch("CREATE TABLE teams (id TEXT PRIMARY KEY NOT NULL, user_id TEXT NOT NULL "
                        "DEFAULT 'system_default_user', "
                        "name TEXT NOT NULL, workspace TEXT NOT NULL DEFAULT '', workspace_mode "
                        "TEXT NOT NULL DEFAULT 'shared', "
                        "agents TEXT NOT NULL DEFAULT '[]', lead_agent_id TEXT, session_mode TEXT, "
                        "created_at INTEGER NOT NULL, "
                        "updated_at INTEGER NOT NULL);"
                        "INSERT INTO teams (id, name, agents, created_at, updated_at) VALUES "
                        "('t1', 'T', '[{\"slotId\":\"s\",\"agentName\":\"A\"}]', 1, 1);"));
  }
  testing::LogCapture log;
  auto db = init_database_staged_sync(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(log.find(spdlog::level::info, "Added missing column teams.agents_version").size(), 1u);
  // Tables that did not exist are created complete by migration 1, not repaired.
  EXPECT_TRUE(log.find(spdlog::level::info, "Added missing column cron_jobs").empty());
  // The repaired column let migration 2 convert the slots.
  EXPECT_EQ(cli(path, "SELECT agents_version, json_extract(agents, '$[0].name') FROM teams"),
            "1.0.1|A\n");
}

// A file whose messages were written before the counts existed: the
// migration that brings them counts what is there, and the triggers carry
// on from that number.
TEST(Migrations, MessagesWrittenBeforeTheCountsAreCounted) {
  TempDir dir;
  const fs::path path = dir / kDatabaseFileName;
  {
    Connection c = testing::open_plain(path);
    ASSERT_TRUE(run_migration_set(c, migrations().first(16)));
    ASSERT_TRUE(c.execute_batch(
        "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES "
        "('a', 'system_default_user', 'a', 'acp', 1, 1), "
        "('b', 'system_default_user', 'b', 'acp', 1, 1), "
        "('empty', 'system_default_user', 'e', 'acp', 1, 1);"
        "INSERT INTO messages (id, conversation_id, type, created_at) VALUES "
        "('1', 'a', 'text', 1), ('2', 'a', 'tips', 2), ('3', 'a', 'cron_trigger', 3), "
        "('4', 'b', 'skill_suggest', 4), ('5', 'b', 'text', 5);"));
  }
  auto db = init_database_staged_sync(path);
  ASSERT_TRUE(db) << db.error().message();
  db->close_sync();
  EXPECT_EQ(cli(path,
                "SELECT conversation_id, listed FROM conversation_message_counts "
                "ORDER BY conversation_id"),
            "a|2\nb|1\n");
  {
    Connection c = testing::open_plain(path);
    ASSERT_TRUE(c.execute_batch(
        "INSERT INTO messages (id, conversation_id, type, created_at) VALUES ('6', 'a', 'text', 6);"
        "DELETE FROM messages WHERE id = '5';"));
  }
  EXPECT_EQ(cli(path,
                "SELECT conversation_id, listed FROM conversation_message_counts "
                "ORDER BY conversation_id"),
            "a|3\nb|0\n");
}

}  // namespace
}  // namespace quroui::db
