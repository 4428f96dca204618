// The MCP step of conversation creation over a real, migrated SQLite
// database: configured servers and catalogue agents are seeded as rows, the
// stdio checks look at real files and a PATH of the test's own.
#include "quroui_conversation/mcp_selection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing.h"
#include "quroui_conversation/create_steps_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::conversation {
namespace {
namespace mcp_selection_test {

namespace fs = std::filesystem;
using api_types::ConversationMcpStatus;
using api_types::ConversationMcpStatusKind;
using base::Json;
using Kind = ConversationError::Kind;

constexpr McpSupportPolicy kDefaultPolicy{};
constexpr McpSupportPolicy kAllTransports{true, true, true, true};

// A directory holding one executable "mcp-fixture-tool" and a plain file,
// made the only PATH entry while the object lives.
class FixtureCommands {
 public:
  FixtureCommands() : path_env_("PATH", dir_.path().string()) {
    write(tool(), "#!/bin/sh\nexit 0\n");
    ::chmod(tool().c_str(), 0755);
    write(dir_ / "not-a-program", "data");
  }
  fs::path tool() const { return dir_ / "mcp-fixture-tool"; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

  testkit::TempDir dir_{"mcp-selection"};
  testkit::ScopedEnv path_env_;
};

TEST(ValidateStdioCommand, HowEachKindOfCommandIsFound) {
  FixtureCommands commands;
  const std::string tool = commands.tool().string();
  // The same file reached through a relative path that holds a slash.
  const std::string relative = fs::relative(commands.tool(), fs::current_path()).string();
  ASSERT_NE(relative.find('/'), std::string::npos);
  struct Case {
    std::string command;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"", "stdio transport is missing command"},
      {" \t\u00a0", "stdio transport is missing command"},
      // Bare names go through PATH, trimmed.
      {"mcp-fixture-tool", std::nullopt},
      {" mcp-fixture-tool\n", std::nullopt},
      {"no-such-cmd", "command 'no-such-cmd' was not found in PATH"},
      {"  no-such-cmd  ", "command 'no-such-cmd' was not found in PATH"},
      {"not-a-program", "command 'not-a-program' was not found in PATH"},
      // Paths only have to exist, a directory included.
      {tool, std::nullopt},
      {commands.dir().string(), std::nullopt},
      {relative, std::nullopt},
      {"  " + tool + "  ", std::nullopt},
      {(commands.dir() / "gone").string(),
       "command '" + (commands.dir() / "gone").string() + "' does not exist"},
      {"bin\\missing-tool", "command 'bin\\missing-tool' does not exist"},
      // The managed Node runtime serves these on this platform, whatever
      // PATH holds.
      {" node ", std::nullopt},
      {"npm", std::nullopt},
      {"npx", std::nullopt},
      {"Node", "command 'Node' was not found in PATH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_stdio_command(c.command), c.reason) << '"' << c.command << '"';
  }
}

db::models::McpServerRow repo_row(std::string transport_type, std::string config) {
  db::models::McpServerRow row;
  row.id = "mcp_1";
  row.name = "files";
  row.transport_type = std::move(transport_type);
  row.transport_config = std::move(config);
  row.enabled = true;
  return row;
}

TEST(ClassifyRepoMcpStatus, TransportThenConfigurationThenTarget) {
  FixtureCommands commands;
  struct Case {
    std::string type;
    std::string config;
    McpSupportPolicy policy;
    ConversationMcpStatusKind status;
    std::string reason;  // empty: none; a trailing '*' matches a prefix
  };
  using enum ConversationMcpStatusKind;
  const Case cases[] = {
      {"stdio", R"({"command":"mcp-fixture-tool","args":["x"]})", kDefaultPolicy, Loaded, ""},
      {"stdio", R"({"command":"no-such-cmd"})", kDefaultPolicy, Failed,
       "command 'no-such-cmd' was not found in PATH"},
      {"stdio", R"({"command":"  "})", kDefaultPolicy, Failed,
       "stdio transport is missing command"},
      {"stdio", R"({"args":["x"]})", kDefaultPolicy, Failed, "stdio transport is missing command"},
      {"stdio", R"({"command":7})", kDefaultPolicy, Failed, "stdio transport is missing command"},
      {"stdio", R"(["mcp-fixture-tool"])", kDefaultPolicy, Failed,
       "stdio transport is missing command"},
      {"stdio", "{not json", kDefaultPolicy, Failed, "invalid transport config: *"},
      {"stdio", "", kDefaultPolicy, Failed, "invalid transport config: *"},
      // The transport is judged before the configuration is read.
      {"websocket", "{not json", kAllTransports, Unsupported,
       "transport 'websocket' is not supported by this agent"},
      {"STDIO", R"({"command":"mcp-fixture-tool"})", kAllTransports, Unsupported,
       "transport 'STDIO' is not supported by this agent"},
      {"sse", R"({"url":"http://127.0.0.1:1/sse"})", kDefaultPolicy, Unsupported,
       "transport 'sse' is not supported by this agent"},
      {"http", "{not json", kDefaultPolicy, Unsupported,
       "transport 'http' is not supported by this agent"},
      {"stdio", R"({"command":"mcp-fixture-tool"})", McpSupportPolicy{false, true, true, true},
       Unsupported, "transport 'stdio' is not supported by this agent"},
      // Remote transports need a url with something in it.
      {"sse", R"({"url":"http://127.0.0.1:1/sse"})", kAllTransports, Loaded, ""},
      {"sse", R"({"url":" \u3000 "})", kAllTransports, Failed, "sse transport is missing url"},
      {"http", R"({"url":"http://127.0.0.1:1/mcp","headers":{}})", kAllTransports, Loaded, ""},
      {"http", R"({"url":null})", kAllTransports, Failed, "http transport is missing url"},
      {"streamable_http", R"({"url":"http://127.0.0.1:1/mcp"})", kAllTransports, Loaded, ""},
      {"streamable_http", "{}", kAllTransports, Failed, "http transport is missing url"},
      {"streamable_http", R"({"url":"x"})", McpSupportPolicy{true, true, false, false}, Unsupported,
       "transport 'streamable_http' is not supported by this agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.config);
    auto status = classify_repo_mcp_status(repo_row(c.type, c.config), c.policy);
    EXPECT_EQ(status.id, "mcp_1");
    EXPECT_EQ(status.name, "files");
    EXPECT_EQ(status.status, c.status);
    if (c.reason.empty()) {
      EXPECT_EQ(status.reason, std::nullopt);
    } else if (c.reason.ends_with('*')) {
      ASSERT_TRUE(status.reason);
      EXPECT_TRUE(status.reason->starts_with(c.reason.substr(0, c.reason.size() - 1)))
          << *status.reason;
      EXPECT_GT(status.reason->size(), c.reason.size());
    } else {
      EXPECT_EQ(status.reason, c.reason);
    }
  }
}

api_types::SessionMcpServer session_server(const std::string& transport_json) {
  auto server = base::read_value<api_types::SessionMcpServer>(
      Json{{"id", "s1"}, {"name", "scratch"}, {"transport", Json::parse(transport_json)}});
  EXPECT_TRUE(server) << server.error().message;
  return *server;
}

TEST(ClassifySessionMcpStatus, NamesTheTransportKindItself) {
  FixtureCommands commands;
  struct Case {
    std::string transport;
    McpSupportPolicy policy;
    ConversationMcpStatus expected;
  };
  using enum ConversationMcpStatusKind;
  const Case cases[] = {
      {R"({"type":"stdio","command":"mcp-fixture-tool"})",
       kDefaultPolicy,
       {"s1", "scratch", Loaded, std::nullopt}},
      {R"({"type":"stdio","command":"no-such-cmd"})",
       kDefaultPolicy,
       {"s1", "scratch", Failed, "command 'no-such-cmd' was not found in PATH"}},
      {R"({"type":"stdio","command":""})",
       kDefaultPolicy,
       {"s1", "scratch", Failed, "stdio transport is missing command"}},
      {R"({"type":"sse","url":"http://127.0.0.1:1/sse"})",
       kDefaultPolicy,
       {"s1", "scratch", Unsupported, "transport 'sse' is not supported by this agent"}},
      {R"({"type":"streamable_http","url":"http://x"})",
       McpSupportPolicy{true, true, true, false},
       {"s1", "scratch", Unsupported,
        "transport 'streamable_http' is not supported by this agent"}},
      {R"({"type":"streamable_http","url":"  "})",
       kAllTransports,
       {"s1", "scratch", Failed, "streamable_http transport is missing url"}},
      {R"({"type":"http","url":""})",
       kAllTransports,
       {"s1", "scratch", Failed, "http transport is missing url"}},
      {R"({"type":"sse","url":"\t"})",
       kAllTransports,
       {"s1", "scratch", Failed, "sse transport is missing url"}},
      {R"({"type":"http","url":"http://127.0.0.1:1/mcp"})",
       kAllTransports,
       {"s1", "scratch", Loaded, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_session_mcp_status(session_server(c.transport), c.policy), c.expected)
        << c.transport;
  }
}

// The step over a migrated database with the catalogue and server
// repositories behind it.
class McpSelectionTest : public create_test_support::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    agents_ = std::make_shared<db::SqliteAgentMetadataRepository>(db());
    servers_ = std::make_shared<db::SqliteMcpServerRepository>(db());
  }

  // A catalogue agent of its own backend (none of the seeded ones).
  void add_agent(std::string id, std::string backend, std::string source,
                 std::optional<std::string> capabilities, std::int64_t sort_order = 0,
                 std::string name = "Agent") {
    auto input =
        create_test_support::builtin_agent(std::move(id), std::move(name), std::move(backend));
    input.agent_source = std::move(source);
    input.agent_capabilities = std::move(capabilities);
    input.sort_order = sort_order;
    auto stored = run(agents_->upsert(std::move(input)));
    ASSERT_TRUE(stored) << stored.error().message();
  }

  // A configured server with the given creation time; `deleted` soft-deletes
  // it.
  void add_server(std::string_view id, std::string_view name, std::int64_t created_at,
                  bool enabled = true, bool builtin = false, bool deleted = false,
                  std::string_view type = "stdio",
                  std::string_view config = R"({"command":"mcp-fixture-tool"})") {
    exec(fmt::format(
        "INSERT INTO mcp_servers (id, name, enabled, transport_type, transport_config, builtin, "
        "deleted_at, created_at, updated_at) VALUES ('{}', '{}', {}, '{}', '{}', {}, {}, {}, {})",
        id, name, enabled ? 1 : 0, type, config, builtin ? 1 : 0, deleted ? "5" : "NULL",
        created_at, created_at));
  }

  ConversationResult<void> select(Json& extra,
                                  std::optional<std::vector<std::string>> assistant_ids = {},
                                  bool with_repo = true) {
    return run(select_conversation_mcp_servers(
        extra, std::move(assistant_ids), *agents_,
        with_repo ? servers_ : std::shared_ptr<db::IMcpServerRepository>()));
  }

  McpSupportPolicy policy_for(const Json& extra) {
    auto policy = run(resolve_acp_mcp_support_policy(extra, *agents_));
    EXPECT_TRUE(policy) << policy.error().to_string();
    return policy.value_or(McpSupportPolicy{false, false, false, false});
  }

  base::testing::LogCapture quiet_;
  FixtureCommands commands_;
  std::shared_ptr<db::SqliteAgentMetadataRepository> agents_;
  std::shared_ptr<db::SqliteMcpServerRepository> servers_;
};

TEST_F(McpSelectionTest, SupportPolicyFollowsTheCatalogueRule) {
  add_agent("agent-http", "mcp-b1", "custom", R"({"mcp_capabilities":{"http":true,"sse":false}})");
  add_agent("agent-sse", "mcp-b2", "builtin", R"({"mcpCapabilities":{"sse":true}})");
  add_agent("agent-none", "mcp-b3", "builtin", R"({"mcp":{"http":false,"sse":false}})");
  add_agent("agent-nocaps", "mcp-b4", "builtin", std::nullopt);
  add_agent("agent-badcaps", "mcp-b5", "builtin", "{not json");
  // Two builtin rows of one backend: the lower sort order wins, then the
  // name.
  add_agent("agent-late", "mcp-b6", "builtin", R"({"mcp":{"sse":true}})", 2, "A");
  add_agent("agent-early-b", "mcp-b6", "builtin", R"({"mcp":{"http":true}})", 1, "B");
  add_agent("agent-early-a", "mcp-b6", "builtin", R"({"mcp":{"http":true,"sse":true}})", 1, "C");

  const McpSupportPolicy kHttp{true, true, false, true};
  const McpSupportPolicy kSse{true, false, true, false};
  const McpSupportPolicy kNothing{false, false, false, false};
  struct Case {
    std::string extra;
    McpSupportPolicy expected;
  };
  const Case cases[] = {
      {"{}", kDefaultPolicy},
      // By id, whatever the source and backend say.
      {R"({"agent_id":"agent-http","backend":"mcp-b2"})", kHttp},
      {R"({"agent_id":"agent-none"})", kNothing},
      {R"({"agent_id":"unknown","backend":"mcp-b2"})", kDefaultPolicy},
      {R"({"agent_id":"agent-nocaps"})", kDefaultPolicy},
      {R"({"agent_id":"agent-badcaps"})", kDefaultPolicy},
      // An empty or non-string id falls through to the builtin backend.
      {R"({"agent_id":"","backend":"mcp-b2"})", kSse},
      {R"({"agent_id":5,"backend":"mcp-b2"})", kSse},
      {R"({"backend":"mcp-b2","agent_source":"builtin"})", kSse},
      {R"({"backend":"mcp-b2","agent_source":7})", kSse},
      {R"({"backend":"mcp-b6"})", kHttp},
      // The backend branch is for builtin agents only.
      {R"({"backend":"mcp-b2","agent_source":"custom"})", kDefaultPolicy},
      {R"({"backend":"mcp-b2","agent_source":"Builtin"})", kDefaultPolicy},
      {R"({"backend":"mcp-b1"})", kDefaultPolicy},
      {R"({"backend":""})", kDefaultPolicy},
      {R"({"backend":["mcp-b2"]})", kDefaultPolicy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy_for(Json::parse(c.extra)), c.expected) << c.extra;
  }
}

TEST_F(McpSelectionTest, WhichConfiguredServersAreAttached) {
  add_server("m-old", "old", 100);
  add_server("m-off", "off", 200, /*enabled=*/false);
  add_server("m-gone", "gone", 300, true, false, /*deleted=*/true);
  add_server("m-builtin", "builtin", 400, true, /*builtin=*/true);
  add_server("m-new", "new", 500);

  struct Case {
    std::string name;
    Json extra;
    std::optional<std::vector<std::string>> assistant_ids;
    std::vector<std::string> expected_ids;
  };
  const std::vector<std::string> kEnabled = {"m-old", "m-new"};
  const Case cases[] = {
      {"no selection, no assistant", Json::object(), std::nullopt, kEnabled},
      {"assistant without ids", Json::object(), std::vector<std::string>{}, kEnabled},
      {"assistant ids in creation order",
       Json::object(),
       std::vector<std::string>{"m-new", "m-off"},
       {"m-off", "m-new"}},
      {"explicit empty beats the assistant",
       {{"selected_mcp_server_ids", Json::array()}},
       std::vector<std::string>{"m-old"},
       {}},
      {"explicit null",
       {{"selected_mcp_server_ids", nullptr}},
       std::vector<std::string>{"m-old"},
       {}},
      {"explicit string", {{"selected_mcp_server_ids", "m-old"}}, std::nullopt, {}},
      {"explicit array with a number",
       {{"selected_mcp_server_ids", Json::array({"m-old", 1})}},
       std::nullopt,
       {}},
      {"disabled, deleted, builtin, unknown and repeated ids",
       {{"selected_mcp_server_ids",
         Json::array({"m-new", "m-gone", "m-builtin", "nope", "m-off", "m-new"})}},
       std::nullopt,
       {"m-off", "m-gone", "m-new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json extra = c.extra;
    extra["mcp_server_ids"] = Json::array({"stale"});
    extra["mcp_statuses"] = "stale";
    ASSERT_TRUE(select(extra, c.assistant_ids));
    EXPECT_FALSE(extra.contains("selected_mcp_server_ids"));
    EXPECT_FALSE(extra.contains("session_mcp_servers"));
    EXPECT_EQ(extra["mcp_server_ids"], Json(c.expected_ids));
    // The default policy and a command on PATH: every attached stdio
    // server is loaded, under its own name.
    Json names = Json::array();
    Json statuses = Json::array();
    for (const auto& id : c.expected_ids) {
      std::string name = id.substr(2);
      names.push_back(name);
      statuses.push_back({{"id", id}, {"name", name}, {"status", "loaded"}});
    }
    EXPECT_EQ(extra["mcp_servers"], names);
    EXPECT_EQ(extra["mcp_statuses"], statuses);
  }
}

TEST_F(McpSelectionTest, JudgesServersAgainstTheAgentsTransports) {
  add_agent("agent-sse", "mcp-sse", "builtin", R"({"mcp_capabilities":{"sse":true}})");
  add_server("m-local", "local", 100);
  add_server("m-missing", "missing", 200, true, false, false, "stdio",
             R"({"command":"no-such-cmd"})");
  add_server("m-sse", "events", 300, true, false, false, "sse", R"({"url":"http://127.0.0.1:9"})");
  add_server("m-http", "web", 400, true, false, false, "http", R"({"url":"http://127.0.0.1:9"})");

  const Json kCommon = Json::parse(R"([
    {"id":"m-local","name":"local","status":"loaded"},
    {"id":"m-missing","name":"missing","reason":"command 'no-such-cmd' was not found in PATH",
     "status":"failed"}])");
  struct Case {
    std::string name;
    Json extra;
    Json sse_status;
  };
  const Case cases[] = {
      {"no agent: stdio only",
       Json::object(),
       {{"id", "m-sse"},
        {"name", "events"},
        {"status", "unsupported"},
        {"reason", "transport 'sse' is not supported by this agent"}}},
      {"an agent that speaks sse",
       {{"agent_id", "agent-sse"}},
       {{"id", "m-sse"}, {"name", "events"}, {"status", "loaded"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json extra = c.extra;
    ASSERT_TRUE(select(extra));
    Json expected = kCommon;
    expected.push_back(c.sse_status);
    expected.push_back({{"id", "m-http"},
                        {"name", "web"},
                        {"status", "unsupported"},
                        {"reason", "transport 'http' is not supported by this agent"}});
    EXPECT_EQ(extra["mcp_statuses"], expected);
    // A server that cannot be used is still attached.
    EXPECT_EQ(extra["mcp_server_ids"], Json::array({"m-local", "m-missing", "m-sse", "m-http"}));
    EXPECT_EQ(extra["mcp_servers"], Json::array({"local", "missing", "events", "web"}));
  }
}

TEST_F(McpSelectionTest, SessionServersAreJudgedAndStoredInFullForm) {
  add_server("m-files", "files", 100);
  add_server("m-web", "web", 200, true, false, false, "sse", R"({"url":"http://127.0.0.1:9"})");
  Json extra = Json::parse(R"({
    "backend": "no-catalogue-row",
    "mcp_servers": ["stale"],
    "session_mcp_servers": "replaced",
    "selected_session_mcp_servers": [
      {"id":"s-a","name":"scratch","transport":{"type":"stdio","command":"no-such-cmd"}},
      {"id":"s-b","name":"files","transport":{"type":"stdio","command":" mcp-fixture-tool "}},
      {"id":"s-c","name":"remote","transport":{"type":"streamable_http","url":"http://x"}},
      {"id":"s-d","name":"scratch","transport":{"type":"stdio","command":"mcp-fixture-tool",
       "args":["--flag"],"env":{"K":"V"}}}
    ]})");
  ASSERT_TRUE(select(extra));

  EXPECT_FALSE(extra.contains("selected_session_mcp_servers"));
  EXPECT_EQ(extra["backend"], "no-catalogue-row");
  // A session server never adds an id; a name shared with a configured
  // server is listed once and its status is the session server's, in the
  // configured server's place.
  EXPECT_EQ(extra["mcp_server_ids"], Json::array({"m-files", "m-web"}));
  EXPECT_EQ(extra["mcp_servers"], Json::array({"files", "web", "scratch", "remote"}));
  EXPECT_EQ(extra["mcp_statuses"], Json::parse(R"([
    {"id":"s-b","name":"files","status":"loaded"},
    {"id":"m-web","name":"web","reason":"transport 'sse' is not supported by this agent",
     "status":"unsupported"},
    {"id":"s-d","name":"scratch","status":"loaded"},
    {"id":"s-c","name":"remote","reason":"transport 'streamable_http' is not supported by this agent",
     "status":"unsupported"}])"));
  EXPECT_EQ(extra["session_mcp_servers"], Json::parse(R"([
    {"id":"s-a","name":"scratch","transport":{"type":"stdio","command":"no-such-cmd","args":[],"env":{}}},
    {"id":"s-b","name":"files","transport":{"type":"stdio","command":" mcp-fixture-tool ","args":[],"env":{}}},
    {"id":"s-c","name":"remote","transport":{"type":"streamable_http","url":"http://x","headers":{}}},
    {"id":"s-d","name":"scratch","transport":{"type":"stdio","command":"mcp-fixture-tool",
     "args":["--flag"],"env":{"K":"V"}}}])"));
}

TEST_F(McpSelectionTest, SessionServerListInputs) {
  struct Case {
    std::string name;
    Json extra;
    std::optional<Json> session_servers;  // absent: key not written
  };
  const Json kCallers = Json::parse(R"([{"id":"kept"}])");
  const Case cases[] = {
      {"empty list", {{"selected_session_mcp_servers", Json::array()}}, Json::array()},
      {"absent: the caller's value stays", {{"session_mcp_servers", kCallers}}, kCallers},
      {"absent and none before", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json extra = c.extra;
    ASSERT_TRUE(select(extra, std::nullopt, /*with_repo=*/false));
    EXPECT_EQ(extra["mcp_server_ids"], Json::array());
    EXPECT_EQ(extra["mcp_servers"], Json::array());
    EXPECT_EQ(extra["mcp_statuses"], Json::array());
    if (c.session_servers) {
      EXPECT_EQ(extra["session_mcp_servers"], *c.session_servers);
    } else {
      EXPECT_FALSE(extra.contains("session_mcp_servers"));
    }
  }
}

TEST_F(McpSelectionTest, NoRepositoryAttachesOnlySessionServers) {
  add_server("m-files", "files", 100);
  Json extra = {{"selected_mcp_server_ids", Json::array({"m-files"})},
                {"selected_session_mcp_servers",
                 Json::parse(R"([{"id":"s","name":"n","transport":["sse","http://x"]}])")}};
  ASSERT_TRUE(select(extra, std::nullopt, /*with_repo=*/false));
  EXPECT_EQ(extra["mcp_server_ids"], Json::array());
  EXPECT_EQ(extra["mcp_servers"], Json::array({"n"}));
  EXPECT_EQ(extra["mcp_statuses"][0]["status"], "unsupported");
  EXPECT_EQ(extra["session_mcp_servers"][0]["transport"],
            Json::parse(R"({"type":"sse","url":"http://x","headers":{}})"));
}

// The cases run in order on one database: each failure case drops the table
// its lookup needs, later cases stay clear of the tables already gone.
TEST_F(McpSelectionTest, RefusalsAndLookupFailures) {
  struct Case {
    std::string name;
    std::string setup_sql;
    Json extra;
    Kind kind;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"stdio session server without command", "", Json::parse(R"({"selected_session_mcp_servers":[
          {"id":"s","name":"n","transport":{"type":"stdio"}}]})"),
       Kind::BadRequest, "Invalid selected_session_mcp_servers: missing field `command`"},
      {"unknown session transport", "", Json::parse(R"({"selected_session_mcp_servers":[
          {"id":"s","name":"n","transport":{"type":"websocket","url":"ws://x"}}]})"),
       Kind::BadRequest, "Invalid selected_session_mcp_servers: unknown variant `websocket`"},
      {"session servers not a list",
       "",
       {{"selected_session_mcp_servers", nullptr}},
       Kind::BadRequest,
       "Invalid selected_session_mcp_servers: invalid type: null"},
      {"catalogue by id",
       "DROP TABLE IF EXISTS agent_metadata",
       {{"agent_id", "a"}},
       Kind::Internal,
       "agent_metadata lookup: Database query failed: "},
      {"catalogue by backend",
       "DROP TABLE IF EXISTS agent_metadata",
       {{"backend", "claude"}},
       Kind::Internal,
       "agent_metadata lookup: Database query failed: "},
      {"listing", "DROP TABLE IF EXISTS mcp_servers", Json::object(), Kind::Internal,
       "Failed to list MCP servers: Database query failed: "},
      {"selected rows",
       "DROP TABLE IF EXISTS mcp_servers",
       {{"selected_mcp_server_ids", Json::array({"m"})}},
       Kind::Internal,
       "Failed to load selected MCP servers: Database query failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup_sql.empty()) exec(c.setup_sql);
    Json extra = c.extra;
    auto done = select(extra);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.kind);
    EXPECT_TRUE(done.error().reason().starts_with(c.message_prefix)) << done.error().reason();
    EXPECT_FALSE(extra.contains("mcp_statuses"));
  }
}

TEST_F(McpSelectionTest, ExtraMustBeAnObject) {
  Json extra = Json::array();
  auto done = select(extra);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), Kind::Internal);
  EXPECT_EQ(extra, Json::array());
}

}  // namespace mcp_selection_test
}  // namespace
}  // namespace quroui::conversation
