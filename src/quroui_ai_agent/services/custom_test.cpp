#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "quroui_ai_agent/registry/registry_test_support.h"
#include "quroui_ai_agent/services/agent.h"
#include "quroui_ai_agent/services/custom_agent_test_support.h"
#include "quroui_db/repository/agent_usage.h"
#include "quroui_db/repository/provider_repository.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "support/scoped_env.h"

namespace quroui::ai_agent::custom_service_test {
namespace {

using api_types::CustomAgentUpsertRequest;
using registry_test::RegistryFixture;

// The catalogue table through the real repository, with failures switched
// on by the test and the first few id look-ups answering "taken".
class SwitchableRepository final : public registry_test::ForwardingAgentMetadataRepository {
 public:
  explicit SwitchableRepository(std::shared_ptr<db::IAgentMetadataRepository> inner)
      : ForwardingAgentMetadataRepository(std::move(inner)) {}

  std::atomic<bool> fail_list_all{false};
  std::atomic<bool> fail_upsert{false};
  std::atomic<int> ids_taken{0};
  std::vector<std::string> looked_up;

  Result<std::vector<Row>> list_all() override {
    if (fail_list_all) co_return std::unexpected(failure());
    auto listing = inner_->list_all();
    co_return co_await std::move(listing);
  }
  Result<std::optional<Row>> get(std::string id) override {
    looked_up.push_back(id);
    if (ids_taken > 0) {
      --ids_taken;
      Row row;
      row.id = id;
      co_return row;
    }
    auto getting = inner_->get(std::move(id));
    co_return co_await std::move(getting);
  }
  Result<Row> upsert(db::AgentMetadataRowInput input) override {
    if (fail_upsert) co_return std::unexpected(failure());
    auto upserting = inner_->upsert(std::move(input));
    co_return co_await std::move(upserting);
  }

 private:
  static db::DbError failure() {
    return db::DbError::Query(db::SqlError::database(1, "disk on fire"));
  }
};

class CustomAgentServiceTest : public RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    repo_ = std::make_shared<SwitchableRepository>(repository_);
    registry_ = AgentRegistry::make(loop_.io.get_executor(), repo_);
    service_ = AgentService::make(registry_, std::make_shared<realtime::RecordingBroadcaster>(),
                                  std::make_shared<db::SqliteProviderRepository>(*db_),
                                  common::derive_encryption_key("test"), dir_.path().string());
    hydrate();
    agent_ = custom_agent_test::write_minimal_acp_agent(dir_ / "mock-agent").string();
  }

  CustomAgentUpsertRequest request(std::string name, std::string command) {
    CustomAgentUpsertRequest r;
    r.name = std::move(name);
    r.command = std::move(command);
    return r;
  }

  std::string custom_rows() {
    return text("SELECT CAST(count(*) AS TEXT) FROM agent_metadata WHERE agent_source = 'custom'")
        .value_or("?");
  }

  // Every column of row `id` but the times, by name (NULL as "NULL").
  std::map<std::string, std::string> columns(const std::string& id) {
    std::map<std::string, std::string> out;
    for (const char* column : {"icon",
                               "name",
                               "name_i18n",
                               "description",
                               "description_i18n",
                               "backend",
                               "agent_type",
                               "agent_source",
                               "agent_source_info",
                               "enabled",
                               "command",
                               "args",
                               "env",
                               "native_skills_dirs",
                               "behavior_policy",
                               "yolo_id",
                               "agent_capabilities",
                               "auth_methods",
                               "config_options",
                               "available_modes",
                               "available_models",
                               "available_commands",
                               "sort_order"}) {
      out[column] = text(std::string("SELECT CAST(") + column +
                         " AS TEXT) FROM agent_metadata WHERE id = '" + id + "'")
                        .value_or("NULL");
    }
    return out;
  }

  testkit::ScopedEnv no_login_shell_{"SHELL", std::nullopt};
  std::shared_ptr<SwitchableRepository> repo_;
  std::shared_ptr<AgentService> service_;
  std::string agent_;
};

TEST_F(CustomAgentServiceTest, CreateStoresEveryColumnOfTheNewAgent) {
  struct Case {
    std::string name;
    CustomAgentUpsertRequest request;
    std::map<std::string, std::string> differences;  // from the bare request's columns
  };
  CustomAgentUpsertRequest full = request("Full", agent_);
  full.icon = "icon.svg";
  full.args = {"--acp", "say \"hi\""};
  full.env = {{"TOKEN", "secret", "the token"}, {"MODE", "x", std::nullopt}};
  full.advanced = api_types::CustomAgentAdvancedOverrides{
      .yolo_id = "bypass",
      .native_skills_dirs = std::vector<std::string>{".agent/skills"},
      .behavior_policy = api_types::BehaviorPolicy{.supports_team = true},
      .description = "A full agent"};
  const Case cases[] = {
      {"bare, name and command padded with Unicode white space",
       request("\u00a0 Mock\u3000", "  " + agent_ + " --acp  "),
       {}},
      {"every optional field",
       full,
       {{"name", "Full"},
        {"command", agent_},
        {"icon", "icon.svg"},
        {"args", R"(["--acp","say \"hi\""])"},
        {"env", R"([{"name":"TOKEN","value":"secret","description":"the token"},)"
                R"({"name":"MODE","value":"x"}])"},
        {"description", "A full agent"},
        {"native_skills_dirs", R"([".agent/skills"])"},
        {"behavior_policy", R"({"supports_side_question":false,"self_identity_sticky":false,)"
                            R"("session_load_via_meta_field":false,"supports_team":true})"},
        {"yolo_id", "bypass"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = run(service_->create_custom_agent(c.request));
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_TRUE(std::regex_match(created->id, std::regex("[0-9a-f]{8}"))) << created->id;
    EXPECT_EQ(created->agent_source, api_types::AgentSource::Custom);
    EXPECT_EQ(created->agent_type, common::AgentType::Acp);
    EXPECT_TRUE(created->enabled);
    EXPECT_EQ(created->sort_order, 1500);
    // The answer is the catalogue's record, read after the reload.
    EXPECT_EQ(get(created->id), *created);

    std::map<std::string, std::string> expected = {
        {"icon", "NULL"},
        {"name", "Mock"},
        {"name_i18n", "NULL"},
        {"description", "NULL"},
        {"description_i18n", "NULL"},
        {"backend", "NULL"},
        {"agent_type", "acp"},
        {"agent_source", "custom"},
        {"agent_source_info", R"({"binary_name":")" + agent_ + R"("})"},
        {"enabled", "1"},
        {"command", agent_ + " --acp"},
        {"args", "[]"},
        {"env", "[]"},
        {"native_skills_dirs", "NULL"},
        {"behavior_policy", "NULL"},
        {"yolo_id", "NULL"},
        {"agent_capabilities", "NULL"},
        {"auth_methods", "NULL"},
        {"config_options", "NULL"},
        {"available_modes", "NULL"},
        {"available_models", "NULL"},
        {"available_commands", "NULL"},
        {"sort_order", "1500"},
    };
    for (const auto& [column, value] : c.differences) expected[column] = value;
    EXPECT_EQ(columns(created->id), expected);
    EXPECT_EQ(text("SELECT CAST(created_at = updated_at AND created_at > 0 AS TEXT) FROM "
                   "agent_metadata WHERE "
                   "id = '" +
                   created->id + "'"),
              "1");
  }
}

TEST_F(CustomAgentServiceTest, CreateNeverReusesTheIdOfAnExistingRow) {
  repo_->ids_taken = 2;
  repo_->looked_up.clear();
  auto created = run(service_->create_custom_agent(request("Mock", agent_)));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_EQ(repo_->looked_up.size(), 3u);
  EXPECT_EQ(created->id, repo_->looked_up[2]);
  EXPECT_NE(created->id, repo_->looked_up[0]);
  EXPECT_NE(created->id, repo_->looked_up[1]);
}

TEST_F(CustomAgentServiceTest, RefusedCreatesStoreNothing) {
  CustomAgentUpsertRequest crashing = request("Crash", "/bin/sh");
  crashing.args = {"-c", "echo boom >&2; exit 3"};
  struct Case {
    CustomAgentUpsertRequest request;
    AgentError error;
  };
  const Case cases[] = {
      {request(" \u3000", agent_), AgentError::bad_request("name must not be empty")},
      {request("", ""), AgentError::bad_request("name must not be empty")},
      {request("Mock", "\t "), AgentError::bad_request("command must not be empty")},
      {request("Mock", "nosuchcmd-xyz --acp"),
       AgentError::bad_request("cli_not_found: command 'nosuchcmd-xyz' not found in PATH")},
      {crashing, AgentError::bad_request("acp_init_failed: CLI exited before ACP initialize "
                                         "completed (status=exit status: 3): boom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.name + " / " + c.request.command);
    auto created = run(service_->create_custom_agent(c.request));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.error);
    EXPECT_EQ(custom_rows(), "0");
  }
}

TEST_F(CustomAgentServiceTest, UpdateReplacesTheRowButKeepsItsSwitchAndBirth) {
  insert_custom("mine1", "Mine");
  exec(
      "UPDATE agent_metadata SET enabled = 0, created_at = 7, icon = 'old.svg', "
      "agent_capabilities = '{}', auth_methods = '[]', config_options = '[]', "
      "available_modes = '[]', available_models = '[]', available_commands = '[]' "
      "WHERE id = 'mine1'");
  hydrate();
  auto updated = run(service_->update_custom_agent("mine1", request(" Renamed ", agent_)));
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(updated->id, "mine1");
  EXPECT_EQ(updated->name, "Renamed");
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(updated->handshake, api_types::AgentHandshake{});
  auto stored = columns("mine1");
  EXPECT_EQ(stored["enabled"], "0");
  EXPECT_EQ(stored["icon"], "NULL");
  EXPECT_EQ(stored["backend"], "NULL");
  EXPECT_EQ(stored["args"], "[]");
  for (const char* column : {"agent_capabilities", "auth_methods", "config_options",
                             "available_modes", "available_models", "available_commands"}) {
    EXPECT_EQ(stored[column], "NULL") << column;
  }
  EXPECT_EQ(text("SELECT CAST(created_at AS TEXT) FROM agent_metadata WHERE id = 'mine1'"), "7");
  EXPECT_EQ(get("mine1"), *updated);
}

TEST_F(CustomAgentServiceTest, RefusedUpdatesLeaveTheRowAlone) {
  insert_custom("mine1", "Mine");
  hydrate();
  struct Case {
    std::string id;
    CustomAgentUpsertRequest request;
    AgentError error;
  };
  const Case cases[] = {
      // The request is checked before the row is looked up.
      {"zzz", request(" ", agent_), AgentError::bad_request("name must not be empty")},
      {"zzz", request("X", agent_), AgentError::not_found("Agent 'zzz' not found")},
      {registry_test::kGeminiId, request("X", agent_),
       AgentError::forbidden("Only custom agents can be edited via this endpoint")},
      {"mine1", request("X", "nosuchcmd-xyz"),
       AgentError::bad_request("cli_not_found: command 'nosuchcmd-xyz' not found in PATH")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto updated = run(service_->update_custom_agent(c.id, c.request));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), c.error);
  }
  EXPECT_EQ(text("SELECT name || ' ' || command FROM agent_metadata WHERE id = 'mine1'"),
            "Mine my-agent");
  EXPECT_EQ(text(std::string("SELECT name FROM agent_metadata WHERE id = '") +
                 registry_test::kGeminiId + "'"),
            "Gemini CLI");
}

TEST_F(CustomAgentServiceTest, DeleteRemovesOnlyCustomAgents) {
  insert_custom("mine1", "Mine");
  hydrate();
  struct Case {
    std::string id;
    std::optional<AgentError> error;
  };
  const Case cases[] = {
      {registry_test::kGeminiId,
       AgentError::forbidden("Only custom agents can be deleted via this endpoint")},
      {"mine1", std::nullopt},
      {"mine1", AgentError::not_found("Agent 'mine1' not found")},
      {"zzz", AgentError::not_found("Agent 'zzz' not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto deleted = run(service_->delete_custom_agent(c.id));
    if (c.error) {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error(), *c.error);
    } else {
      ASSERT_TRUE(deleted) << deleted.error().to_string();
      EXPECT_TRUE(deleted->deleted);
      EXPECT_FALSE(deleted->notice);
    }
  }
  EXPECT_FALSE(get("mine1"));
  EXPECT_EQ(custom_rows(), "0");
  EXPECT_TRUE(get(registry_test::kGeminiId));
}

// A deletion is never refused for what still runs the agent: those learn
// it when they next start it. The answer names them.
TEST_F(CustomAgentServiceTest, DeletingAnAgentInUseNamesWhatStillRunsIt) {
  insert_custom("mine1", "Mine");
  insert_custom("mine2", "Unused");
  hydrate();
  exec(R"(
    INSERT INTO conversations (id, user_id, name, type, extra, created_at, updated_at) VALUES
      ('c1', 'system_default_user', 'Chat', 'acp', '{"agent_id":"mine1"}', 1, 1);
    INSERT INTO teams (id, name, agents, created_at, updated_at) VALUES
      ('t1', 'Builders', '[{"slot_id":"s1","name":"Mate","custom_agent_id":"mine1"}]', 1, 1);
    INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, payload_message,
                           execution_mode, agent_config, conversation_id, agent_type, created_by,
                           created_at, updated_at) VALUES
      ('j1', 'Nightly', 'every', '60000', 'hi', 'new_conversation',
       '{"backend":"acp","name":"Mine","custom_agent_id":"mine1"}', '', 'acp', 'user', 1, 1);
  )");
  auto service = AgentService::make(registry_, std::make_shared<realtime::RecordingBroadcaster>(),
                                    std::make_shared<db::SqliteProviderRepository>(*db_),
                                    common::derive_encryption_key("test"), dir_.path().string(),
                                    std::make_shared<db::AgentUsageQuery>(*db_));
  auto deleted = run(service->delete_custom_agent("mine1"));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_TRUE(deleted->deleted);
  EXPECT_EQ(deleted->notice,
            "Agent 'Mine' was deleted; still set to use it, and asking for another agent from now "
            "on: conversation \"Chat\"; member \"Mate\" of team \"Builders\"; scheduled job "
            "\"Nightly\".");
  EXPECT_FALSE(get("mine1"));

  auto unused = run(service->delete_custom_agent("mine2"));
  ASSERT_TRUE(unused) << unused.error().to_string();
  EXPECT_FALSE(unused->notice);
}

TEST_F(CustomAgentServiceTest, TheSwitchWorksOnEveryAgent) {
  insert_custom("mine1", "Mine");
  // A row of an unknown agent type is stored but never catalogued.
  exec(
      "INSERT INTO agent_metadata (id, name, agent_type, agent_source, sort_order, created_at, "
      "updated_at) VALUES ('odd1', 'Odd', 'martian', 'custom', 1, 1, 1)");
  hydrate();
  struct Case {
    std::string id;
    bool enabled;
    std::optional<AgentError> error;
  };
  const Case cases[] = {
      {registry_test::kGeminiId, false, std::nullopt},
      {registry_test::kGeminiId, true, std::nullopt},
      {"mine1", false, std::nullopt},
      {"zzz", true, AgentError::not_found("Agent 'zzz' not found")},
      {"odd1", false, AgentError::internal("Agent 'odd1' not visible after enable toggle")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.enabled ? " on" : " off"));
    auto switched = run(service_->set_agent_enabled(c.id, c.enabled));
    if (c.error) {
      ASSERT_FALSE(switched);
      EXPECT_EQ(switched.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(switched) << switched.error().to_string();
    EXPECT_EQ(switched->enabled, c.enabled);
    EXPECT_EQ(get(c.id)->enabled, c.enabled);
  }
}

TEST_F(CustomAgentServiceTest, DatabaseAndReloadFailures) {
  insert_custom("mine1", "Mine");
  insert_custom("mine2", "Mine too");
  hydrate();
  // A failed reload after a write that must be visible fails the write's
  // answer, though the row is stored.
  repo_->fail_list_all = true;
  auto created = run(service_->create_custom_agent(request("Stored", agent_)));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(),
            AgentError::internal("registry rehydrate: Internal error: load agent_metadata: "
                                 "Database query failed: disk on fire (code 1)"));
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM agent_metadata WHERE name = 'Stored'"), "1");

  // After a delete or a switch it is only a warning.
  logs_.clear();
  auto deleted = run(service_->delete_custom_agent("mine1"));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_TRUE(deleted->deleted);
  auto switched = run(service_->set_agent_enabled("mine2", false));
  ASSERT_TRUE(switched) << switched.error().to_string();
  for (const auto& [message, id] :
       {std::pair{"registry rehydrate failed after delete_custom_agent", "mine1"},
        std::pair{"registry rehydrate failed after set_agent_enabled", "mine2"}}) {
    auto warned = logs_.with_message(message);
    ASSERT_EQ(warned.size(), 1u) << logs_.all_text();
    EXPECT_EQ(warned[0].level, "warning");
    EXPECT_EQ(warned[0].target, "quroui_ai_agent::services::custom");
    EXPECT_EQ(warned[0].fields["agent_id"], id);
    EXPECT_NE(warned[0].fields["error"].get<std::string>().find("disk on fire"), std::string::npos);
  }
  repo_->fail_list_all = false;

  repo_->fail_upsert = true;
  auto refused = run(service_->update_custom_agent("mine2", request("X", agent_)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            AgentError::internal("repo.upsert: Database query failed: disk on fire (code 1)"));
  EXPECT_EQ(text("SELECT name FROM agent_metadata WHERE id = 'mine2'"), "Mine too");
}

TEST_F(CustomAgentServiceTest, ConnectionTestAnswersEveryProbeOutcome) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string outcome;
  };
  const Case cases[] = {
      {agent_, {}, "success"},
      {"nosuchcmd-xyz", {}, "fail_cli: command 'nosuchcmd-xyz' not found in PATH"},
      {"/bin/sh",
       {"-c", "echo \"$GREETING\" >&2; exit 3"},
       "fail_acp: CLI exited before ACP initialize completed (status=exit status: 3): hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    api_types::TryConnectCustomAgentRequest req{.command = c.command,
                                                .acp_args = c.args,
                                                .env = {{"GREETING", "hello"}},
                                                .runtime_scope_id = std::nullopt};
    auto tried = run(service_->try_connect_custom_agent(req));
    ASSERT_TRUE(tried) << tried.error().to_string();
    EXPECT_EQ(custom_agent_test::describe_outcome(*tried), c.outcome);
  }
  auto blank = run(service_->try_connect_custom_agent({.command = " \u00a0"}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), AgentError::bad_request("command must not be empty"));
  EXPECT_EQ(custom_rows(), "0");
}

}  // namespace
}  // namespace quroui::ai_agent::custom_service_test
