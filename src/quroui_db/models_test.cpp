#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/record.h"
#include "quroui_db/database.h"
#include "quroui_db/models/acp_session.h"
#include "quroui_db/models/agent_metadata.h"
#include "quroui_db/models/assistant.h"
#include "quroui_db/models/channel.h"
#include "quroui_db/models/client_preference.h"
#include "quroui_db/models/conversation.h"
#include "quroui_db/models/conversation_artifact.h"
#include "quroui_db/models/cron_job.h"
#include "quroui_db/models/mcp_server.h"
#include "quroui_db/models/message.h"
#include "quroui_db/models/oauth_token.h"
#include "quroui_db/models/provider.h"
#include "quroui_db/models/remote_agent.h"
#include "quroui_db/models/system_settings.h"
#include "quroui_db/models/team.h"
#include "quroui_db/models/user.h"
#include "quroui_db/test_support.h"

namespace quroui::db {
namespace {

using namespace models;
using testing::TempDir;

template <class T>
std::set<std::string> declared_columns() {
  std::set<std::string> out;
  base::apply_fields([&](const auto&... f) { (out.emplace(f.name), ...); },
                     RowReader<T>::kDecl.fields);
  return out;
}

class Models : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = init_database_staged_sync(dir_ / kDatabaseFileName);
    ASSERT_TRUE(opened) << opened.error().message();
    db_.emplace(std::move(*opened));
  }

  std::set<std::string> table_columns(std::string_view table) {
    auto names =
        db_->run_sync([&](Connection& c) -> std::expected<std::vector<std::string>, DbError> {
          auto r = c.fetch_all<std::string>("SELECT name FROM pragma_table_info(?)", table);
          if (!r) return std::unexpected(DbError::Query(r.error()));
          return std::move(*r);
        });
    EXPECT_TRUE(names);
    return {names->begin(), names->end()};
  }

  template <class T>
  std::vector<T> select(std::string_view sql, std::string_view insert = {}) {
    auto rows = db_->run_sync([&](Connection& c) -> std::expected<std::vector<T>, DbError> {
      if (!insert.empty()) {
        if (auto r = c.execute_batch(insert); !r) return std::unexpected(DbError::Query(r.error()));
      }
      auto r = c.fetch_all<T>(sql);
      if (!r) return std::unexpected(DbError::Query(r.error()));
      return std::move(*r);
    });
    EXPECT_TRUE(rows) << rows.error().message();
    return rows.value_or(std::vector<T>{});
  }

  TempDir dir_;
  std::optional<Database> db_;
};

// Every row record names exactly the columns of its table after all
// migrations: nothing the table lacks, nothing left out.
TEST_F(Models, EachRecordMatchesItsTable) {
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"users", declared_columns<User>()},
      {"system_settings", declared_columns<SystemSettings>()},
      {"client_preferences", declared_columns<ClientPreference>()},
      {"providers", declared_columns<Provider>()},
      {"conversations", declared_columns<ConversationRow>()},
      {"messages", declared_columns<MessageRow>()},
      {"conversation_artifacts", declared_columns<ConversationArtifactRow>()},
      {"acp_session", declared_columns<AcpSessionRow>()},
      {"agent_metadata", declared_columns<AgentMetadataRow>()},
      {"remote_agents", declared_columns<RemoteAgentRow>()},
      {"mcp_servers", declared_columns<McpServerRow>()},
      {"oauth_tokens", declared_columns<OAuthTokenRow>()},
      {"assistants", declared_columns<AssistantRow>()},
      {"assistant_overrides", declared_columns<AssistantOverrideRow>()},
      {"assistant_plugins", declared_columns<ChannelPluginRow>()},
      {"assistant_users", declared_columns<AssistantUserRow>()},
      {"assistant_sessions", declared_columns<AssistantSessionRow>()},
      {"assistant_pairing_codes", declared_columns<PairingCodeRow>()},
      {"assistant_waiting_messages", declared_columns<WaitingMessageRow>()},
      {"teams", declared_columns<TeamRow>()},
      {"mailbox", declared_columns<MailboxMessageRow>()},
      {"team_tasks", declared_columns<TeamTaskRow>()},
      {"cron_jobs", declared_columns<CronJobRow>()},
      {"assistant_definitions", declared_columns<AssistantDefinitionRow>()},
      {"assistant_overlays", declared_columns<AssistantOverlayRow>()},
      {"assistant_preferences", declared_columns<AssistantPreferenceRow>()},
      {"conversation_assistant_snapshots", declared_columns<ConversationAssistantSnapshotRow>()},
  };
  for (const auto& [table, columns] : cases) {
    EXPECT_EQ(table_columns(table), columns) << table;
  }
}

TEST_F(Models, ReadByNameWhateverTheColumnOrder) {
  // assistant_overrides holds preset_agent_type before last_used_at; the
  // record the other way round.
  auto overrides = select<AssistantOverrideRow>(
      "SELECT * FROM assistant_overrides",
      "INSERT INTO assistant_overrides (assistant_id, preset_agent_type, last_used_at, updated_at) "
      "VALUES ('a1', 'claude', 77, 5)");
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0].preset_agent_type, std::optional<std::string>("claude"));
  EXPECT_EQ(overrides[0].last_used_at, std::optional<std::int64_t>(77));
  EXPECT_TRUE(overrides[0].enabled);
  EXPECT_EQ(overrides[0].sort_order, 0);

  // A provider written without is_full_url reads false; the column was added
  // last by migration 6.
  auto providers = select<Provider>(
      "SELECT * FROM providers ORDER BY id",
      "INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, created_at, "
      "updated_at) "
      "VALUES ('p1', 'anthropic', 'A', 'https://x', 'enc', 1, 2);"
      "INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, is_full_url, "
      "created_at, "
      "updated_at) VALUES ('p2', 'openai', 'B', 'https://y/v1/chat', 'enc', 1, 1, 2);");
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_FALSE(providers[0].is_full_url);
  EXPECT_EQ(providers[0].models, "[]");
  EXPECT_TRUE(providers[0].enabled);
  EXPECT_TRUE(providers[1].is_full_url);

  auto teams = select<TeamRow>(
      "SELECT * FROM teams",
      "INSERT INTO teams (id, name, created_at, updated_at) VALUES ('t', 'T', 1, 1)");
  ASSERT_EQ(teams.size(), 1u);
  EXPECT_EQ(teams[0].user_id, "system_default_user");
  EXPECT_EQ(teams[0].workspace, "");
  EXPECT_EQ(teams[0].workspace_mode, "shared");
  EXPECT_EQ(teams[0].agents, "[]");
  EXPECT_EQ(teams[0].agents_version, "1.0.0");
}

TEST_F(Models, SchemaRefusesWhatItsConstraintsForbid) {
  const std::string refused[] = {
      "INSERT INTO system_settings (id, updated_at) VALUES (2, 1)",
      "INSERT INTO users (id, username, email, password_hash, created_at, updated_at) VALUES "
      "('u2', 'b', 'same@x', '', 1, 1), ('u3', 'c', 'same@x', '', 1, 1)",
      "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES "
      "('c', 'nobody', 'n', 'acp', 1, 1)",
      "INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, payload_message, "
      "conversation_id, "
      "agent_type, created_by, last_status, created_at, updated_at) VALUES "
      "('j', 'n', 'cron', '* * * * *', 'p', 'c', 'acp', 'user', 'failed', 1, 1)",
      "INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, name, "
      "agent_backend, "
      "rule_resource_type, default_model_mode, default_permission_mode, default_skills_mode, "
      "default_mcps_mode, "
      "created_at, updated_at) VALUES ('d', 'k', 'remote', 'user', 'n', 'b', 'none', 'auto', "
      "'auto', 'auto', "
      "'auto', 1, 1)",
  };
  for (const std::string& sql : refused) {
    auto r = db_->run_sync([&](Connection& c) -> std::expected<void, DbError> {
      if (auto e = c.execute_batch(sql); !e) return std::unexpected(DbError::Query(e.error()));
      return {};
    });
    EXPECT_FALSE(r) << sql;
  }
  // Two users without an e-mail are fine.
  auto both = db_->run_sync([](Connection& c) -> std::expected<void, DbError> {
    if (auto e = c.execute_batch(
            "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
            "('u4', 'd', '', 1, 1), ('u5', 'e', '', 1, 1)");
        !e) {
      return std::unexpected(DbError::Query(e.error()));
    }
    return {};
  });
  EXPECT_TRUE(both);
}

TEST(UserJson, LeavesSecretsOut) {
  User u;
  u.id = "u1";
  u.username = "alice";
  u.password_hash = "$2b$12$secret";
  u.jwt_secret = "jwt";
  u.created_at = 1;
  u.updated_at = 2;
  EXPECT_EQ(
      base::write_json(u),
      R"({"id":"u1","username":"alice","email":null,"avatar_path":null,"created_at":1,"updated_at":2,"last_login":null})");
}

TEST(AssistantSnapshotJson, DefaultsAndRequiredKeys) {
  const std::string minimal =
      R"({"assistant_definition_id":"d","assistant_id":"a","assistant_source":"builtin","agent_backend":"claude",)"
      R"("rules":{"content":"be brief"},"resolved_defaults":{"model":null,"skill_ids":["s"]},"created_at":5})";
  auto read = base::read_json<AssistantSnapshot>(minimal);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->name, "");
  EXPECT_EQ(read->avatar_type, "");
  EXPECT_EQ(read->avatar, std::nullopt);
  EXPECT_EQ(read->default_modes, AssistantSnapshotDefaultModes{});
  EXPECT_EQ(read->rules.content, "be brief");
  EXPECT_EQ(read->resolved_defaults.skill_ids, std::vector<std::string>{"s"});
  EXPECT_EQ(read->created_at, 5);

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"assistant_definition_id":"d","assistant_id":"a","assistant_source":"b","agent_backend":"c",)"
       R"("resolved_defaults":{},"created_at":5})",
       "missing field `rules`"},
      {R"({"assistant_definition_id":"d","assistant_id":"a","assistant_source":"b","agent_backend":"c",)"
       R"("rules":{"content":""},"resolved_defaults":{}})",
       "missing field `created_at`"},
      {R"({"assistant_definition_id":"d","assistant_definition_id":"e","assistant_id":"a"})",
       "duplicate field `assistant_definition_id`"},
  };
  for (const Case& c : cases) {
    auto r = base::read_json<AssistantSnapshot>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace quroui::db
