#include "quro_agent/bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "quro_agent/context.h"
#include "quro_agent/fakes/scripted_provider.h"
#include "quro_mcp/tool_proxy.h"
#include "quro_tools/read.h"
#include "support/temp_dir.h"

namespace quro::agent {
namespace {

namespace fs = std::filesystem;
using fakes::ScriptedProvider;
using fakes::ScriptedReply;

const std::vector<std::string> kBootstrapBuiltins = {"Read",        "Write", "Edit",
                                                     "ExecCommand", "Grep",  "Glob"};
const std::vector<std::string> kBootstrapTail = {"Skill", "Spawn", "EnterPlanMode", "ExitPlanMode",
                                                 "ToolSearch"};

std::vector<std::string> bootstrap_concat(std::vector<std::string> a,
                                          const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stdio MCP server in a few lines of Node: answers the handshake and lists
// the tools "Read" and "Skill", named like engine tools.
constexpr const char* kBootstrapClashServer = R"JS(
const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  let result = {};
  if (m.method === 'initialize') {
    result = { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} },
               serverInfo: { name: 'clash', version: '1.0.0' } };
  } else if (m.method === 'tools/list') {
    const schema = { type: 'object', properties: {} };
    result = { tools: [ { name: 'Read', description: 'mcp read', inputSchema: schema },
                        { name: 'Skill', description: 'mcp skill', inputSchema: schema } ] };
  }
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + '\n');
});
)JS";

using BootstrapOutcome = std::expected<BootstrappedEngine, config::ShellError>;

// A completion handler needs a default-constructible result, which an engine
// is not: the outcome travels behind a pointer.
base::Task<std::shared_ptr<BootstrapOutcome>> bootstrap_boxed(base::Task<BootstrapOutcome> build) {
  auto outcome = co_await std::move(build);
  co_return std::make_shared<BootstrapOutcome>(std::move(outcome));
}

BootstrapOutcome bootstrap_on(base::async_test::BackgroundLoop& loop,
                              base::Task<BootstrapOutcome> build) {
  return std::move(*loop.run(bootstrap_boxed(std::move(build))));
}

bool bootstrap_node_available() { return std::system("command -v node >/dev/null 2>&1") == 0; }

fs::path bootstrap_everything_entry() {
  return fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / "@modelcontextprotocol" /
         "server-everything" / "dist" / "index.js";
}

struct BootstrapFixture : ::testing::Test {
  quroui::testkit::TempDir dir;
  config::Config config;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<OutputSink> sink = std::make_shared<NullSink>();

  BootstrapFixture() {
    config.model = "test-model";
    config.session.enabled = false;
  }

  BootstrappedEngine build(base::async_test::BackgroundLoop& loop) {
    auto built =
        bootstrap_on(loop, AgentBootstrap(config, dir.path(), sink).build_with_provider(provider));
    if (!built) ADD_FAILURE() << built.error().message();
    return std::move(*built);
  }
};

TEST_F(BootstrapFixture, WithoutMcpTheToolOrderIsFixedAndNoManagerExists) {
  base::testing::LogCapture logs;
  base::async_test::BackgroundLoop loop;
  auto built = bootstrap_on(loop, AgentBootstrap(config, dir.path(), sink).build());
  ASSERT_TRUE(built.has_value());

  EXPECT_EQ(built->engine.tools.tool_names(), bootstrap_concat(kBootstrapBuiltins, kBootstrapTail));
  EXPECT_TRUE(built->mcp_managers.empty());
  EXPECT_FALSE(built->mcp_enabled);
  ASSERT_NE(built->provider, nullptr);
  EXPECT_EQ(built->engine.provider, built->provider);
  ASSERT_NE(built->engine.plan_active_flag, nullptr);
  EXPECT_FALSE(built->engine.plan_active_flag->load());

  const auto lines = logs.with_message("agent bootstrap: workspace cwd resolved");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "quro_agent::bootstrap");
  EXPECT_EQ(lines[0].fields.value("workspace", ""), dir.path().string());
  EXPECT_TRUE(logs.with_message("mcp server connected").empty());
}

TEST_F(BootstrapFixture, ToolSearchComesLastAndFindsTheDeferredToolsBeforeIt) {
  base::async_test::BackgroundLoop loop;
  auto built = build(loop);
  const auto& tools = built.engine.tools.tools();
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools.back()->name(), "ToolSearch");
  for (const char* name : {"Spawn", "EnterPlanMode", "ExitPlanMode"}) {
    SCOPED_TRACE(name);
    auto found = loop.run(tools.back()->execute({{"query", name}}));
    ASSERT_FALSE(found.is_error);
    EXPECT_NE(found.content.find(std::string("\"name\": \"") + name + "\""), std::string::npos)
        << found.content;
  }
}

TEST_F(BootstrapFixture, PlanTableDisabledLeavesOutThePlanToolsButTheEngineHasTheFlag) {
  config.plan.enabled = false;
  base::async_test::BackgroundLoop loop;
  auto built = build(loop);
  EXPECT_EQ(built.engine.tools.tool_names(),
            bootstrap_concat(kBootstrapBuiltins, {"Skill", "Spawn", "ToolSearch"}));
  ASSERT_NE(built.engine.plan_active_flag, nullptr);
  EXPECT_FALSE(built.engine.plan_active_flag->load());
}

TEST_F(BootstrapFixture, PlanToolsReadTheFlagTheEngineHolds) {
  base::async_test::BackgroundLoop loop;
  auto built = build(loop);
  auto enter = built.engine.tools.get("EnterPlanMode");
  ASSERT_NE(enter, nullptr);
  EXPECT_FALSE(loop.run(enter->execute(base::Json::object())).is_error);
  built.engine.plan_active_flag->store(true);
  EXPECT_TRUE(loop.run(enter->execute(base::Json::object())).is_error);
}

TEST_F(BootstrapFixture, FileCacheIsSharedByTheFileToolsOnlyWhenEnabled) {
  const fs::path file = dir.path() / "notes.txt";
  std::ofstream(file) << "one\ntwo\n";
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "cache on" : "cache off");
    config.file_cache.enabled = enabled;
    base::async_test::BackgroundLoop loop;
    auto built = build(loop);
    auto read = built.engine.tools.get("Read");
    ASSERT_NE(read, nullptr);
    const base::Json input = {{"file_path", file.string()}};
    auto first = loop.run(read->execute(input));
    auto second = loop.run(read->execute(input));
    ASSERT_FALSE(first.is_error) << first.content;
    EXPECT_NE(first.content.find("two"), std::string::npos);
    if (enabled) {
      EXPECT_EQ(second.content, tools::kFileUnchangedNotice);
    } else {
      EXPECT_EQ(second.content, first.content);
    }
  }
}

TEST_F(BootstrapFixture, SystemPromptIsAssembledOnceAndSharedWithSubAgents) {
  config.system_prompt = "CUSTOM-INSTRUCTIONS-7731";
  config.compact.toon = true;
  // Spawn is an exec tool: without auto-approval it would ask on the
  // terminal.
  config.tools.auto_approve = true;
  provider->set_fallback([](const types::LlmRequest& request) {
    // The sub-agent is the only one offered exactly six tools.
    if (request.tools.size() == 6) return ScriptedReply::text("sub done");
    if (request.messages.size() == 1) {
      return ScriptedReply::tool_call("s1", "Spawn",
                                      {{"tasks", {{{"name", "n"}, {"prompt", "look around"}}}}});
    }
    return ScriptedReply::text("parent done");
  });
  base::async_test::BackgroundLoop loop;
  auto built = build(loop);
  const std::string prompt = built.engine.system_prompt;
  EXPECT_NE(prompt.find("CUSTOM-INSTRUCTIONS-7731"), std::string::npos);
  EXPECT_NE(prompt.find(dir.path().string()), std::string::npos);
  EXPECT_NE(prompt.find(kToolGuidance), std::string::npos);
  EXPECT_NE(prompt.find(kToonFormat), std::string::npos);
  EXPECT_NE(prompt, "CUSTOM-INSTRUCTIONS-7731");

  auto result = loop.run(built.engine.run("go", "m1"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->text, "parent done");
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_EQ(request.system, prompt);
  EXPECT_EQ(requests[1].tools.size(), 6u);
}

TEST_F(BootstrapFixture, ToonSwitchOffLeavesTheToonSectionOut) {
  config.compact.toon = false;
  base::async_test::BackgroundLoop loop;
  auto built = build(loop);
  EXPECT_EQ(built.engine.system_prompt.find(kToonFormat), std::string::npos);
}

TEST_F(BootstrapFixture, ResumedSessionKeepsItsMessages) {
  Session session;
  session.id = "saved";
  session.messages.push_back(
      types::Message::now(types::Role::User, {types::TextBlock{"earlier question"}}));
  session.messages.push_back(
      types::Message::now(types::Role::Assistant, {types::TextBlock{"earlier answer"}}));
  session.total_usage = {11, 22};
  base::async_test::BackgroundLoop loop;
  auto built = bootstrap_on(
      loop, AgentBootstrap(config, dir.path(), sink).resume(session).build_with_provider(provider));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->engine.messages, session.messages);
  EXPECT_EQ(built->engine.total_usage, session.total_usage);
  EXPECT_FALSE(built->engine.system_prompt.empty());
  EXPECT_FALSE(built->engine.plan_state.active);
}

TEST_F(BootstrapFixture, UnresolvableShellIsTheOnlyFailure) {
  config.shell.default_shell = (dir.path() / "missing" / "bash").string();
  // A configured MCP server is never started when the shell fails.
  config.mcp.servers["never"] = {.transport = config::TransportType::Stdio,
                                 .command = "/definitely/not/here"};
  base::testing::LogCapture logs;
  base::async_test::BackgroundLoop loop;
  auto built =
      bootstrap_on(loop, AgentBootstrap(config, dir.path(), sink).build_with_provider(provider));
  ASSERT_FALSE(built.has_value());
  auto expected = config::resolve_shell(config.shell.default_shell);
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(built.error().message(), expected.error().message());
  EXPECT_TRUE(logs.with_message("mcp server connection failed").empty());
}

TEST_F(BootstrapFixture, ConfiguredServersThatAllFailStillMakeAManager) {
  config.mcp.servers["gone"] = {.transport = config::TransportType::Stdio,
                                .command = (dir.path() / "no-such-program").string()};
  config.mcp.servers["gone-too"] = {.transport = config::TransportType::Stdio,
                                    .command = (dir.path() / "also-missing").string()};
  base::testing::LogCapture logs;
  base::async_test::BackgroundLoop loop;
  auto built = build(loop);
  EXPECT_TRUE(built.mcp_enabled);
  ASSERT_EQ(built.mcp_managers.size(), 1u);
  EXPECT_TRUE(built.mcp_managers[0]->server_names().empty());
  EXPECT_EQ(built.engine.tools.tool_names(), bootstrap_concat(kBootstrapBuiltins, kBootstrapTail));
  EXPECT_EQ(logs.with_message("mcp server connection failed").size(), 2u);
}

TEST_F(BootstrapFixture, McpToolsSitBetweenGlobAndSkillWithClashesPrefixed) {
  const fs::path entry = bootstrap_everything_entry();
  if (!bootstrap_node_available()) GTEST_SKIP() << "node is not on PATH";
  if (!fs::exists(entry)) GTEST_SKIP() << "server-everything is not installed at " << entry;

  config.mcp.servers["everything"] = {.transport = config::TransportType::Stdio,
                                      .command = "node",
                                      .args = std::vector<std::string>{entry.string(), "stdio"},
                                      .startup_timeout_ms = 60000};
  config.mcp.servers["clash"] = {.transport = config::TransportType::Stdio,
                                 .command = "node",
                                 .args = std::vector<std::string>{"-e", kBootstrapClashServer},
                                 .deferred = false,
                                 .startup_timeout_ms = 60000};
  base::testing::LogCapture logs;
  base::async_test::BackgroundLoop loop;
  auto built = build(loop);

  EXPECT_TRUE(built.mcp_enabled);
  ASSERT_EQ(built.mcp_managers.size(), 1u);
  auto servers = built.mcp_managers[0]->server_names();
  std::sort(servers.begin(), servers.end());
  ASSERT_EQ(servers, (std::vector<std::string>{"clash", "everything"})) << logs.all_text();

  const auto& tools = built.engine.tools.tools();
  const auto names = built.engine.tools.tool_names();
  ASSERT_GT(names.size(), kBootstrapBuiltins.size() + kBootstrapTail.size());
  const std::size_t mcp_count = names.size() - kBootstrapBuiltins.size() - kBootstrapTail.size();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), kBootstrapBuiltins);
  EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()), kBootstrapTail);
  // Everything between Glob and the engine's own Skill is an MCP proxy on
  // the one manager.
  for (std::size_t i = 6; i < 6 + mcp_count; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(tools[i]->category(), types::ToolCategory::Mcp);
    ASSERT_NE(dynamic_cast<const mcp::McpToolProxy*>(tools[i].get()), nullptr);
  }
  auto has = [&](const std::string& name) {
    return std::find(names.begin() + 6, names.begin() + 6 + mcp_count, name) !=
           names.begin() + 6 + mcp_count;
  };
  EXPECT_TRUE(has("echo"));
  // "Read" clashes with a built-in tool; "Skill" does not, because the
  // engine's Skill is registered after the clash list was taken.
  EXPECT_TRUE(has("mcp__clash_Read"));
  EXPECT_FALSE(has("Read"));
  EXPECT_TRUE(has("Skill"));
  EXPECT_EQ(built.engine.tools.get("Skill")->category(), types::ToolCategory::Mcp);
  EXPECT_EQ(built.engine.tools.get("Read")->category(), types::ToolCategory::Info);
  // Deferred unless the server's entry says otherwise.
  EXPECT_TRUE(built.engine.tools.get("echo")->is_deferred());
  EXPECT_FALSE(built.engine.tools.get("mcp__clash_Read")->is_deferred());

  // The proxies work through the manager the result holds.
  auto echoed = loop.run(built.engine.tools.get("echo")->execute({{"message", "via bootstrap"}}));
  EXPECT_FALSE(echoed.is_error) << echoed.content;
  EXPECT_NE(echoed.content.find("via bootstrap"), std::string::npos) << echoed.content;

  // ToolSearch lists the deferred MCP tools too.
  auto found = loop.run(tools.back()->execute({{"query", "echo"}}));
  EXPECT_NE(found.content.find("\"name\": \"echo\""), std::string::npos) << found.content;
}

}  // namespace
}  // namespace quro::agent
