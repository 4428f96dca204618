#include "quroui_ai_agent/cc_switch/provider_env.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::cc_switch {
namespace provider_env_test {

namespace fs = std::filesystem;

struct ProviderRow {
  std::string id;
  std::string app_type;
  std::optional<std::string> settings_config;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A cc-switch database with the given provider rows (and a column the
// reader must not care about).
void write_database(const fs::path& path, const std::vector<ProviderRow>& rows) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, "
                         "name TEXT, settings_config TEXT, PRIMARY KEY (id, app_type))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const auto& row : rows) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO providers (id, app_type, name, settings_config) "
                                 "VALUES (?1, ?2, 'profile', ?3)",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(statement, 1, row.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, row.app_type.c_str(), -1, SQLITE_TRANSIENT);
    if (row.settings_config) {
      sqlite3_bind_text(statement, 3, row.settings_config->c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(statement, 3);
    }
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}

TEST(CcSwitchPathsTest, JoinsTheToolFilesBelowHome) {
  const auto paths = CcSwitchPaths::from_home("/home/ada");
  EXPECT_EQ(paths.settings_path, fs::path("/home/ada/.cc-switch/settings.json"));
  EXPECT_EQ(paths.db_path, fs::path("/home/ada/.cc-switch/cc-switch.db"));
  EXPECT_EQ(paths.claude_settings_path, fs::path("/home/ada/.claude/settings.json"));
}

struct ReadCase {
  std::string what;
  // settings.json; absent: the file does not exist.
  std::optional<std::string> settings;
  // The database rows; absent: no database file.
  std::optional<std::vector<ProviderRow>> rows;
  ProviderEnv expected;
  // The one line written (message, level, fields that must be present), or
  // none at all.
  std::optional<std::string> message;
  std::string level;
  std::vector<std::pair<std::string, std::string>> fields;
  // Field names the line must carry whatever their value.
  std::vector<std::string> present_fields;
};

class ProviderEnvTest : public ::testing::Test {
 protected:
  testkit::TempDir home_{"quroui_cc_switch"};
  CcSwitchPaths paths_ = CcSwitchPaths::from_home(home_.path());
  base::testing::LogCapture logs_;
};

TEST_F(ProviderEnvTest, ReadsTheCurrentClaudeProvidersVariables) {
  const std::string settings = R"({"currentProviderClaude":"p1","currentProviderCodex":"c9"})";
  const std::vector<ReadCase> cases = {
      {.what = "no cc-switch folder", .expected = {}},
      {.what = "settings.json is not JSON",
       .settings = "{not json",
       .message = "cc-switch: failed to parse settings.json",
       .level = "warning",
       .present_fields = {"error"}},
      {.what = "current provider of the wrong type",
       .settings = R"({"currentProviderClaude":7})",
       .message = "cc-switch: failed to parse settings.json",
       .level = "warning",
       .present_fields = {"error"}},
      {.what = "no current provider", .settings = R"({"currentProviderCodex":"c9"})"},
      {.what = "null current provider", .settings = R"({"currentProviderClaude":null})"},
      // Blank: the missing database would otherwise have been reported.
      {.what = "blank current provider", .settings = R"({"currentProviderClaude":"  \u3000 "})"},
      {.what = "database missing",
       .settings = settings,
       .message = "cc-switch: settings.json references provider but database file not found",
       .level = "warning",
       .fields = {{"provider_id", "p1"}}},
      {.what = "provider only under another app",
       .settings = settings,
       .rows = std::vector<ProviderRow>{{"p1", "codex", R"({"env":{"K":"v"}})"}},
       .message = "cc-switch: provider not found in database",
       .level = "warning",
       .fields = {{"provider_id", "p1"}}},
      {.what = "provider id is used untrimmed",
       .settings = R"({"currentProviderClaude":" p1"})",
       .rows = std::vector<ProviderRow>{{"p1", "claude", R"({"env":{"K":"v"}})"}},
       .message = "cc-switch: provider not found in database",
       .level = "warning",
       .fields = {{"provider_id", " p1"}}},
      {.what = "settings_config is NULL",
       .settings = settings,
       .rows = std::vector<ProviderRow>{{"p1", "claude", std::nullopt}},
       .message = "cc-switch: provider not found in database",
       .level = "warning",
       .fields = {{"provider_id", "p1"}}},
      {.what = "settings_config is not JSON",
       .settings = settings,
       .rows = std::vector<ProviderRow>{{"p1", "claude", "{\"env\":"}},
       .message = "cc-switch: failed to parse provider settings_config",
       .level = "warning",
       .fields = {{"provider_id", "p1"}},
       .present_fields = {"error"}},
      {.what = "env is not an object",
       .settings = settings,
       .rows = std::vector<ProviderRow>{{"p1", "claude", R"({"env":["K"]})"}},
       .message = "cc-switch: failed to parse provider settings_config",
       .level = "warning",
       .fields = {{"provider_id", "p1"}},
       .present_fields = {"error"}},
      {.what = "no env",
       .settings = settings,
       .rows = std::vector<ProviderRow>{{"p1", "claude", "{}"}},
       .message = "cc-switch: provider has no env vars configured (using native API)",
       .level = "info",
       .fields = {{"provider_id", "p1"}}},
      {.what = "nothing usable in env",
       .settings = settings,
       .rows = std::vector<ProviderRow>{{"p1", "claude", R"({"env":{"A":1,"B":null,"C":""}})"}},
       .message = "cc-switch: provider has no env vars configured (using native API)",
       .level = "info",
       .fields = {{"provider_id", "p1"}}},
      {.what = "only non-blank strings are kept, untrimmed",
       .settings = settings,
       .rows =
           std::vector<ProviderRow>{
               {"p1", "codex", R"({"env":{"WRONG_APP":"x"}})"},
               {"p1", "claude",
                R"({"model":"m","env":{"ANTHROPIC_AUTH_TOKEN":"sk-secret-1","FLAG":true,)"
                R"("BLANK":"   ","ANTHROPIC_BASE_URL":"  https://relay.example  ","N":{"a":"b"}}})"},
               {"p2", "claude", R"({"env":{"OTHER":"y"}})"}},
       .expected = {{"ANTHROPIC_AUTH_TOKEN", "sk-secret-1"},
                    {"ANTHROPIC_BASE_URL", "  https://relay.example  "}},
       .message = "cc-switch: provider env vars loaded",
       .level = "info",
       .fields = {{"provider_id", "p1"},
                  {"keys", R"(["ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"])"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_.path() / ".cc-switch");
    if (c.settings) write_file(paths_.settings_path, *c.settings);
    if (c.rows) write_database(paths_.db_path, *c.rows);
    logs_.clear();

    EXPECT_EQ(read_claude_provider_env_with_paths(paths_), c.expected);

    const auto events = logs_.events();
    if (!c.message) {
      EXPECT_TRUE(events.empty()) << logs_.all_text();
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << logs_.all_text();
    EXPECT_EQ(events[0].message, *c.message);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].target, "quroui_ai_agent::cc_switch");
    for (const auto& [key, value] : c.fields) EXPECT_EQ(events[0].fields.value(key, ""), value);
    for (const auto& key : c.present_fields) EXPECT_TRUE(events[0].fields.contains(key)) << key;
    // Only names ever reach the log.
    EXPECT_EQ(logs_.all_text().find("sk-secret-1"), std::string::npos);
    EXPECT_EQ(logs_.all_text().find("relay.example"), std::string::npos);
  }
}

TEST_F(ProviderEnvTest, AnUnopenableDatabaseIsReported) {
  write_file(paths_.settings_path, R"({"currentProviderClaude":"p1"})");
  fs::create_directories(paths_.db_path);  // exists, but is no database file

  EXPECT_TRUE(read_claude_provider_env_with_paths(paths_).empty());

  const auto events = logs_.events();
  ASSERT_EQ(events.size(), 1u) << logs_.all_text();
  EXPECT_EQ(events[0].message, "cc-switch: failed to open database");
  EXPECT_FALSE(events[0].fields.value("error", "").empty());
}

TEST_F(ProviderEnvTest, LeavesTheToolsFilesAsTheyWere) {
  const std::string settings = R"({"currentProviderClaude":"p1"})";
  write_file(paths_.settings_path, settings);
  write_database(paths_.db_path, {{"p1", "claude", R"({"env":{"K":"v"}})"}});
  const auto db_size = fs::file_size(paths_.db_path);
  const auto db_time = fs::last_write_time(paths_.db_path);

  EXPECT_EQ(read_claude_provider_env_with_paths(paths_), (ProviderEnv{{"K", "v"}}));

  EXPECT_EQ(fs::file_size(paths_.db_path), db_size);
  EXPECT_EQ(fs::last_write_time(paths_.db_path), db_time);
  // A read-only open leaves no journal or WAL files behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(paths_.settings_path.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cc-switch.db", "settings.json"}));
}

TEST_F(ProviderEnvTest, FindsTheToolBelowTheHomeDirectory) {
  write_file(paths_.settings_path, R"({"currentProviderClaude":"p1"})");
  write_database(paths_.db_path, {{"p1", "claude", R"({"env":{"ANTHROPIC_MODEL":"m1"}})"}});
  testkit::ScopedEnv home("HOME", home_.path().string());

  EXPECT_EQ(read_claude_provider_env(), (ProviderEnv{{"ANTHROPIC_MODEL", "m1"}}));
}

TEST(EnvKeyListTest, QuotesEachNameInOrder) {
  EXPECT_EQ(env_key_list({}), "[]");
  EXPECT_EQ(env_key_list({{"B", "2"}, {"A\"x", "1"}}), R"(["A\"x", "B"])");
}

}  // namespace provider_env_test
}  // namespace quroui::ai_agent::cc_switch
