#include "quroui_ai_agent/factory/acp_build.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "quroui_ai_agent/factory/factory.h"
#include "quroui_ai_agent/manager/acp/agent_test_support.h"
#include "quroui_ai_agent/routes/error_mapping.h"
#include "quroui_ai_agent/task_manager_test_support.h"
#include "quroui_common/crypto.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "quroui_runtime/acp_tool_runtime/prepare.h"
#include "quroui_system/test_support.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::acp_build_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using task_manager_testing::BuildOutcome;
using task_manager_testing::outcome_of;

constexpr const char* kGeminiRowId = "cc126dd5";

// The variables of a live process, in the order of its environment block.
std::vector<std::pair<std::string, std::string>> environ_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<std::string, std::string>> vars;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\0', start);
    if (end == std::string::npos) end = block.size();
    const std::string entry = block.substr(start, end - start);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    start = end + 1;
  }
  return vars;
}

// Processes whose environment holds exactly `entry` ("NAME=value").
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    for (const auto& [key, value] : environ_of(pid)) {
      if (key + "=" + value == entry) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

class AcpBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *why;
    fs::create_directories(bin_);
    fs::create_directories(workspace_);
    fs::create_directories(data_);
    auto db = db::init_database_staged_sync(data_ / db::kDatabaseFileName);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    const auto executor = task_manager_testing::executor_of(loop_);
    registry_ =
        AgentRegistry::make(executor, std::make_shared<db::SqliteAgentMetadataRepository>(*db_));
    sync_ = std::make_shared<AcpSessionSyncService>(
        std::make_shared<db::SqliteAcpSessionRepository>(*db_), executor);
  }

  void TearDown() override {
    for (auto& agent : agents_) {
      loop_.run(agent.kill_and_wait(std::nullopt));
    }
    agents_.clear();
    sync_.reset();
    registry_.reset();
    if (db_) db_->close_sync();
  }

  void exec(const std::string& sql) {
    auto done = db_->run_sync([&](db::Connection& c) -> std::expected<void, db::DbError> {
      if (auto e = c.execute_batch(sql); !e) return std::unexpected(db::DbError::Query(e.error()));
      return {};
    });
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  void hydrate() {
    auto loaded = loop_.run(registry_->hydrate());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
  }

  // The scripted agent of `name` (its own directory), put on PATH as `name`.
  testkit::ScriptedAgent& install_agent(const std::string& name, Json script = Json::object()) {
    const fs::path dir = dir_.path() / ("agent-" + name);
    fs::create_directories(dir);
    script["pid_file"] = (dir / "pid").string();
    agents_by_name_.emplace_back(dir, std::move(script));
    agents_by_name_.back().install_as(bin_ / name);
    return agents_by_name_.back();
  }

  // The agent_capabilities column of row `id` once the catalogue consumer
  // has written it (nothing after 10 s).
  std::optional<std::string> stored_capabilities(const std::string& id) {
    std::optional<std::string> stored;
    task_manager_testing::eventually(
        [&] {
          auto value = db_->run_sync(
              [&](db::Connection& c) -> std::expected<std::optional<std::string>, db::DbError> {
                auto v = c.fetch_optional<std::optional<std::string>>(
                    "SELECT agent_capabilities FROM agent_metadata WHERE id = '" + id + "'");
                if (!v) return std::unexpected(db::DbError::Query(v.error()));
                return v->value_or(std::nullopt);
              });
          if (value && *value) stored = **value;
          return stored.has_value();
        },
        std::chrono::seconds(10));
    return stored;
  }

  static pid_t pid_of(const testkit::ScriptedAgent& agent) {
    std::ifstream in(agent.script_path().parent_path() / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  AgentFactory factory(std::optional<api_types::GuideMcpConfig> guide = std::nullopt) {
    AgentFactoryDeps deps;
    deps.skill_manager = AcpSkillManager::make(nullptr);
    deps.registry = registry_;
    deps.session_sync = sync_;
    deps.data_dir = data_.string();
    deps.broadcaster = broadcaster_;
    deps.guide_mcp = std::move(guide);
    // Generous: the real gemini-cli starts slowly on a busy machine.
    deps.acp_options.protocol.initialize_timeout = std::chrono::seconds(60);
    return build_agent_factory(std::move(deps));
  }

  // Builds the agent of `conversation_id` from `extra`; keeps a built agent
  // for the tear-down.
  BuildOutcome build(const AgentFactory& make, api_types::AcpBuildExtra extra,
                     const std::string& conversation_id = "conv-1",
                     std::optional<std::string> session_id = std::nullopt) {
    BuildTaskOptions options{
        .kind = AcpSessionBuildContext{.extra = std::move(extra), .session_id = session_id},
        .conversation = {.id = conversation_id, .user_id = "u1"},
        .workspace = {.workspace = workspace_.string(), .is_custom = false},
    };
    auto outcome = loop_.run(outcome_of(make(std::move(options))));
    if (*outcome) agents_.push_back(**outcome);
    return outcome;
  }

  testkit::TempDir dir_{"acp_build"};
  fs::path bin_ = dir_.path() / "bin";
  fs::path workspace_ = dir_.path() / "workspace";
  fs::path data_ = dir_.path() / "data";
  fs::path home_ = dir_.path() / "home";
  testkit::ScopedEnv path_{"PATH", bin_.string() + ":" + std::string(std::getenv("PATH"))};
  testkit::ScopedEnv home_env_{"HOME", home_.string()};
  testkit::ScopedEnv no_login_shell_{"SHELL", std::nullopt};
  std::shared_ptr<realtime::RecordingBroadcaster> broadcaster_ =
      std::make_shared<realtime::RecordingBroadcaster>();
  base::async_test::BackgroundLoop loop_;
  std::optional<db::Database> db_;
  std::shared_ptr<AgentRegistry> registry_;
  std::shared_ptr<AcpSessionSyncService> sync_;
  std::list<testkit::ScriptedAgent> agents_by_name_;
  std::vector<AgentInstance> agents_;
};

std::vector<std::string> names_of(const Json& servers) {
  std::vector<std::string> names;
  for (const auto& s : servers) names.push_back(s.value("name", "?"));
  return names;
}

TEST_F(AcpBuildTest, TheAgentIsOfferedTheGuideOrTheTeamBridgeAsItsSettingsSay) {
  const api_types::GuideMcpConfig guide{4321, "guide-token", "/opt/backend/pellixcore"};
  const api_types::TeamMcpStdioConfig team{"team-1", 5555, "team-token", "slot-7",
                                           "/opt/backend/pellixcore"};
  auto& gemini = install_agent("gemini");
  auto& custom = install_agent("my-custom");
  exec(
      "INSERT INTO agent_metadata (id, name, agent_type, agent_source, command, args, "
      "sort_order, created_at, updated_at) VALUES ('cust0001', 'Mine', 'acp', 'custom', '" +
      (bin_ / "my-custom").string() + "', '[]', 1500, 1, 1)");
  hydrate();
  auto make = factory(guide);

  struct Case {
    const char* name;
    api_types::AcpBuildExtra extra;
    const testkit::ScriptedAgent& agent;
    std::vector<std::string> servers;
  };
  api_types::AcpBuildExtra solo;
  solo.backend = "gemini";
  solo.user_id = "user-9";
  api_types::AcpBuildExtra by_id;
  by_id.agent_id = "cust0001";
  by_id.backend = "gemini";  // replaced by the row's (none)
  api_types::AcpBuildExtra in_team = solo;
  in_team.team_mcp_stdio_config = team;
  const Case cases[] = {
      {"solo builtin", solo, gemini, {"quroui-team-guide"}},
      {"custom row without backend", by_id, custom, {}},
      {"team member", in_team, gemini, {"quroui-team"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conversation = "conv-" + std::to_string(++n);
    const auto before = c.agent.received("session/new").size();
    auto built = build(make, c.extra, conversation);
    ASSERT_TRUE(*built) << (*built).error().to_string();
    const auto requests = c.agent.received("session/new");
    ASSERT_EQ(requests.size(), before + 1);
    const Json servers = requests.back()["params"]["mcpServers"];
    EXPECT_EQ(names_of(servers), c.servers);
    EXPECT_EQ(requests.back()["params"]["cwd"], workspace_.string());
    if (c.servers == std::vector<std::string>{"quroui-team-guide"}) {
      EXPECT_EQ(servers[0]["command"], guide.binary_path);
      EXPECT_EQ(servers[0]["args"], Json::array({"mcp-guide-stdio"}));
      EXPECT_EQ(servers[0]["env"],
                Json::parse(R"([{"name":"QURO_MCP_PORT","value":"4321"},)"
                            R"({"name":"QURO_MCP_TOKEN","value":")" +
                            quroui::common::guide_conversation_token("guide-token", conversation) +
                            R"("},)"
                            R"({"name":"QURO_MCP_BACKEND","value":"gemini"},)"
                            R"({"name":"QURO_MCP_CONVERSATION_ID","value":")" +
                            conversation + R"("},{"name":"QURO_MCP_USER_ID","value":"user-9"}])"));
    }
    if (c.servers == std::vector<std::string>{"quroui-team"}) {
      EXPECT_EQ(servers[0]["args"], Json::array({"mcp-team-stdio"}));
      EXPECT_EQ(servers[0]["env"],
                Json::parse(R"([{"name":"TEAM_MCP_PORT","value":"5555"},)"
                            R"({"name":"TEAM_MCP_TOKEN","value":"team-token"},)"
                            R"({"name":"TEAM_AGENT_SLOT_ID","value":"slot-7"}])"));
    }
  }
}

TEST_F(AcpBuildTest, ABuildThatCannotStartFailsWithItsReason) {
  install_agent("gemini");
  exec(
      "INSERT INTO agent_metadata (id, name, agent_type, agent_source, command, args, "
      "sort_order, created_at, updated_at) VALUES "
      "('nocmd001', 'No Command', 'acp', 'custom', NULL, '[]', 1500, 1, 1), "
      "('gone0001', 'Gone', 'acp', 'custom', 'nosuchcmd-xyz', '[]', 1500, 1, 1), "
      "('clau0001', 'Custom Claude', 'acp', 'custom', 'my-claude', '[]', 1500, 1, 1)");
  exec("UPDATE agent_metadata SET backend = 'claude' WHERE id = 'clau0001'");
  exec("DELETE FROM agent_metadata WHERE backend = 'claude' AND agent_source = 'builtin'");
  hydrate();
  auto make = factory();
  struct Case {
    std::optional<std::string> agent_id;
    std::optional<std::string> backend;
    std::string error;
  };
  const std::string no_row = "Bad request: ACP agent requires either agent_id or backend in extra";
  const Case cases[] = {
      {std::nullopt, std::nullopt, no_row},
      // The id decides, even with a backend that has a row; a row gone
      // from the catalogue is a deleted agent.
      {"missing", "gemini",
       "Not found: the conversation's agent missing no longer exists; choose another agent and "
       "start a new conversation with it"},
      {std::nullopt, "claude", no_row},  // only builtin rows are found by backend
      {"nocmd001", std::nullopt, "Bad request: Agent 'No Command' has no spawn command configured"},
      {"gone0001", std::nullopt,
       "Bad request: Agent 'Gone' CLI unavailable: command 'nosuchcmd-xyz' not found in PATH"},
  };
  for (const auto& c : cases) {
    api_types::AcpBuildExtra extra;
    extra.agent_id = c.agent_id;
    extra.backend = c.backend;
    auto built = build(make, extra);
    ASSERT_FALSE(*built);
    EXPECT_EQ((*built).error().to_string(), c.error);
  }
}

TEST_F(AcpBuildTest, AFailedWarmUpStopsTheAgentBeforeTheErrorReturns) {
  auto& gemini = install_agent(
      "gemini",
      {{"methods",
        {{"session/new",
          Json::array(
              {{{"step", "error"}, {"code", -32603}, {"message", "no sessions today"}}})}}}});
  hydrate();
  api_types::AcpBuildExtra extra;
  extra.backend = "gemini";
  auto built = build(factory(), extra);
  ASSERT_FALSE(*built);
  ASSERT_EQ((*built).error().kind(), AgentError::Kind::Acp) << (*built).error().to_string();
  EXPECT_EQ((*built).error().acp_error()->kind(), AcpError::Kind::AgentInternal);
  const pid_t pid = pid_of(gemini);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(task_manager_testing::eventually(
      [&] { return task_manager_testing::process_group_gone(static_cast<std::uint32_t>(pid)); },
      std::chrono::seconds(5)));
  EXPECT_TRUE(agent_testing::settle_registry_watcher(loop_, data_, static_cast<std::uint32_t>(pid)))
      << "unregistered once gone";
}

TEST_F(AcpBuildTest, TheCatalogueLearnsTheHandshakeAndASavedSessionIsResumed) {
  auto& gemini = install_agent(
      "gemini",
      {{"methods",
        {{"initialize", Json::array({{{"step", "respond"},
                                      {"result",
                                       {{"protocolVersion", 1},
                                        {"agentCapabilities",
                                         {{"loadSession", true},
                                          {"mcpCapabilities", {{"http", true}, {"sse", false}}}}},
                                        {"authMethods", Json::array()}}}}})}}}});
  hydrate();
  api_types::AcpBuildExtra extra;
  extra.backend = "gemini";
  auto built = build(factory(), extra, "conv-1", "saved-session-1");
  ASSERT_TRUE(*built) << (*built).error().to_string();
  // The saved id is resumed with session/load, as the agent can load.
  const auto loads = gemini.received("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["params"]["sessionId"], "saved-session-1");
  EXPECT_TRUE(gemini.received("session/new").empty());

  // The handshake reaches the table in snake_case through the catalogue queue.
  const auto stored = stored_capabilities(kGeminiRowId);
  ASSERT_TRUE(stored);
  auto capabilities = Json::parse(*stored);
  EXPECT_EQ(capabilities["load_session"], true) << *stored;
  EXPECT_EQ(capabilities["mcp_capabilities"]["http"], true) << *stored;
  EXPECT_FALSE(capabilities.contains("loadSession")) << *stored;
}

TEST_F(AcpBuildTest, ClaudeRowsGetTheCcSwitchProviderVariablesAfterTheirOwn) {
  // The provider cc-switch marks as current for Claude.
  fs::create_directories(home_ / ".cc-switch");
  std::ofstream(home_ / ".cc-switch" / "settings.json") << R"({"currentProviderClaude":"p1"})";
  sqlite3* cc = nullptr;
  ASSERT_EQ(sqlite3_open((home_ / ".cc-switch" / "cc-switch.db").c_str(), &cc), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(cc,
                         "CREATE TABLE providers (id TEXT, app_type TEXT, settings_config TEXT);"
                         "INSERT INTO providers VALUES ('p1', 'claude', "
                         "'{\"env\":{\"CC_TOKEN\":\"cc-secret\",\"SHARED\":\"from-cc\"}}');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(cc);

  auto& claude = install_agent("ext-claude");
  exec(
      "INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, command, args, "
      "env, sort_order, created_at, updated_at) VALUES ('extc0001', 'Ext Claude', 'claude', "
      "'acp', 'extension', '" +
      (bin_ / "ext-claude").string() +
      "', '[]', '[{\"name\":\"ROW_VAR\",\"value\":\"1\"},{\"name\":\"SHARED\",\"value\":"
      "\"from-row\"}]', 1500, 1, 1)");
  hydrate();
  api_types::AcpBuildExtra extra;
  extra.agent_id = "extc0001";
  auto built = build(factory(), extra);
  ASSERT_TRUE(*built) << (*built).error().to_string();

  // The provider's variables come after the row's own, so a name both set
  // takes the provider's value.
  std::vector<std::string> names;
  for (const auto& [name, value] : (*built)->acp()->params().command.env) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"ROW_VAR", "SHARED", "CC_TOKEN", "SHARED"}));
  std::map<std::string, std::string> seen;
  for (const auto& [name, value] : environ_of(pid_of(claude))) seen[name] = value;
  EXPECT_EQ(seen["ROW_VAR"], "1");
  EXPECT_EQ(seen["SHARED"], "from-cc");
  EXPECT_EQ(seen["CC_TOKEN"], "cc-secret");
}

TEST_F(AcpBuildTest, RealGeminiWithoutCredentialsFailsWithItsAuthErrorAndLeavesNothing) {
  const fs::path peers = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / ".bin";
  if (!fs::exists(peers / "gemini")) GTEST_SKIP() << "the test peers are not installed";
  fs::create_directories(home_);
  testkit::ScopedEnv path("PATH", peers.string() + ":" + std::string(std::getenv("PATH")));
  testkit::ScopedEnv no_key("GEMINI_API_KEY", std::nullopt);
  testkit::ScopedEnv no_google_key("GOOGLE_API_KEY", std::nullopt);
  hydrate();
  api_types::AcpBuildExtra extra;
  extra.backend = "gemini";
  auto built = build(factory(), extra);
  ASSERT_FALSE(*built);
  auto answer = agent_error_to_api_error((*built).error());
  EXPECT_EQ(answer.status(), 401) << (*built).error().to_string();
  EXPECT_EQ(answer.public_message(), "Agent requires authentication");
  // Every process of the agent carried this test's HOME; none is left.
  EXPECT_TRUE(task_manager_testing::eventually(
      [&] { return processes_with("HOME=" + home_.string()).empty(); }, std::chrono::seconds(10)));
}

TEST_F(AcpBuildTest, CodexRunsThroughTheManagedBridgeWithTheUsersCliFirstOnPath) {
  if (!testkit::find_executable("npm")) GTEST_SKIP() << "npm is not installed";
  // The managed runtime is this machine's node; the bridge comes from npm.
  system::testing::RuntimeSandbox sandbox;
  sandbox.ship_system_node();
  auto shipped = loop_.run(runtime::acp_tool_runtime::prepare_managed_acp_tool_to_root(
      runtime::acp_tool_runtime::ManagedAcpTool::CodexAcp, sandbox.shipped_root()));
  ASSERT_TRUE(shipped) << shipped.error().message();
  const fs::path codex = bin_ / "codex";
  std::ofstream(codex) << "#!/bin/sh\nexit 0\n";
  fs::permissions(codex, fs::perms::owner_all);
  fs::create_directories(home_);
  hydrate();
  auto row = loop_.run(registry_->find_builtin_by_backend("codex"));
  ASSERT_TRUE(row);

  AgentFactoryDeps deps;
  deps.broadcaster = broadcaster_;
  auto spec = loop_.run(resolve_agent_command_spec(*row, "conv-1", workspace_.string(),
                                                   std::make_shared<const AgentFactoryDeps>(deps)));
  ASSERT_TRUE(spec) << spec.error().to_string();
  // Node runs the bridge; the row's own arguments are not passed.
  EXPECT_TRUE(spec->program.starts_with(sandbox.cache_root().string())) << spec->program;
  EXPECT_TRUE(spec->program.ends_with("/bin/node")) << spec->program;
  ASSERT_FALSE(spec->args.empty());
  EXPECT_NE(spec->args[0].find("codex-acp"), std::string::npos) << spec->args[0];
  EXPECT_EQ(spec->cwd, workspace_.string());
  std::optional<std::string> path;
  for (const auto& [name, value] : spec->env) {
    if (name == "PATH") path = value;
  }
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with(bin_.string() + ":")) << *path;
  EXPECT_EQ(path->find(":" + bin_.string() + ":"), std::string::npos) << "listed once: " << *path;

  // The whole build: whatever the bridge makes of a machine without Codex
  // credentials, its handshake reaches the catalogue in snake_case, and a
  // failed build leaves none of its processes behind.
  api_types::AcpBuildExtra extra;
  extra.backend = "codex";
  auto built = build(factory(), extra);
  if (*built) {
    const auto env = environ_of(static_cast<pid_t>((*built)->acp()->process()->pid()));
    for (const auto& [name, value] : env) {
      if (name == "PATH") {
        EXPECT_TRUE(value.starts_with(bin_.string() + ":")) << value;
      }
    }
  } else {
    EXPECT_TRUE(task_manager_testing::eventually(
        [&] { return processes_with("HOME=" + home_.string()).empty(); },
        std::chrono::seconds(10)));
  }
  const auto stored = stored_capabilities(row->id);
  ASSERT_TRUE(stored);
  const auto capabilities = Json::parse(*stored);
  EXPECT_TRUE(capabilities.contains("prompt_capabilities") || capabilities.contains("load_session"))
      << *stored;
  EXPECT_EQ(stored->find("Capabilities\""), std::string::npos) << *stored;
}

}  // namespace
}  // namespace quroui::ai_agent::acp_build_test
