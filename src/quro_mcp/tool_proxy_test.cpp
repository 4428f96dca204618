#include "quro_mcp/tool_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "quro_mcp/mgr/fake_mcp_server.h"

namespace quro::mcp {
namespace {

using namespace fakes;

// A registered name with its server, tool and deferral.
struct ProxyRow {
  std::string name;
  std::string server;
  std::string tool;
  bool deferred;
  friend bool operator==(const ProxyRow&, const ProxyRow&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ProxyRow& r) {
    return os << r.name << " (" << r.server << "/" << r.tool << ", deferred " << r.deferred << ")";
  }
};

std::vector<ProxyRow> proxy_rows(const tools::ToolRegistry& registry) {
  std::vector<ProxyRow> rows;
  for (const auto& tool : registry.tools()) {
    if (auto proxy = std::dynamic_pointer_cast<McpToolProxy>(tool)) {
      rows.push_back(
          {proxy->name(), proxy->server_name(), proxy->tool_name(), proxy->is_deferred()});
    }
  }
  return rows;
}

class ProxyTestBuiltin final : public tools::Tool {
 public:
  explicit ProxyTestBuiltin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return ""; }
  base::Json input_schema() const override { return base::Json::object(); }
  bool is_concurrency_safe(const base::Json&) const override { return true; }
  base::Task<types::ToolResult> execute(base::Json) const override {
    co_return types::ToolResult{};
  }
  types::ToolCategory category() const override { return types::ToolCategory::Info; }

 private:
  std::string name_;
};

TEST(McpToolProxyTest, NamesArePrefixedOnlyWhenTheyClash) {
  auto fs = std::make_shared<FakeMcpServer>();
  fs->tools = {fake_tool("Read"), fake_tool("search")};
  // Two copies of one server.
  auto a = std::make_shared<FakeMcpServer>();
  a->tools = {fake_tool("echo"), fake_tool("add")};
  auto b = std::make_shared<FakeMcpServer>();
  b->tools = base::Json::array({fake_tool("echo")});
  FakeServers fakes{{"a", a}, {"b", b}, {"fs", fs}};
  McpServerConfigs configs{{"a", {}}, {"b", {}}, {"fs", {}}};
  auto manager = connect_fakes(configs, fakes);

  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<ProxyTestBuiltin>("Read"));
  registry.register_tool(std::make_shared<ProxyTestBuiltin>("Write"));
  register_mcp_tools(registry, manager, registry.tool_names(), configs);

  EXPECT_EQ(registry.tool_names(),
            (std::vector<std::string>{"Read", "Write", "mcp__a_echo", "add", "mcp__b_echo",
                                      "mcp__fs_Read", "search"}));
  EXPECT_EQ(proxy_rows(registry), (std::vector<ProxyRow>{{"mcp__a_echo", "a", "echo", true},
                                                         {"add", "a", "add", true},
                                                         {"mcp__b_echo", "b", "echo", true},
                                                         {"mcp__fs_Read", "fs", "Read", true},
                                                         {"search", "fs", "search", true}}));
  // The built-in keeps its name and is still the one `get` finds.
  EXPECT_EQ(registry.get("Read")->category(), types::ToolCategory::Info);
}

TEST(McpToolProxyTest, DeferredUnlessTheServerEntrySaysFalse) {
  FakeServers fakes;
  McpServerConfigs configs;
  for (const char* name : {"off", "on", "orphan", "unset"}) {
    fakes[name] = std::make_shared<FakeMcpServer>();
    fakes[name]->tools = base::Json::array({fake_tool(std::string("t_") + name)});
    configs[name] = {};
  }
  configs["off"].deferred = false;
  configs["on"].deferred = true;
  auto manager = connect_fakes(configs, fakes);
  // The entries handed to registration lack "orphan".
  configs.erase("orphan");

  tools::ToolRegistry registry;
  register_mcp_tools(registry, manager, {}, configs);
  EXPECT_EQ(proxy_rows(registry), (std::vector<ProxyRow>{{"t_off", "off", "t_off", false},
                                                         {"t_on", "on", "t_on", true},
                                                         {"t_orphan", "orphan", "t_orphan", true},
                                                         {"t_unset", "unset", "t_unset", true}}));
  tools::ToolRegistry none;
  register_mcp_tools(none, connect_fakes({}, {}), {}, {});
  EXPECT_TRUE(none.empty());
}

TEST(McpToolProxyTest, ProxyReportsWhatTheServerListed) {
  auto fake = std::make_shared<FakeMcpServer>();
  const base::Json schema = {{"properties", {{"path", {{"type", "string"}}}}}, {"type", "object"}};
  fake->tools = {{{"name", "read_file"}, {"description", "Reads a file"}, {"inputSchema", schema}},
                 fake_tool("bare")};
  auto manager = connect_fakes({{"fs", {}}}, {{"fs", fake}});
  tools::ToolRegistry registry;
  register_mcp_tools(registry, manager, {}, {{"fs", {.deferred = false}}});

  auto read = registry.get("read_file");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->description(), "Reads a file");
  EXPECT_EQ(registry.get("bare")->description(), "");
  EXPECT_EQ(read->input_schema(), schema);
  EXPECT_FALSE(read->is_concurrency_safe({{"path", "/x"}}));
  EXPECT_EQ(read->category(), types::ToolCategory::Mcp);
  EXPECT_EQ(read->max_result_size(), 50000u);
  EXPECT_EQ(read->context_modifier_for({}), std::nullopt);
  EXPECT_EQ(read->skill_hooks_for({}), std::nullopt);
  EXPECT_EQ(read->describe({{"path", "/a b"}, {"limit", 2}}),
            R"(MCP fs/read_file: {"limit":2,"path":"/a b"})");
  EXPECT_EQ(read->describe(nullptr), "MCP fs/read_file: null");
}

TEST(McpToolProxyTest, ExecuteTurnsEveryAnswerIntoAResult) {
  struct Case {
    const char* what;
    std::function<JsonRpcResponse(const JsonRpcRequest&)> answer;
    types::ToolResult want;
  };
  auto result = [](base::Json r) {
    return [r](const JsonRpcRequest& q) { return fake_answer(q, r); };
  };
  const Case cases[] = {
      {"empty content", result({{"content", base::Json::array()}}), {"", false}},
      {"text, image and resource",
       result({{"content",
                {{{"type", "text"}, {"text", "a"}},
                 {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                 {{"type", "resource"}, {"resource", {{"uri", "file:///r"}}}}}}}),
       {"a\n[image: image/png]\n[resource]", false}},
      {"server marks the call failed",
       result({{"content", {{{"type", "text"}, {"text", "Error: no such file\n"}}}},
               {"isError", true}}),
       {"Error: no such file\n", true}},
      {"isError false",
       result({{"content", {{{"type", "text"}, {"text", "ok"}}}}, {"isError", false}}),
       {"ok", false}},
      {"no result",
       result(nullptr),
       {"MCP tool error: Transport error: No result in tool call response", true}},
      {"error answer",
       [](const JsonRpcRequest& q) { return fake_error_answer(q, -32602, "Unknown tool: x"); },
       {"MCP tool error: JSON-RPC error -32602: Unknown tool: x", true}},
      {"unreadable content",
       result({{"content", {{{"type", "text"}}}}}),
       {"MCP tool error: Transport error: Failed to parse tool result: missing field `text`",
        true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_shared<FakeMcpServer>();
    fake->tools = base::Json::array({fake_tool("echo")});
    fake->handlers["tools/call"] = c.answer;
    auto manager = connect_fakes({{"srv", {}}}, {{"srv", fake}});
    tools::ToolRegistry registry;
    register_mcp_tools(registry, manager, {}, {});
    auto got = base::testing::run_task(registry.get("echo")->execute({{"message", "hi"}}));
    EXPECT_EQ(got.content, c.want.content);
    EXPECT_EQ(got.is_error, c.want.is_error);
  }
}

TEST(McpToolProxyTest, CallsSendTheOwnToolNameWithFreshIds) {
  auto a = std::make_shared<FakeMcpServer>();
  auto b = std::make_shared<FakeMcpServer>();
  for (auto* fake : {&a, &b}) {
    (*fake)->tools = base::Json::array({fake_tool("echo")});
    (*fake)->handlers["tools/call"] = [](const JsonRpcRequest& q) {
      return fake_answer(q, base::Json{{"content", base::Json::array()}});
    };
  }
  auto manager = connect_fakes({{"a", {}}, {"b", {}}}, {{"a", a}, {"b", b}});
  tools::ToolRegistry registry;
  register_mcp_tools(registry, manager, {}, {});

  for (int i = 0; i < 2; ++i) {
    base::testing::run_task(registry.get("mcp__a_echo")->execute({{"message", i}}));
  }
  base::testing::run_task(registry.get("mcp__b_echo")->execute(nullptr));

  EXPECT_EQ(
      sent_after_handshake(*a),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"arguments":{"message":0},"name":"echo"}})",
          R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"arguments":{"message":1},"name":"echo"}})"}));
  EXPECT_EQ(
      sent_after_handshake(*b),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"arguments":null,"name":"echo"}})"}));

  // A proxy whose server is not connected.
  McpToolProxy orphan("x", "gone", "x", "", base::Json::object(), manager, true);
  auto got = base::testing::run_task(orphan.execute({}));
  EXPECT_EQ(got, types::ToolResult::error("MCP tool error: Server not found: gone"));
}

// The real reference server over stdio, through the real connector.
TEST(McpToolProxyTest, EchoOfTheReferenceServerOverStdio) {
  namespace fs = std::filesystem;
  const fs::path entry = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" /
                         "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
  if (!fs::exists(entry)) GTEST_SKIP() << "server-everything is not installed at " << entry;
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not on PATH";

  McpServerConfigs configs{{"everything",
                            {.transport = config::TransportType::Stdio,
                             .command = "node",
                             .args = std::vector<std::string>{entry.string(), "stdio"},
                             .startup_timeout_ms = 60000}}};
  base::testing::LogCapture logs;
  // The transport's reader keeps running between calls, as on the server.
  base::async_test::BackgroundLoop loop;
  auto manager = loop.run(McpManager::connect_all(configs));
  ASSERT_EQ(manager->server_names(), (std::vector<std::string>{"everything"})) << logs.all_text();

  tools::ToolRegistry registry;
  register_mcp_tools(registry, manager, {}, configs);
  auto echo = registry.get("echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_TRUE(echo->is_deferred());
  auto result = loop.run(echo->execute({{"message", "hello over stdio"}}));
  EXPECT_FALSE(result.is_error) << result.content;
  EXPECT_NE(result.content.find("hello over stdio"), std::string::npos) << result.content;
}

}  // namespace
}  // namespace quro::mcp
