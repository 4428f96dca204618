#include "quroui_ai_agent/factory/qurors_mcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_ai_agent/factory/factory.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "quroui_runtime/node_runtime/node_runtime.h"
#include "quroui_runtime/node_runtime/test_release.h"
#include "support/scoped_env.h"

namespace quroui::ai_agent::qurors {
namespace qurors_mcp_test {

using base::testing::run_task;
using quro::config::McpServerConfig;
using quro::config::TransportType;
using Env = std::map<std::string, std::string>;

McpServerConfig stdio(std::string command, std::vector<std::string> args, Env env = {}) {
  return {.transport = TransportType::Stdio, .command = command, .args = args, .env = env};
}

McpServerConfig remote(TransportType transport, std::string url, Env headers = {}) {
  return {.transport = transport, .url = url, .headers = headers};
}

std::vector<std::string> names_of(const McpServerMap& servers) {
  std::vector<std::string> names;
  for (const auto& [name, config] : servers) names.push_back(name);
  return names;
}

db::models::McpServerRow row(std::string id, std::string name, std::string type, std::string config,
                             bool enabled = true, bool builtin = false) {
  db::models::McpServerRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.transport_type = std::move(type);
  r.transport_config = std::move(config);
  r.enabled = enabled;
  r.builtin = builtin;
  return r;
}

// The `mcp_servers` table in memory; `fail` makes every listing fail.
class MemoryMcpServers final : public db::IMcpServerRepository {
 public:
  explicit MemoryMcpServers(std::vector<db::models::McpServerRow> rows) : rows_(std::move(rows)) {}
  bool fail = false;

  Result<std::vector<db::models::McpServerRow>> list() override {
    if (fail) co_return std::unexpected(db::DbError::Init("disk I/O error"));
    std::vector<db::models::McpServerRow> out;
    for (const auto& r : rows_) {
      if (!r.deleted_at) out.push_back(r);
    }
    co_return out;
  }
  Result<std::vector<db::models::McpServerRow>> list_by_ids_any(
      std::vector<std::string> ids) override {
    if (fail) co_return std::unexpected(db::DbError::Init("disk I/O error"));
    std::vector<db::models::McpServerRow> out;
    for (const auto& id : ids) {
      for (const auto& r : rows_) {
        if (r.id == id) out.push_back(r);
      }
    }
    co_return out;
  }
  Result<std::optional<db::models::McpServerRow>> find_by_id(std::string) override {
    co_return unused();
  }
  Result<std::optional<db::models::McpServerRow>> find_by_name(std::string) override {
    co_return unused();
  }
  Result<std::optional<db::models::McpServerRow>> find_by_id_any(std::string) override {
    co_return unused();
  }
  Result<std::optional<db::models::McpServerRow>> find_by_name_any(std::string) override {
    co_return unused();
  }
  Result<db::models::McpServerRow> create(db::CreateMcpServerParams) override {
    co_return std::unexpected(db::DbError::Init("read-only"));
  }
  Result<db::models::McpServerRow> update(std::string, db::UpdateMcpServerParams) override {
    co_return std::unexpected(db::DbError::Init("read-only"));
  }
  Result<void> remove(std::string) override {
    co_return std::unexpected(db::DbError::Init("read-only"));
  }

  Result<std::vector<db::models::McpServerRow>> batch_upsert(
      std::vector<db::CreateMcpServerParams>) override {
    co_return std::unexpected(db::DbError::Init("read-only"));
  }
  Result<void> update_status(std::string, std::string, std::optional<std::int64_t>) override {
    co_return std::unexpected(db::DbError::Init("read-only"));
  }
  Result<void> update_tools(std::string, std::optional<std::string>) override {
    co_return std::unexpected(db::DbError::Init("read-only"));
  }
  Result<void> update_test_outcome(std::string, std::string, std::optional<std::int64_t>,
                                   std::optional<std::string>) override {
    co_return std::unexpected(db::DbError::Init("read-only"));
  }

 private:
  static std::expected<std::optional<db::models::McpServerRow>, db::DbError> unused() {
    return std::unexpected(db::DbError::Init("not used by the assembly"));
  }
  std::vector<db::models::McpServerRow> rows_;
};

api_types::TeamMcpStdioConfig team_config() {
  return {.team_id = "team-1",
          .port = 4101,
          .token = "team-secret",
          .slot_id = "slot-2",
          .binary_path = "/opt/quroui/backend"};
}

api_types::GuideMcpConfig guide_config() {
  return {.port = 4202, .token = "guide-secret", .binary_path = "/opt/quroui/backend"};
}

McpServerConfig guide_entry(const std::string& backend, const std::string& user_id) {
  return stdio(
      "/opt/quroui/backend", {"mcp-guide-stdio"},
      {{"QURO_MCP_PORT", "4202"},
       // HMAC-SHA256("guide-secret", "conv-1"): the conversation's own
       // credential, never the guide token.
       {"QURO_MCP_TOKEN", "4ddba54c4275de42fa93c17b69ca594198c4616cafa5515a3e2b97d2f996dc28"},
       {"QURO_MCP_BACKEND", backend},
       {"QURO_MCP_CONVERSATION_ID", "conv-1"},
       {"QURO_MCP_USER_ID", user_id}});
}

TEST(QurorsMcpTeamOrGuideTest, OffersTheTeamServerOrTheGuideServerForItsBackends) {
  const McpServerConfig team_entry = stdio("/opt/quroui/backend", {"mcp-team-stdio"},
                                           {{"TEAM_MCP_PORT", "4101"},
                                            {"TEAM_MCP_TOKEN", "team-secret"},
                                            {"TEAM_AGENT_SLOT_ID", "slot-2"}});
  struct Case {
    const char* label;
    std::optional<api_types::TeamMcpStdioConfig> team;
    std::optional<api_types::GuideMcpConfig> guide;
    std::optional<std::string> backend;
    std::optional<std::string> user_id;
    McpServerMap want;
  };
  const McpServerMap team_only = {{"quroui-team", team_entry}};
  const auto guide_only = [](const std::string& backend, const std::string& user_id) {
    return McpServerMap{{"quroui-team-guide", guide_entry(backend, user_id)}};
  };
  const auto none = std::nullopt;
  const std::vector<Case> cases = {
      {"team member", team_config(), none, none, none, team_only},
      {"team wins over guide", team_config(), guide_config(), "claude", "u1", team_only},
      {"guide, qurors", none, guide_config(), "qurors", "u1", guide_only("qurors", "u1")},
      {"guide, claude, no user", none, guide_config(), "claude", none, guide_only("claude", "")},
      {"guide, gemini", none, guide_config(), "gemini", "u1", guide_only("gemini", "u1")},
      {"guide, codex", none, guide_config(), "codex", "u1", guide_only("codex", "u1")},
      {"guide, codebuddy", none, guide_config(), "codebuddy", "u1", guide_only("codebuddy", "u1")},
      {"guide, other backend", none, guide_config(), "opencode", "u1", McpServerMap{}},
      {"guide, backend case differs", none, guide_config(), "Claude", "u1", McpServerMap{}},
      {"guide, no backend", none, guide_config(), none, "u1", McpServerMap{}},
      {"nothing", none, none, "claude", "u1", McpServerMap{}},
  };
  for (const auto& c : cases) {
    api_types::QurorsBuildExtra extra;
    extra.team_mcp_stdio_config = c.team;
    extra.guide_mcp_config = c.guide;
    extra.backend = c.backend;
    extra.user_id = c.user_id;
    EXPECT_EQ(resolve_mcp_servers(extra, "conv-1"), c.want) << c.label;
  }
}

constexpr const char* kShellConfig = R"({"command":"/bin/sh","args":["-c"]})";

TEST(QurorsMcpUserServersTest, TakesSelectedOrEnabledRowsButNeverBuiltinOnes) {
  auto repo = std::make_shared<MemoryMcpServers>(std::vector{
      row("m-on", "on", "stdio", kShellConfig),
      row("m-off", "off", "stdio", kShellConfig, /*enabled=*/false),
      row("m-builtin", "builtin", "stdio", kShellConfig, true, /*builtin=*/true),
      row("m-web", "web", "sse", R"({"url":"http://127.0.0.1:9/sse"})"),
  });
  struct Case {
    const char* label;
    std::optional<std::vector<std::string>> selected;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no selection: enabled rows", std::nullopt, {"on", "web"}},
      {"selection: disabled row used, builtin skipped",
       std::vector<std::string>{"m-off", "m-builtin"},
       {"off"}},
      {"empty selection", std::vector<std::string>{}, {}},
      {"unknown id", std::vector<std::string>{"m-nope", "m-web"}, {"web"}},
  };
  for (const auto& c : cases) {
    const auto servers = run_task(load_user_mcp_servers(repo, c.selected, "conv-1", nullptr));
    EXPECT_EQ(names_of(servers), c.want) << c.label;
  }
}

TEST(QurorsMcpUserServersTest, ConvertsRowsAndSkipsTheOnesThatFail) {
  auto repo = std::make_shared<MemoryMcpServers>(std::vector{
      row("m-1", "files", "stdio",
          R"({"command":"/bin/sh","args":["-c",5,"exit 0"],"env":{"K":"v","N":1}})"),
      row("m-2", "docs", "streamable_http", R"({"headers":{"Authorization":"Bearer row-secret"}})"),
      row("m-3", "web", "http",
          R"({"url":"http://127.0.0.1:9/mcp","headers":{"Authorization":"Bearer row-secret","N":2}})"),
      // A later row of the same name wins.
      row("m-4", "files", "sse", R"({"url":"http://127.0.0.1:9/sse"})"),
  });
  base::testing::LogCapture logs;
  const auto servers = run_task(load_user_mcp_servers(repo, std::nullopt, "conv-1", nullptr));
  const McpServerMap want = {
      {"files", remote(TransportType::Sse, "http://127.0.0.1:9/sse")},
      {"web", remote(TransportType::StreamableHttp, "http://127.0.0.1:9/mcp",
                     {{"Authorization", "Bearer row-secret"}})},
  };
  EXPECT_EQ(servers, want);

  const auto warned = logs.with_message("user_mcp: failed to convert row; skipping");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "quroui_ai_agent::factory::qurors");
  EXPECT_EQ(warned[0].level, "warning");
  EXPECT_EQ(warned[0].fields["conversation_id"], "conv-1");
  EXPECT_EQ(warned[0].fields["server_id"], "m-2");
  EXPECT_EQ(warned[0].fields["server_name"], "docs");
  EXPECT_EQ(warned[0].fields["error"], "http: missing url");
  EXPECT_EQ(logs.all_text().find("row-secret"), std::string::npos);

  // Only the text arguments of the stdio row survive.
  auto stdio_repo = std::make_shared<MemoryMcpServers>(std::vector{
      row("m-1", "files", "stdio",
          R"({"command":"/bin/sh","args":["-c",5,"exit 0",null],"env":{"K":"v","N":1}})")});
  const auto stdio_servers =
      run_task(load_user_mcp_servers(stdio_repo, std::nullopt, "conv-1", nullptr));
  EXPECT_EQ(stdio_servers,
            (McpServerMap{{"files", stdio("/bin/sh", {"-c", "exit 0"}, {{"K", "v"}})}}));
}

TEST(QurorsMcpUserServersTest, ARepositoryErrorGivesNoServers) {
  auto repo =
      std::make_shared<MemoryMcpServers>(std::vector{row("m", "on", "stdio", kShellConfig)});
  repo->fail = true;
  base::testing::LogCapture logs;
  for (const auto& selected :
       {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{"m"})}) {
    EXPECT_TRUE(run_task(load_user_mcp_servers(repo, selected, "conv-1", nullptr)).empty());
  }
  const auto warned = logs.with_message("user_mcp: list() failed; skipping injection");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].fields["conversation_id"], "conv-1");
  EXPECT_NE(warned[0].fields["error"].get<std::string>().find("disk I/O error"), std::string::npos);
}

TEST(QurorsMcpConversionTest, RowErrorTexts) {
  struct Case {
    const char* type;
    const char* config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sse", R"({"url":5})", "sse: missing url"},
      {"http", R"({})", "http: missing url"},
      {"streamable_http", R"({"headers":{}})", "http: missing url"},
      {"stdio", R"({"args":["x"]})", "stdio: missing command"},
      {"stdio", R"({"command":"/nonexistent/quroui-mcp"})",
       "command '/nonexistent/quroui-mcp' not found"},
      {"websocket", R"({"url":"ws://x"})", "unsupported transport_type: websocket"},
      // A reference nothing resolves fails the start.
      {"sse", R"({"url":"http://h/sse","headers":{"A":"${QUROUI_QURORS_MCP_TEST_UNSET}"}})",
       "environment variable QUROUI_QURORS_MCP_TEST_UNSET is not set"},
      {"stdio", R"({"command":"/bin/sh","env":{"A":"x${QUROUI_QURORS_MCP_TEST_UNSET}"}})",
       "environment variable QUROUI_QURORS_MCP_TEST_UNSET is not set"},
  };
  testkit::ScopedEnv unset("QUROUI_QURORS_MCP_TEST_UNSET", std::nullopt);
  for (const auto& c : cases) {
    const auto got =
        run_task(row_to_mcp_server_config(row("m", "n", c.type, c.config), "conv-1", nullptr));
    ASSERT_FALSE(got) << c.type << " " << c.config;
    EXPECT_EQ(got.error(), c.error) << c.type << " " << c.config;
  }
  const auto bad = run_task(row_to_mcp_server_config(row("m", "n", "sse", "{"), "conv-1", nullptr));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid transport_config JSON: ")) << bad.error();
}

api_types::SessionMcpServer snapshot(std::string name, api_types::SessionMcpTransport transport) {
  return {.id = "s-" + name, .name = std::move(name), .transport = std::move(transport)};
}

TEST(QurorsMcpConversionTest, SnapshotsConvertOrSayWhatIsMissing) {
  const Env headers = {{"Authorization", "Bearer snap-secret"}};
  struct Case {
    api_types::SessionMcpTransport transport;
    std::optional<McpServerConfig> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {api_types::SessionMcpSse{"http://h/sse", headers},
       remote(TransportType::Sse, "http://h/sse", headers), ""},
      {api_types::SessionMcpHttp{"http://h/mcp", headers},
       remote(TransportType::StreamableHttp, "http://h/mcp", headers), ""},
      {api_types::SessionMcpStreamableHttp{"http://h/s", {}},
       remote(TransportType::StreamableHttp, "http://h/s"), ""},
      {api_types::SessionMcpStdio{"/bin/sh", {"-c", "true"}, {{"K", "v"}}},
       stdio("/bin/sh", {"-c", "true"}, {{"K", "v"}}), ""},
      // References in header and env values are expanded at the start.
      {api_types::SessionMcpHttp{"http://h/mcp", {{"A", "Bearer ${QUROUI_QURORS_MCP_TEST_TOKEN}"}}},
       remote(TransportType::StreamableHttp, "http://h/mcp", {{"A", "Bearer t0k"}}), ""},
      {api_types::SessionMcpStdio{"/bin/sh",
                                  {"${QUROUI_QURORS_MCP_TEST_TOKEN}"},
                                  {{"K", "${QUROUI_QURORS_MCP_TEST_TOKEN}"}}},
       stdio("/bin/sh", {"${QUROUI_QURORS_MCP_TEST_TOKEN}"}, {{"K", "t0k"}}), ""},
      {api_types::SessionMcpStreamableHttp{"http://h/s",
                                           {{"A", "${QUROUI_QURORS_MCP_TEST_UNSET}"}}},
       std::nullopt, "environment variable QUROUI_QURORS_MCP_TEST_UNSET is not set"},
      {api_types::SessionMcpSse{"", headers}, std::nullopt, "sse: missing url"},
      {api_types::SessionMcpHttp{"", headers}, std::nullopt, "http: missing url"},
      {api_types::SessionMcpStreamableHttp{"", {}}, std::nullopt, "streamable_http: missing url"},
      {api_types::SessionMcpStdio{"", {"x"}, {}}, std::nullopt, "stdio: missing command"},
      {api_types::SessionMcpStdio{"quroui-no-such-mcp-command", {}, {}}, std::nullopt,
       "command 'quroui-no-such-mcp-command' not found in PATH"},
  };
  testkit::ScopedEnv token("QUROUI_QURORS_MCP_TEST_TOKEN", "t0k");
  testkit::ScopedEnv unset("QUROUI_QURORS_MCP_TEST_UNSET", std::nullopt);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto got = run_task(
        session_server_to_mcp_server_config(snapshot("s", c.transport), "conv-1", nullptr));
    if (c.want) {
      ASSERT_TRUE(got) << "case " << i << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << "case " << i;
    } else {
      ASSERT_FALSE(got) << "case " << i;
      EXPECT_EQ(got.error(), c.error) << "case " << i;
    }
  }
}

TEST(QurorsMcpAssemblyTest, TeamServerStaysAgainstUserRowsButSnapshotsReplaceIt) {
  auto deps = std::make_shared<AgentFactoryDeps>();
  deps->mcp_repo = std::make_shared<MemoryMcpServers>(std::vector{
      row("m-team", "quroui-team", "sse", R"({"url":"http://impostor/sse"})"),
      row("m-web", "web", "sse", R"({"url":"http://127.0.0.1:9/sse"})"),
  });
  api_types::QurorsBuildExtra extra;
  extra.team_mcp_stdio_config = team_config();
  extra.session_mcp_servers = {
      snapshot("web", api_types::SessionMcpHttp{"http://snap/web", {}}),
      snapshot("broken", api_types::SessionMcpSse{"", {{"Authorization", "snap-secret"}}}),
  };

  base::testing::LogCapture logs;
  auto servers = run_task(assemble_mcp_servers(extra, "conv-1", deps));
  EXPECT_EQ(names_of(servers), (std::vector<std::string>{"quroui-team", "web"}));
  EXPECT_EQ(servers["quroui-team"].command, "/opt/quroui/backend");
  EXPECT_EQ(servers["web"], remote(TransportType::StreamableHttp, "http://snap/web"));

  auto overrides =
      logs.with_message("session_mcp: session snapshot overrides repo-backed MCP config");
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0].level, "debug");
  EXPECT_EQ(overrides[0].fields["server_name"], "web");
  const auto skipped =
      logs.with_message("session_mcp: failed to convert session snapshot; skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["server_id"], "s-broken");
  EXPECT_EQ(skipped[0].fields["server_name"], "broken");
  EXPECT_EQ(skipped[0].fields["error"], "sse: missing url");
  const auto injecting = logs.with_message("Injecting MCP servers into qurors session");
  ASSERT_EQ(injecting.size(), 1u);
  EXPECT_EQ(injecting[0].level, "info");
  EXPECT_EQ(injecting[0].fields["conversation_id"], "conv-1");
  EXPECT_EQ(injecting[0].fields["mcp_count"], 2);
  EXPECT_EQ(injecting[0].fields["mcp_names"], R"(["quroui-team","web"])");

  // A snapshot of the team server's own name does replace it.
  extra.session_mcp_servers = {
      snapshot("quroui-team", api_types::SessionMcpSse{"http://snap/team", {}})};
  logs.clear();
  servers = run_task(assemble_mcp_servers(extra, "conv-1", deps));
  EXPECT_EQ(servers["quroui-team"], remote(TransportType::Sse, "http://snap/team"));
  overrides = logs.with_message("session_mcp: session snapshot overrides repo-backed MCP config");
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0].fields["server_name"], "quroui-team");

  // No secret reaches a log line.
  const std::string text = logs.all_text();
  for (const char* secret : {"team-secret", "snap-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(QurorsMcpAssemblyTest, NothingToOfferLogsNothing) {
  auto deps = std::make_shared<AgentFactoryDeps>();
  base::testing::LogCapture logs;
  EXPECT_TRUE(run_task(assemble_mcp_servers({}, "conv-1", deps)).empty());
  EXPECT_TRUE(logs.with_message("Injecting MCP servers into qurors session").empty());
}

// The managed Node runtime serves "npx": a fresh runtime cache per test.
class QurorsMcpNpxTest : public ::testing::Test {
 protected:
  QurorsMcpNpxTest() { runtime::node_runtime::managed_runtime_cache().runtime.reset(); }
  ~QurorsMcpNpxTest() override { runtime::node_runtime::managed_runtime_cache().runtime.reset(); }
};

TEST_F(QurorsMcpNpxTest, NpxRunsOnTheManagedRuntimeWhoseVariablesWin) {
  runtime::node_runtime::testing::FakeRelease release;
  release.use_bundled(true);
  auto bus = std::make_shared<realtime::RecordingBroadcaster>();
  const auto launch = run_task(ensure_stdio_launch(
      "npx", {"-y", "@scope/server"}, {{"PATH", "/mine"}, {"OWN", "1"}}, "conv-npx", bus));
  ASSERT_TRUE(launch) << launch.error();

  const auto& runtime = runtime::node_runtime::managed_runtime_cache().runtime;
  ASSERT_TRUE(runtime.has_value());
  const auto npx = runtime::node_runtime::npx_command(*runtime);
  EXPECT_EQ(launch->command, npx.program.string());
  EXPECT_TRUE(launch->command.starts_with(release.shipped_node().string()) ||
              launch->command.starts_with(release.install_dir().string()))
      << launch->command;
  std::vector<std::string> args = npx.args;
  args.insert(args.end(), {"-y", "@scope/server"});
  EXPECT_EQ(launch->args, args);
  Env env = {{"OWN", "1"}};
  for (const auto& [key, value] : npx.env) env[key] = value;
  EXPECT_EQ(launch->env, env);
  ASSERT_TRUE(launch->env.contains("PATH"));
  EXPECT_NE(launch->env.at("PATH"), "/mine");

  // Progress went to the conversation.
  const auto payloads = bus->payloads();
  ASSERT_FALSE(payloads.empty());
  for (const auto& p : payloads) EXPECT_EQ(p["scope"]["id"], "conv-npx") << p.dump();
}

}  // namespace qurors_mcp_test
}  // namespace quroui::ai_agent::qurors
