#include "quroui_mcp/types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/record.h"

namespace quroui::mcp {
namespace {

using api_types::McpHttpTransport;
using api_types::McpSseTransport;
using api_types::McpStdioTransport;
using api_types::McpTransport;
using db::models::McpServerRow;

TEST(McpServerTransportFromDb, ReadsTheTwoColumns) {
  struct Case {
    std::string type;
    std::string config;
    McpTransport want;
  };
  const Case cases[] = {
      {"stdio", R"({"args":["-y",1,"pkg",null],"command":"npx","env":{"A":"1","B":2}})",
       McpStdioTransport{"npx", {"-y", "pkg"}, {{"A", "1"}}}},
      {"stdio", R"({"command":"srv","args":{"0":"x"},"env":"A=1"})", McpStdioTransport{"srv"}},
      {"sse", R"({"url":"http://h/sse","headers":{"Authorization":"Bearer t","X-Retry":3}})",
       McpSseTransport{"http://h/sse", {{"Authorization", "Bearer t"}}}},
      {"http", R"({"url":"http://h/mcp","headers":["a"]})", McpHttpTransport{"http://h/mcp", {}}},
      {"http", " {\"url\":\"u\"} ", McpHttpTransport{"u", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.config);
    auto got = McpServerTransport::from_db(c.type, c.config);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->api(), c.want);
  }
}

TEST(McpServerTransportFromDb, RefusesWhatDoesNotRead) {
  struct Case {
    std::string type;
    std::string config;
    McpError::Kind kind;
    std::string text;  // empty: only the kind is checked (the reader's own message)
  };
  using K = McpError::Kind;
  const Case cases[] = {
      {"stdio", "not json", K::Json, ""},
      {"bogus", "{", K::Json, ""},
      {"sse", R"({"url":5})", K::InvalidTransport, "sse: missing url"},
      {"http", "[]", K::InvalidTransport, "http: missing url"},
      {"http", R"("http://h")", K::InvalidTransport, "http: missing url"},
      {"stdio", R"({"args":["npx"]})", K::InvalidTransport, "stdio: missing command"},
      {"Stdio", R"({"command":"npx"})", K::InvalidTransport, "unknown transport type: Stdio"},
      {"", "{}", K::InvalidTransport, "unknown transport type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.config);
    auto got = McpServerTransport::from_db(c.type, c.config);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text(), c.text);
    } else {
      EXPECT_FALSE(got.error().text().empty());
    }
  }
}

TEST(McpServerTransportToConfigJson, CompactSortedAndReadBack) {
  struct Case {
    McpTransport transport;
    std::string type;
    std::string config;
  };
  const Case cases[] = {
      {McpStdioTransport{"npx"}, "stdio", R"({"args":[],"command":"npx","env":{}})"},
      {McpStdioTransport{"uvx", {"b", "a"}, {{"Z", "1"}, {"A", "2"}}}, "stdio",
       R"({"args":["b","a"],"command":"uvx","env":{"A":"2","Z":"1"}})"},
      {McpSseTransport{"http://h/sse", {}}, "sse", R"({"headers":{},"url":"http://h/sse"})"},
      {McpHttpTransport{"http://h/mcp", {{"x-b", "2"}, {"X-A", "1"}}}, "http",
       R"({"headers":{"X-A":"1","x-b":"2"},"url":"http://h/mcp"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const McpServerTransport transport(c.transport);
    EXPECT_EQ(transport.type_word(), c.type);
    EXPECT_EQ(transport.to_config_json(), c.config);
    auto back = McpServerTransport::from_db(transport.type_word(), transport.to_config_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, transport);
  }
}

McpServerRow row(std::optional<std::string> tools, std::string status = "disconnected") {
  McpServerRow r;
  r.id = "mcp_1";
  r.name = "fs";
  r.transport_type = "stdio";
  r.transport_config = R"({"args":[],"command":"npx","env":{}})";
  r.tools = std::move(tools);
  r.last_test_status = std::move(status);
  r.created_at = 10;
  r.updated_at = 20;
  return r;
}

TEST(McpServerFromRow, StatusWordsAndToolColumns) {
  struct Case {
    std::optional<std::string> tools;
    std::string status;
    std::string response;
  };
  const std::string head = R"({"id":"mcp_1","name":"fs","enabled":false,)"
                           R"("transport":{"type":"stdio","command":"npx"},)";
  const std::string tail = R"("builtin":false,"created_at":10,"updated_at":20})";
  const Case cases[] = {
      {std::nullopt, "connected", head + R"("last_test_status":"connected",)" + tail},
      {"", "error", head + R"("last_test_status":"error",)" + tail},
      {"[]", "testing", head + R"("last_test_status":"testing",)" + tail},
      {"  [{\"name\":\"read\",\"input_schema\":{\"type\":\"object\"},\"x\":1}]\n", "Connected",
       head +
           R"("tools":[{"name":"read","input_schema":{"type":"object"}}],)"
           R"("last_test_status":"disconnected",)" +
           tail},
      {R"([{"name":"a","description":"d"},{"name":"b"}])", "bogus",
       head +
           R"("tools":[{"name":"a","description":"d"},{"name":"b"}],)"
           R"("last_test_status":"disconnected",)" +
           tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tools.value_or("<null>") + " " + c.status);
    auto server = McpServer::from_row(row(c.tools, c.status));
    ASSERT_TRUE(server) << server.error().to_string();
    EXPECT_EQ(base::write_json(std::move(*server).into_response()), c.response);
  }
}

TEST(McpServerFromRow, EveryFieldReachesTheResponse) {
  McpServerRow r = row(std::nullopt);
  r.description = "files";
  r.enabled = true;
  r.transport_type = "http";
  r.transport_config = R"({"headers":{"A":"1"},"url":"http://h/mcp"})";
  r.last_connected = 15;
  r.original_json = R"({"mcpServers":{}})";
  r.builtin = true;
  r.deleted_at = 30;
  auto server = McpServer::from_row(r);
  ASSERT_TRUE(server);
  EXPECT_EQ(base::write_json(std::move(*server).into_response()),
            R"({"id":"mcp_1","name":"fs","description":"files","enabled":true,)"
            R"("transport":{"type":"http","url":"http://h/mcp","headers":{"A":"1"}},)"
            R"("last_test_status":"disconnected","last_connected":15,)"
            R"("original_json":"{\"mcpServers\":{}}","builtin":true,"created_at":10,)"
            R"("updated_at":20})");
}

TEST(McpServerFromRow, AnUnreadableColumnFailsTheRow) {
  const std::optional<std::string> bad_tools[] = {"{}", "[{\"description\":\"no name\"}]", "[1]",
                                                  "[", "null"};
  for (const auto& tools : bad_tools) {
    SCOPED_TRACE(*tools);
    auto server = McpServer::from_row(row(tools));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().kind(), McpError::Kind::Json);
  }
  McpServerRow bad_transport = row(std::nullopt);
  bad_transport.transport_type = "ws";
  auto server = McpServer::from_row(bad_transport);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(), "unknown transport type: ws");
}

// The API transport: tag anywhere, unknown keys ignored, defaults for the
// maps and lists, which must not be null; written with "type" first and
// empty maps and lists left out.
TEST(McpTransportRecord, ReadsAndWrites) {
  struct Case {
    std::string in;
    std::string written;
  };
  const Case cases[] = {
      {R"({"command":"npx","x":1,"type":"stdio"})", R"({"type":"stdio","command":"npx"})"},
      {R"({"args":["a"],"env":{"K":"v"},"command":"c","type":"stdio"})",
       R"({"type":"stdio","command":"c","args":["a"],"env":{"K":"v"}})"},
      {R"({"url":"u","type":"sse","headers":{}})", R"({"type":"sse","url":"u"})"},
      {R"({"type":"http","url":"u","headers":{"b":"2","a":"1"}})",
       R"({"type":"http","url":"u","headers":{"a":"1","b":"2"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = base::read_json<McpTransport>(c.in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(base::write_json(*got), c.written);
  }
  struct Refusal {
    std::string in;
    std::string message;
  };
  const Refusal refusals[] = {
      {R"({"type":"ws","url":"u"})",
       "unknown variant `ws`, expected one of `stdio`, `sse`, `http`"},
      {R"({"type":"stdio"})", "missing field `command`"},
      {R"({"type":"stdio","command":"c","args":null})", ""},
      {R"({"type":"sse","url":"u","headers":null})", ""},
      {R"({"url":"u"})", "missing field `type`"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.in);
    auto got = base::read_json<McpTransport>(r.in);
    ASSERT_FALSE(got);
    if (!r.message.empty()) {
      EXPECT_EQ(got.error().message, r.message);
    }
  }
}

// The request records: three states of the update's texts, null as "not
// given" elsewhere, and a builtin flag that may be missing but not null.
TEST(McpRequestRecords, KeysAndTheirStates) {
  auto update = base::read_json<api_types::UpdateMcpServerRequest>(
      R"({"description":null,"transport":null,"name":null,"builtin":null})");
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_TRUE(update->description.is_null());
  EXPECT_TRUE(update->original_json.is_absent());
  EXPECT_FALSE(update->transport);
  EXPECT_FALSE(update->name);
  EXPECT_FALSE(update->builtin);
  auto set = base::read_json<api_types::UpdateMcpServerRequest>(R"({"original_json":"{}"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->original_json, base::Patch<std::string>("{}"));
  EXPECT_TRUE(set->description.is_absent());

  auto create = base::read_json<api_types::CreateMcpServerRequest>(
      R"({"name":"fs","description":null,"transport":{"type":"stdio","command":"c"}})");
  ASSERT_TRUE(create);
  EXPECT_FALSE(create->builtin);
  EXPECT_FALSE(create->description);

  const std::string refused[] = {
      R"({"name":"fs","transport":{"type":"stdio","command":"c"},"builtin":null})",
      R"({"transport":{"type":"stdio","command":"c"}})",
      R"({"name":"fs","name":"again","transport":{"type":"stdio","command":"c"}})",
      R"({"name":"fs","transport":{"type":"stdio","command":"c"},"original_json":1})",
  };
  for (const auto& body : refused) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(base::read_json<api_types::CreateMcpServerRequest>(body));
  }
  auto import = base::read_json<api_types::BatchImportMcpServersRequest>(
      R"({"servers":[{"name":"a","transport":{"type":"sse","url":"u"},"enabled":null},)"
      R"({"name":"b","transport":{"type":"http","url":"v"},"enabled":true,"builtin":true}]})");
  ASSERT_TRUE(import) << import.error().message;
  ASSERT_EQ(import->servers.size(), 2u);
  EXPECT_FALSE(import->servers[0].enabled);
  EXPECT_EQ(import->servers[1].enabled, true);
  EXPECT_TRUE(import->servers[1].builtin);
  EXPECT_FALSE(base::read_json<api_types::BatchImportMcpServersRequest>("{}"));
}

}  // namespace
}  // namespace quroui::mcp
