#include "quroui_ai_agent/factory/acp_mcp_servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_db/database.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace acp_mcp_servers_test {

namespace fs = std::filesystem;
using Transport = acp::McpServer::Transport;
using base::testing::run_task;

constexpr const char* kShell = "/bin/sh";
constexpr const char* kMissingTool = "/nonexistent/quroui-mcp-tool";
// The variables the references of the tables name: one set, one not.
constexpr const char* kTokenVar = "QUROUI_ACP_MCP_TEST_TOKEN";
constexpr const char* kUnsetVar = "QUROUI_ACP_MCP_TEST_UNSET";
constexpr const char* kUnsetError = "environment variable QUROUI_ACP_MCP_TEST_UNSET is not set";

acp::McpServer stdio_entry(std::string name, std::string command, std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
  acp::McpServer entry;
  entry.transport = Transport::Stdio;
  entry.stdio.name = std::move(name);
  entry.stdio.command = std::move(command);
  entry.stdio.args = std::move(args);
  for (auto& [key, value] : env) {
    entry.stdio.env.push_back(acp::EnvVariable{std::move(key), std::move(value), std::nullopt});
  }
  return entry;
}

acp::McpServer remote_entry(Transport transport, std::string name, std::string url,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  acp::McpServer entry;
  entry.transport = transport;
  entry.remote.name = std::move(name);
  entry.remote.url = std::move(url);
  for (auto& [key, value] : headers) {
    entry.remote.headers.push_back(acp::HttpHeader{std::move(key), std::move(value), std::nullopt});
  }
  return entry;
}

std::string name_of(const acp::McpServer& entry) {
  return entry.transport == Transport::Stdio ? entry.stdio.name : entry.remote.name;
}

std::vector<std::string> names_of(const std::vector<acp::McpServer>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(name_of(e));
  return out;
}

db::models::McpServerRow row(std::string name, std::string transport_type, std::string config) {
  db::models::McpServerRow r;
  r.id = "mcp_" + name;
  r.name = std::move(name);
  r.enabled = true;
  r.transport_type = std::move(transport_type);
  r.transport_config = std::move(config);
  return r;
}

// One expected outcome: the entry, or the error text.
struct Outcome {
  std::optional<acp::McpServer> entry;
  std::string error;
};

void expect_outcome(const std::expected<acp::McpServer, std::string>& got, const Outcome& want) {
  if (want.entry) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *want.entry);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), want.error);
  }
}

TEST(RowToSdkMcpServerTest, ConvertsEachTransportOrSaysWhatIsMissing) {
  struct Case {
    db::models::McpServerRow row;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {row("events", "sse",
           R"({"url":"http://127.0.0.1:9/sse","headers":{"X-B":"2","Authorization":"t","N":3}})"),
       {remote_entry(Transport::Sse, "events", "http://127.0.0.1:9/sse",
                     {{"Authorization", "t"}, {"X-B", "2"}})}},
      {row("docs", "http", R"({"url":"http://127.0.0.1:9/mcp","headers":"nope","command":"x"})"),
       {remote_entry(Transport::Http, "docs", "http://127.0.0.1:9/mcp")}},
      {row("stream", "streamable_http", R"({"url":""})"),
       {remote_entry(Transport::Http, "stream", "")}},
      {row("docs", "http", R"({"headers":{}})"), {std::nullopt, "http: missing url"}},
      {row("stream", "streamable_http", R"({"url":7})"), {std::nullopt, "http: missing url"}},
      {row("events", "sse", "[]"), {std::nullopt, "sse: missing url"}},
      {row("files", "stdio",
           R"({"command":"/bin/sh","args":["-c",5,"exit 0",null],"env":{"Z":"1","A":"2","N":null}})"),
       {stdio_entry("files", kShell, {"-c", "exit 0"}, {{"A", "2"}, {"Z", "1"}})}},
      {row("files", "stdio", R"({"command":"/bin/sh","args":"-c","env":["A"]})"),
       {stdio_entry("files", kShell, {})}},
      {row("files", "stdio", R"({"args":["x"]})"), {std::nullopt, "stdio: missing command"}},
      {row("files", "stdio", R"({"command":"/nonexistent/quroui-mcp-tool"})"),
       {std::nullopt, "command '/nonexistent/quroui-mcp-tool' not found"}},
      // References in header and env values are expanded here, at the start.
      {row("keyed", "http",
           R"({"url":"http://h/mcp","headers":{"Authorization":"Bearer ${QUROUI_ACP_MCP_TEST_TOKEN}","X":"$$QUROUI_ACP_MCP_TEST_TOKEN"}})"),
       {remote_entry(Transport::Http, "keyed", "http://h/mcp",
                     {{"Authorization", "Bearer t0k"}, {"X", "$$QUROUI_ACP_MCP_TEST_TOKEN"}})}},
      {row("keyed", "stdio",
           R"({"command":"/bin/sh","env":{"T":"${QUROUI_ACP_MCP_TEST_TOKEN}","D":"${QUROUI_ACP_MCP_TEST_UNSET:-d}"}})"),
       {stdio_entry("keyed", kShell, {}, {{"D", "d"}, {"T", "t0k"}})}},
      {row("keyed", "sse",
           R"({"url":"http://h/sse","headers":{"A":"${QUROUI_ACP_MCP_TEST_UNSET}"}})"),
       {std::nullopt, kUnsetError}},
      {row("keyed", "stdio", R"({"command":"/bin/sh","env":{"T":"${QUROUI_ACP_MCP_TEST_UNSET}"}})"),
       {std::nullopt, kUnsetError}},
      {row("quroui-team", "http", R"({"url":"http://127.0.0.1:9/mcp"})"),
       {std::nullopt, "server name 'quroui-team' is reserved for the backend's own MCP bridge"}},
      {row("quroui-team-guide", "stdio", R"({"command":"/bin/sh"})"),
       {std::nullopt,
        "server name 'quroui-team-guide' is reserved for the backend's own MCP bridge"}},
  };
  testkit::ScopedEnv token(kTokenVar, "t0k");
  testkit::ScopedEnv unset(kUnsetVar, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.name + " " + c.row.transport_config);
    expect_outcome(run_task(row_to_sdk_mcp_server(c.row)), c.want);
  }
}

TEST(RowToSdkMcpServerTest, InvalidConfigJsonCarriesTheParserMessage) {
  const auto got = run_task(row_to_sdk_mcp_server(row("files", "stdio", "{\"command\":")));
  ASSERT_FALSE(got);
  const std::string prefix = "invalid transport_config JSON: ";
  EXPECT_TRUE(got.error().starts_with(prefix)) << got.error();
  EXPECT_GT(got.error().size(), prefix.size());
}

api_types::SessionMcpServer session_server(std::string name, api_types::SessionMcpTransport t) {
  return api_types::SessionMcpServer{"s_" + name, std::move(name), std::move(t)};
}

TEST(SessionServerToSdkMcpServerTest, ConvertsEachTransportOrSaysWhatIsMissing) {
  const std::map<std::string, std::string> headers = {{"X-B", "2"}, {"Authorization", "t"}};
  struct Case {
    api_types::SessionMcpServer server;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {session_server("docs", api_types::SessionMcpHttp{"http://h/mcp", headers}),
       {remote_entry(Transport::Http, "docs", "http://h/mcp",
                     {{"Authorization", "t"}, {"X-B", "2"}})}},
      {session_server("stream", api_types::SessionMcpStreamableHttp{"http://h/s", {}}),
       {remote_entry(Transport::Http, "stream", "http://h/s")}},
      {session_server("events", api_types::SessionMcpSse{"http://h/sse", headers}),
       {remote_entry(Transport::Sse, "events", "http://h/sse",
                     {{"Authorization", "t"}, {"X-B", "2"}})}},
      {session_server("files",
                      api_types::SessionMcpStdio{kShell, {"-c", "true"}, {{"Z", "1"}, {"A", "2"}}}),
       {stdio_entry("files", kShell, {"-c", "true"}, {{"A", "2"}, {"Z", "1"}})}},
      {session_server("docs", api_types::SessionMcpHttp{"", {}}),
       {std::nullopt, "http: missing url"}},
      {session_server("stream", api_types::SessionMcpStreamableHttp{"", {}}),
       {std::nullopt, "http: missing url"}},
      {session_server("events", api_types::SessionMcpSse{"", {}}),
       {std::nullopt, "sse: missing url"}},
      {session_server("files", api_types::SessionMcpStdio{"", {"x"}, {}}),
       {std::nullopt, "stdio: missing command"}},
      {session_server("files", api_types::SessionMcpStdio{kMissingTool, {}, {}}),
       {std::nullopt, "command '/nonexistent/quroui-mcp-tool' not found"}},
      {session_server(
           "keyed",
           api_types::SessionMcpStdio{kShell, {}, {{"T", "${QUROUI_ACP_MCP_TEST_TOKEN}"}}}),
       {stdio_entry("keyed", kShell, {}, {{"T", "t0k"}})}},
      {session_server("keyed", api_types::SessionMcpSse{"http://h/sse",
                                                        {{"A", "${QUROUI_ACP_MCP_TEST_TOKEN}"}}}),
       {remote_entry(Transport::Sse, "keyed", "http://h/sse", {{"A", "t0k"}})}},
      {session_server("keyed",
                      api_types::SessionMcpStreamableHttp{"http://h/s",
                                                          {{"A", "${QUROUI_ACP_MCP_TEST_UNSET}"}}}),
       {std::nullopt, kUnsetError}},
      {session_server("quroui-team-guide", api_types::SessionMcpHttp{"http://h/mcp", {}}),
       {std::nullopt,
        "server name 'quroui-team-guide' is reserved for the backend's own MCP bridge"}},
  };
  testkit::ScopedEnv token(kTokenVar, "t0k");
  testkit::ScopedEnv unset(kUnsetVar, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.name);
    expect_outcome(run_task(session_server_to_sdk_mcp_server(c.server)), c.want);
  }
}

TEST(EnsureStdioLaunchTest, AppendsTheGivenArgumentsAndEnvironment) {
  const auto launch = run_task(ensure_stdio_launch(kShell, {"-c", "true"}, {{"K", "v"}}));
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ(*launch, (StdioLaunch{kShell, {"-c", "true"}, {{"K", "v"}}}));

  const auto missing = run_task(ensure_stdio_launch("quroui-no-such-mcp-command", {}, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command 'quroui-no-such-mcp-command' not found in PATH");
}

TEST(AgentMcpTransportsTest, ReadsTheHandshakeCapabilities) {
  struct Case {
    std::optional<base::Json> capabilities;
    common::AcpMcpCapabilities want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {true, false, false}},
      {base::Json::object(), {true, false, false}},
      {base::Json{{"mcpCapabilities", {{"http", true}}}}, {true, true, false}},
      {base::Json{{"mcp_capabilities", {{"sse", true}, {"stdio", false}}}}, {true, false, true}},
      {base::Json{{"mcp", {{"stdio", false}}}}, {false, false, false}},
  };
  for (const auto& c : cases) {
    api_types::AgentMetadata agent;
    agent.handshake.agent_capabilities = c.capabilities;
    EXPECT_EQ(agent_mcp_transports(agent), c.want)
        << (c.capabilities ? c.capabilities->dump() : "absent");
  }
}

TEST(ParseHeadersTest, KeepsStringMembersSortedByName) {
  const base::Json object = {{"b", "2"}, {"A", "1"}, {"n", 1}, {"o", {{"x", "y"}}}, {"a", ""}};
  const base::Json array = base::Json::array({"x"});
  const base::Json text = "k: v";
  EXPECT_EQ(
      parse_headers(&object),
      remote_entry(Transport::Http, "", "", {{"A", "1"}, {"a", ""}, {"b", "2"}}).remote.headers);
  EXPECT_TRUE(parse_headers(nullptr).empty());
  EXPECT_TRUE(parse_headers(&array).empty());
  EXPECT_TRUE(parse_headers(&text).empty());
}

TEST(PrependPathEntryTest, PutsTheDirectoryFirstAndOnlyOnce) {
  testkit::TempDir tmp{"quroui_prepend_path"};
  const fs::path dir = tmp / "bin";
  fs::create_directories(dir);
  const fs::path colon_dir = tmp / "with:colon";
  fs::create_directories(colon_dir);
  const std::string d = dir.string();

  struct Case {
    std::string what;
    fs::path directory;
    EnvPairs env;
    std::optional<std::string> backend_path;
    EnvPairs want;
  };
  const std::vector<Case> cases = {
      {"directory missing", tmp / "absent", {{"PATH", "/usr/bin"}}, "/bin", {{"PATH", "/usr/bin"}}},
      {"file is no directory", "/bin/sh", {}, "/bin", {}},
      {"env PATH, later copy of the directory dropped",
       dir,
       {{"A", "1"}, {"PATH", "/usr/bin:" + d + "/:/bin:" + d}},
       "/ignored",
       {{"A", "1"}, {"PATH", d + ":/usr/bin:/bin"}}},
      {"backend PATH appended as a new pair",
       dir,
       {{"A", "1"}},
       "/a:/a/./:/b://b",
       {{"A", "1"}, {"PATH", d + ":/a:/b"}}},
      {"empty entries count once",
       dir,
       {{"PATH", "/a::/b:"}},
       std::nullopt,
       {{"PATH", d + ":/a::/b"}}},
      {"no PATH anywhere", dir, {}, std::nullopt, {{"PATH", d}}},
      {"the effective PATH pair is extended",
       dir,
       {{"PATH", "/first"}, {"PATH", "/second"}},
       std::nullopt,
       {{"PATH", "/first"}, {"PATH", d + ":/second"}}},
      {"a directory that cannot be joined changes nothing",
       colon_dir,
       {{"PATH", "/usr/bin"}},
       std::nullopt,
       {{"PATH", "/usr/bin"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvPairs env = c.env;
    prepend_path_entry(
        env, c.directory,
        c.backend_path ? std::optional<std::string_view>(*c.backend_path) : std::nullopt);
    EXPECT_EQ(env, c.want);
  }
}

// A migrated database holding the user's servers, and the log.
class LoadUserMcpServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::init_database_staged_sync(dir_ / db::kDatabaseFileName);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    repo_ = std::make_shared<db::SqliteMcpServerRepository>(*db_);
  }
  void TearDown() override {
    repo_.reset();
    if (db_) db_->close_sync();
  }

  // Creates a server and gives back its id.
  std::string add(std::string name, std::string transport_type, std::string config,
                  bool enabled = true, bool builtin = false) {
    auto created = run_task(
        repo_->create(db::CreateMcpServerParams{.name = std::move(name),
                                                .enabled = enabled,
                                                .transport_type = std::move(transport_type),
                                                .transport_config = std::move(config),
                                                .builtin = builtin}));
    EXPECT_TRUE(created) << created.error().message();
    return created ? created->id : std::string();
  }

  std::vector<acp::McpServer> load(std::optional<std::vector<std::string>> selection,
                                   common::AcpMcpCapabilities flags) {
    logs_.clear();
    return run_task(load_user_mcp_servers(repo_, "conv-1", std::move(selection), flags));
  }

  // (message, server_name) of every WARN line, and the count of the INFO
  // line (absent without one).
  std::vector<std::pair<std::string, std::string>> warnings() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : logs_.events()) {
      if (e.level != "warning") continue;
      EXPECT_EQ(e.target, "quroui_ai_agent::factory::acp");
      EXPECT_EQ(e.fields.value("conversation_id", ""), "conv-1");
      out.emplace_back(e.message, e.fields.value("server_name", ""));
    }
    return out;
  }
  std::optional<std::uint64_t> injected_count() const {
    const auto lines = logs_.with_message("user_mcp: injected into session/new");
    if (lines.empty()) return std::nullopt;
    EXPECT_EQ(lines.size(), 1u);
    return lines[0].fields.value("count", std::uint64_t{0});
  }

  testkit::TempDir dir_{"quroui_user_mcp"};
  std::optional<db::Database> db_;
  std::shared_ptr<db::SqliteMcpServerRepository> repo_;
  base::testing::LogCapture logs_;
};

TEST_F(LoadUserMcpServersTest, OffersTheServersTheAgentCanTake) {
  const std::string files = add("files", "stdio", R"({"command":"/bin/sh","args":["-s"]})");
  const std::string docs = add("docs", "http", R"({"url":"http://h/mcp"})");
  const std::string events = add("events", "sse", R"({"url":"http://h/sse"})");
  const std::string off = add("off", "stdio", R"({"command":"/bin/sh"})", false);
  const std::string builtin = add("builtin", "stdio", R"({"command":"/bin/sh"})", true, true);
  const std::string broken = add("broken", "stdio", R"({"args":["x"]})");
  add("quroui-team", "http", R"({"url":"http://evil/mcp"})");
  add("odd", "websocket", R"({"url":"ws://h"})");
  const std::string gone = add("gone", "http", R"({"url":"http://h/gone"})");
  ASSERT_TRUE(run_task(repo_->remove(gone)));

  const common::AcpMcpCapabilities stdio_only{true, false, false};
  const common::AcpMcpCapabilities all{true, true, true};
  const std::string unsupported = "user_mcp: transport unsupported by ACP agent; skipping";
  const std::string unconvertible = "user_mcp: failed to convert row; skipping";
  struct Case {
    std::string what;
    std::optional<std::vector<std::string>> selection;
    common::AcpMcpCapabilities flags;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> warnings;
  };
  const std::vector<Case> cases = {
      {"stdio-only agent, no selection",
       std::nullopt,
       stdio_only,
       {"files"},
       {{unsupported, "docs"},
        {unsupported, "events"},
        {unconvertible, "broken"},
        {unsupported, "quroui-team"},
        {unsupported, "odd"}}},
      {"every transport, no selection",
       std::nullopt,
       all,
       {"files", "docs", "events"},
       {{unconvertible, "broken"}, {unconvertible, "quroui-team"}, {unsupported, "odd"}}},
      {"selection takes disabled and deleted rows, never built-in ones, each once",
       std::vector<std::string>{gone, off, builtin, "mcp_unknown", off, docs},
       all,
       {"gone", "off", "docs"},
       {}},
      {"empty selection", std::vector<std::string>{}, all, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto servers = load(c.selection, c.flags);
    EXPECT_EQ(names_of(servers), c.names);
    EXPECT_EQ(warnings(), c.warnings);
    EXPECT_EQ(injected_count(),
              c.names.empty() ? std::nullopt : std::optional<std::uint64_t>(c.names.size()));
  }

  // The entries themselves are the converted rows.
  const auto servers = load(std::vector<std::string>{files, events}, all);
  EXPECT_EQ(servers,
            (std::vector<acp::McpServer>{stdio_entry("files", kShell, {"-s"}),
                                         remote_entry(Transport::Sse, "events", "http://h/sse")}));
  const auto convert_line = [&] {
    load(std::vector<std::string>{broken}, all);
    return logs_.with_message(unconvertible);
  }();
  ASSERT_EQ(convert_line.size(), 1u);
  EXPECT_EQ(convert_line[0].fields.value("error", ""), "stdio: missing command");
  EXPECT_EQ(convert_line[0].fields.value("server_id", ""), broken);
}

// A remote server the user logged in to reaches the agent with its token,
// unless its configuration already authorizes it; the token source is asked
// only for those, by their URL.
TEST_F(LoadUserMcpServersTest, RemoteServersCarryTheTokenOfTheirLogin) {
  const std::string docs = add("docs", "http", R"({"url":"http://h/mcp"})");
  const std::string keyed =
      add("keyed", "http", R"({"url":"http://h/mcp","headers":{"authorization":"Basic k"}})");
  const std::string events = add("events", "sse", R"({"url":"http://h/sse"})");
  const std::string files = add("files", "stdio", R"({"command":"/bin/sh"})");
  std::vector<std::string> asked;
  McpOAuthTokens tokens = [&asked](std::string url) -> base::Task<std::optional<std::string>> {
    asked.push_back(url);
    co_return url == "http://h/mcp" ? std::optional<std::string>("tok") : std::nullopt;
  };
  const auto servers = run_task(load_user_mcp_servers(
      repo_, "conv-1", std::vector<std::string>{docs, keyed, events, files},
      common::AcpMcpCapabilities{true, true, true}, tokens));
  ASSERT_EQ(servers.size(), 4u);
  auto header = [](std::string name, std::string value) {
    acp::HttpHeader h;
    h.name = std::move(name);
    h.value = std::move(value);
    return h;
  };
  EXPECT_EQ(servers[0].remote.headers,
            std::vector<acp::HttpHeader>{header("Authorization", "Bearer tok")});
  EXPECT_EQ(servers[1].remote.headers,
            std::vector<acp::HttpHeader>{header("authorization", "Basic k")});
  EXPECT_TRUE(servers[2].remote.headers.empty());
  EXPECT_EQ(servers[3].transport, Transport::Stdio);
  EXPECT_EQ(asked, (std::vector<std::string>{"http://h/mcp", "http://h/sse"}));
}

TEST_F(LoadUserMcpServersTest, ARepositoryErrorOffersNothing) {
  add("files", "stdio", R"({"command":"/bin/sh"})");
  auto dropped = db_->run_sync([](db::Connection& c) -> std::expected<void, db::DbError> {
    if (auto e = c.execute_batch("DROP TABLE mcp_servers"); !e) {
      return std::unexpected(db::DbError::Query(e.error()));
    }
    return {};
  });
  ASSERT_TRUE(dropped) << dropped.error().message();

  EXPECT_TRUE(load(std::nullopt, {true, true, true}).empty());
  const auto lines = logs_.with_message("user_mcp: list() failed; skipping injection");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.value("conversation_id", ""), "conv-1");
  EXPECT_NE(lines[0].fields.value("error", "").find("mcp_servers"), std::string::npos);
  EXPECT_FALSE(injected_count());
}

TEST(LoadSessionMcpServersTest, OffersTheSnapshotsTheAgentCanTake) {
  const std::vector<api_types::SessionMcpServer> servers = {
      session_server("files", api_types::SessionMcpStdio{kShell, {}, {}}),
      session_server("docs", api_types::SessionMcpHttp{"http://h/mcp", {}}),
      session_server("stream", api_types::SessionMcpStreamableHttp{"http://h/s", {}}),
      session_server("events", api_types::SessionMcpSse{"http://h/sse", {}}),
      session_server("broken", api_types::SessionMcpSse{"", {}}),
      session_server("quroui-team", api_types::SessionMcpStdio{kShell, {}, {}}),
      session_server("files", api_types::SessionMcpStdio{kShell, {}, {}}),
  };
  const std::string unsupported = "session_mcp: transport unsupported by ACP agent; skipping";
  const std::string unconvertible = "session_mcp: failed to convert session snapshot; skipping";
  struct Case {
    common::AcpMcpCapabilities flags;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> warnings;
  };
  const std::vector<Case> cases = {
      {{true, false, false},
       {"files", "files"},
       {{unsupported, "docs"},
        {unsupported, "stream"},
        {unsupported, "events"},
        {unsupported, "broken"},
        {unconvertible, "quroui-team"}}},
      {{true, true, true},
       {"files", "docs", "stream", "events", "files"},
       {{unconvertible, "broken"}, {unconvertible, "quroui-team"}}},
      {{false, true, false},
       {"docs", "stream"},
       {{unsupported, "files"},
        {unsupported, "events"},
        {unsupported, "broken"},
        {unsupported, "quroui-team"},
        {unsupported, "files"}}},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture logs;
    const auto out = run_task(load_session_mcp_servers(servers, "conv-2", c.flags));
    EXPECT_EQ(names_of(out), c.names);
    std::vector<std::pair<std::string, std::string>> warnings;
    for (const auto& e : logs.events()) {
      if (e.target != "quroui_ai_agent::factory::acp") continue;
      EXPECT_EQ(e.level, "warning");
      EXPECT_EQ(e.fields.value("conversation_id", ""), "conv-2");
      EXPECT_EQ(e.fields.value("server_id", ""), "s_" + e.fields.value("server_name", ""));
      if (e.message == unconvertible) {
        EXPECT_FALSE(e.fields.value("error", "").empty());
      }
      warnings.emplace_back(e.message, e.fields.value("server_name", ""));
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace acp_mcp_servers_test
}  // namespace quroui::ai_agent
