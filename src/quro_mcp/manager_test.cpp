#include "quro_mcp/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "quro_mcp/mgr/fake_mcp_server.h"

namespace quro::mcp {
namespace {

using namespace fakes;

// Every server configured with an empty entry.
McpServerConfigs manager_test_configs(const FakeServers& fakes) {
  McpServerConfigs configs;
  for (const auto& [name, fake] : fakes) configs[name] = {};
  return configs;
}

std::vector<std::string> manager_test_tool_list(const McpManager& manager) {
  std::vector<std::string> out;
  for (const auto& entry : manager.all_tools()) out.push_back(entry.server + "/" + entry.tool.name);
  return out;
}

TEST(McpManagerTest, HandshakeSendsInitializeNotificationAndToolsList) {
  base::testing::LogCapture logs;
  auto fs = std::make_shared<FakeMcpServer>();
  fs->initialize_result["capabilities"]["resources"] = base::Json::object();
  fs->tools = {{{"name", "read"}, {"description", "reads"}, {"inputSchema", {{"type", "object"}}}},
               fake_tool("write")};
  // An empty list with a further page: the page is not asked for.
  auto empty = std::make_shared<FakeMcpServer>();
  empty->handlers["tools/list"] = [](const JsonRpcRequest& r) {
    return fake_answer(r, base::Json{{"tools", base::Json::array()}, {"nextCursor", "p2"}});
  };

  FakeServers fakes{{"empty", empty}, {"fs", fs}};
  auto manager = connect_fakes(manager_test_configs(fakes), fakes);

  EXPECT_EQ(manager->server_names(), (std::vector<std::string>{"empty", "fs"}));
  EXPECT_EQ(manager_test_tool_list(*manager), (std::vector<std::string>{"fs/read", "fs/write"}));
  EXPECT_EQ(manager->all_tools()[0].tool.description, "reads");
  EXPECT_EQ(
      fs->received_texts(),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"tools":{}},"clientInfo":{"name":"qurors","version":"0.3.0"},"protocolVersion":"2025-03-26"}})",
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"}));
  EXPECT_EQ(empty->received().size(), 3u);

  auto connected = logs.with_message("mcp server connected");
  ASSERT_EQ(connected.size(), 2u);
  for (const auto& line : connected) {
    EXPECT_EQ(line.level, "info");
    EXPECT_EQ(line.target, "quro_mcp::manager");
    const bool is_fs = line.fields["server"] == "fs";
    EXPECT_EQ(line.fields["tools"], is_fs ? 2 : 0) << line.fields.dump();
    EXPECT_EQ(line.fields["resources"], is_fs) << line.fields.dump();
  }
}

TEST(McpManagerTest, ResourcesCapabilityCountsWhenPresentAndNotNull) {
  struct Case {
    base::Json capabilities;
    bool want;
  };
  const Case cases[] = {
      {{{"resources", base::Json::object()}}, true},
      {{{"resources", {{"subscribe", true}}}}, true},
      {{{"resources", false}}, true},  // any value but null
      {{{"resources", nullptr}}, false},
      {base::Json::object(), false},
      {"resources", false},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeMcpServer>();
    fake->initialize_result["capabilities"] = c.capabilities;
    FakeServers fakes{{"s", fake}};
    auto manager = connect_fakes(manager_test_configs(fakes), fakes);
    ASSERT_EQ(manager->server_names().size(), 1u) << c.capabilities.dump();
    EXPECT_EQ(manager->server_supports_resources("s"), c.want) << c.capabilities.dump();
  }
}

TEST(McpManagerTest, FailedServerIsLoggedReleasedAndLeftOut) {
  struct Case {
    const char* what;
    std::function<void(FakeMcpServer&)> script;
    std::string error;
  };
  const Case cases[] = {
      {"connector fails",
       [](FakeMcpServer& s) {
         s.open_error = McpError::initialization("stdio transport requires 'command'");
       },
       "Initialization failed: stdio transport requires 'command'"},
      {"initialize without result", [](FakeMcpServer& s) { s.handlers.erase("initialize"); },
       "Initialization failed: No result in initialize response"},
      {"initialize error answer",
       [](FakeMcpServer& s) {
         s.handlers["initialize"] = [](const JsonRpcRequest& r) {
           return fake_error_answer(r, -32603, "boom");
         };
       },
       "JSON-RPC error -32603: boom"},
      {"initialize result unreadable",
       [](FakeMcpServer& s) { s.initialize_result.erase("protocolVersion"); },
       "Initialization failed: Failed to parse init result: missing field `protocolVersion`"},
      {"notification fails",
       [](FakeMcpServer& s) { s.notify_error = McpError::transport("Broken pipe"); },
       "Transport error: Broken pipe"},
      {"tools/list without result", [](FakeMcpServer& s) { s.handlers.erase("tools/list"); },
       "Initialization failed: No result in tools/list response"},
      {"tool without inputSchema",
       [](FakeMcpServer& s) {
         s.tools = {fake_tool("ok"), {{"name", "broken"}}};
       },
       "Initialization failed: Failed to parse tools list: missing field `inputSchema`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::testing::LogCapture logs;
    auto bad = std::make_shared<FakeMcpServer>();
    c.script(*bad);
    auto good = std::make_shared<FakeMcpServer>();
    good->tools = base::Json::array({fake_tool("echo")});
    FakeServers fakes{{"bad", bad}, {"good", good}};

    auto manager = connect_fakes(manager_test_configs(fakes), fakes);

    EXPECT_EQ(manager->server_names(), (std::vector<std::string>{"good"}));
    EXPECT_FALSE(manager->server_supports_resources("bad"));
    EXPECT_TRUE(bad->transport.expired());
    auto failed = logs.with_message("mcp server connection failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, "warning");
    EXPECT_EQ(failed[0].fields, (base::Json{{"server", "bad"}, {"error", c.error}}));
    auto list = base::testing::run_task(manager->list_resources("bad"));
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message(), "Server not found: bad");
  }
}

TEST(McpManagerTest, NoServersGivesAnEmptyManager) {
  auto manager = connect_fakes({}, {});
  EXPECT_TRUE(manager->server_names().empty());
  EXPECT_TRUE(manager->all_tools().empty());
}

TEST(McpManagerTest, StartupsRunTogetherEachUnderItsOwnLimit) {
  base::testing::LogCapture logs;
  // "a" answers only once "b" has been asked: were the start-ups run one
  // after another, "a" would wait out its limit and fail.
  auto b = std::make_shared<FakeMcpServer>();
  auto a = std::make_shared<FakeMcpServer>();
  a->answer_when = [b] { return b->got("initialize"); };
  auto silent = std::make_shared<FakeMcpServer>();
  silent->silent = true;
  auto impatient = std::make_shared<FakeMcpServer>();
  impatient->silent = true;
  auto unbounded = std::make_shared<FakeMcpServer>();

  FakeServers fakes{
      {"a", a}, {"b", b}, {"impatient", impatient}, {"silent", silent}, {"unbounded", unbounded}};
  auto configs = manager_test_configs(fakes);
  configs["a"].startup_timeout_ms = 20000;
  configs["silent"].startup_timeout_ms = 500;
  configs["impatient"].startup_timeout_ms = 0;
  configs["unbounded"].startup_timeout_ms = std::numeric_limits<std::uint64_t>::max();

  auto manager = connect_fakes(configs, fakes);

  EXPECT_EQ(manager->server_names(), (std::vector<std::string>{"a", "b", "unbounded"}));
  EXPECT_TRUE(silent->transport.expired());
  EXPECT_TRUE(impatient->transport.expired());
  std::map<std::string, std::string> errors;
  for (const auto& line : logs.with_message("mcp server connection failed")) {
    EXPECT_EQ(line.level, "warning");
    errors[line.fields["server"].get<std::string>()] = line.fields["error"].get<std::string>();
  }
  EXPECT_EQ(errors, (std::map<std::string, std::string>{
                        {"impatient",
                         "Transport error: MCP server 'impatient' startup timed out after 0ms; "
                         "set startup_timeout_ms to increase it"},
                        {"silent",
                         "Transport error: MCP server 'silent' startup timed out after 500ms; "
                         "set startup_timeout_ms to increase it"}}));
}

TEST(McpManagerTest, LaterRequestsTakeIdsFromOneCounter) {
  auto one = std::make_shared<FakeMcpServer>();
  one->handlers["resources/list"] = [](const JsonRpcRequest& r) {
    return fake_answer(r, base::Json{{"resources", {{{"uri", "file:///a"}, {"name", "a"}}}}});
  };
  one->handlers["tools/call"] = [](const JsonRpcRequest& r) {
    return fake_answer(r, base::Json{{"content", base::Json::array()}});
  };
  auto two = std::make_shared<FakeMcpServer>();
  two->handlers["resources/read"] = [](const JsonRpcRequest& r) {
    return fake_answer(r, base::Json{{"contents", {{{"uri", "file:///b"}, {"text", "body"}}}}});
  };
  FakeServers fakes{{"one", one}, {"two", two}};
  auto manager = connect_fakes(manager_test_configs(fakes), fakes);

  auto listed = base::testing::run_task(manager->list_resources("one"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].uri, "file:///a");
  auto read = base::testing::run_task(manager->read_resource("two", "file:///b"));
  EXPECT_EQ(read, (std::expected<std::string, McpError>("body")));
  auto called = base::testing::run_task(manager->call_tool("one", "t", {{"x", 1}}));
  ASSERT_TRUE(called.has_value());

  EXPECT_EQ(
      sent_after_handshake(*one),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":10,"method":"resources/list"})",
          R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"arguments":{"x":1},"name":"t"}})"}));
  EXPECT_EQ(
      sent_after_handshake(*two),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":11,"method":"resources/read","params":{"uri":"file:///b"}})"}));
}

TEST(McpManagerTest, ResourceAnswers) {
  struct Case {
    const char* what;
    std::optional<base::Json> read_result;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"first content with text wins",
       base::Json{{"contents",
                   {{{"uri", "file:///r"}, {"mimeType", "image/png"}},
                    {{"uri", "file:///r"}, {"text", "second"}},
                    {{"uri", "file:///r"}, {"text", "third"}}}}},
       "second"},
      {"no text at all", base::Json{{"contents", {{{"uri", "file:///r"}}}}},
       std::unexpected("Transport error: No text content in resource 'file:///r'")},
      {"no result", std::nullopt,
       std::unexpected("Transport error: No result in resources/read response")},
      {"unreadable", base::Json::object(),
       std::unexpected(
           "Transport error: Failed to parse resources/read: missing field `contents`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_shared<FakeMcpServer>();
    fake->handlers["resources/read"] = [result = c.read_result](const JsonRpcRequest& r) {
      return fake_answer(r, result);
    };
    FakeServers fakes{{"s", fake}};
    auto manager = connect_fakes(manager_test_configs(fakes), fakes);
    auto got = base::testing::run_task(manager->read_resource("s", "file:///r"));
    if (c.want) {
      EXPECT_EQ(got, (std::expected<std::string, McpError>(*c.want)));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want.error());
    }
  }

  auto fake = std::make_shared<FakeMcpServer>();
  FakeServers fakes{{"s", fake}};
  auto manager = connect_fakes(manager_test_configs(fakes), fakes);
  auto listed = base::testing::run_task(manager->list_resources("s"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "Transport error: No result in resources/list response");
  auto unknown = base::testing::run_task(manager->read_resource("S", "file:///r"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), McpError::server_not_found("S"));
}

// The real connector refuses bad entries before any traffic, and no
// configured header or environment value shows in its errors or logs.
TEST(McpManagerTest, RealConnectorRefusesBadEntriesWithoutShowingSecrets) {
  using config::TransportType;
  const std::string secret = "s3cr3t-value";
  struct Case {
    const char* name;
    config::McpServerConfig config;
    std::string error;
  };
  const Case cases[] = {
      {"sse-no-url",
       {.transport = TransportType::Sse},
       "Initialization failed: SSE transport requires 'url'"},
      {"http-no-url",
       {.transport = TransportType::StreamableHttp},
       "Initialization failed: streamable-http transport requires 'url'"},
      {"stdio-no-command",
       {.transport = TransportType::Stdio, .env = {{{"TOKEN", secret}}}},
       "Initialization failed: stdio transport requires 'command'"},
      {"sse-bad-value",
       {.transport = TransportType::Sse,
        .url = "http://127.0.0.1:9/sse",
        .headers = {{{"Authorization", "Bearer " + secret + "\r\nX-Evil: 1"}}}},
       "Transport error: Invalid header value 'Authorization': failed to parse header value"},
      {"http-bad-name",
       {.transport = TransportType::StreamableHttp,
        .url = "http://127.0.0.1:9/mcp",
        .headers = {{{"Good", secret}, {"Bad Name", secret}}}},
       "Transport error: Invalid header name 'Bad Name': invalid HTTP header name"},
  };
  base::testing::LogCapture logs;
  McpServerConfigs configs;
  for (const auto& c : cases) configs[c.name] = c.config;
  auto manager = base::testing::run_task(McpManager::connect_all(configs));

  EXPECT_TRUE(manager->server_names().empty());
  std::map<std::string, std::string> errors;
  for (const auto& line : logs.with_message("mcp server connection failed")) {
    errors[line.fields["server"].get<std::string>()] = line.fields["error"].get<std::string>();
  }
  for (const auto& c : cases) EXPECT_EQ(errors[c.name], c.error) << c.name;
  EXPECT_EQ(logs.all_text().find(secret), std::string::npos) << logs.all_text();
}

}  // namespace
}  // namespace quro::mcp

namespace quro::mcp {
namespace {

// A child that never answers is given up at its limit and killed; the
// other servers' start-ups are not held up by it.
TEST(McpManagerTest, SilentChildIsGivenUpAtItsLimit) {
  if (std::system("command -v sleep >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sleep program";
  base::testing::LogCapture logs;
  McpServerConfigs configs{{"mute",
                            {.transport = config::TransportType::Stdio,
                             .command = "sleep",
                             .args = std::vector<std::string>{"30"},
                             .startup_timeout_ms = 300}}};
  base::async_test::BackgroundLoop loop;
  auto manager = loop.run(McpManager::connect_all(configs));
  EXPECT_TRUE(manager->server_names().empty());
  auto failed = logs.with_message("mcp server connection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["error"],
            "Transport error: MCP server 'mute' startup timed out after 300ms; set "
            "startup_timeout_ms to increase it");
}

}  // namespace
}  // namespace quro::mcp
