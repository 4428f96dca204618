#include "quro_mcp/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "quro_mcp/transport.h"

namespace quro::mcp {
namespace {

TEST(McpProtocolWrite, RequestsAreCompactWithAbsentMembersLeftOut) {
  struct Case {
    const char* name;
    JsonRpcRequest request;
    const char* text;
  };
  const Case cases[] = {
      {"request without params", JsonRpcRequest::make(7, "tools/list"),
       R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"},
      {"notification", JsonRpcRequest::notification("notifications/initialized"),
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"params keys sorted, no blanks",
       JsonRpcRequest::make(3, "tools/call",
                            base::Json::parse(R"({"name":"echo","arguments":{"z":1,"a":"x\ny"}})")),
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"a":"x\ny","z":1},"name":"echo"}})"},
      {"largest id", JsonRpcRequest::make(UINT64_MAX, "ping"),
       R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_request(c.request), c.text) << c.name;
  }
}

TEST(McpProtocolWrite, InitializeParamsAreTheClientIdentityWithSortedKeys) {
  auto request = JsonRpcRequest::make(1, "initialize", base::to_value(client_initialize_params()));
  EXPECT_EQ(
      write_request(request),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"tools":{}},)"
      R"("clientInfo":{"name":"qurors","version":"0.3.0"},"protocolVersion":"2025-03-26"}})");
}

TEST(McpProtocolRead, ServerMessagesAreAnswersSkipsOrErrors) {
  enum Outcome { Answer, Skip, Error };
  struct Case {
    const char* text;
    Outcome outcome;
    std::string detail;  // error text, or the answer's JSON form
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})", Answer, R"(1 {"a":1} -)"},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", Answer, "1 - -"},
      {R"({"jsonrpc":"x","id":2})", Answer, "2 - -"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", Answer,
       "- - -32700"},
      {R"({"result":{},"jsonrpc":"2.0","id":4,"extra":[1]})", Answer, "4 {} -"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", Skip, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Skip, ""},
      {R"({"jsonrpc":"2.0","id":"1","result":{}})", Error,
       R"(invalid type: string "1", expected u64)"},
      {R"({"jsonrpc":"2.0","id":-1,"result":{}})", Error,
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":1,"result":{}})", Error, "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":1,"error":"bad"})", Error,
       R"(invalid type: string "bad", expected struct JsonRpcError)"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", Error, "missing field `message`"},
      {R"("text")", Error, R"(invalid type: string "text", expected struct JsonRpcResponse)"},
      {R"([])", Error, "invalid length 0, expected struct JsonRpcResponse with 4 elements"},
  };
  for (const auto& c : cases) {
    auto read = read_server_message(c.text);
    switch (c.outcome) {
      case Answer: {
        ASSERT_TRUE(read && read->has_value()) << c.text;
        const auto& r = **read;
        std::string form = (r.id ? std::to_string(*r.id) : "-") + " " +
                           (r.result ? r.result->dump() : "-") + " " +
                           (r.error ? std::to_string(r.error->code) : "-");
        EXPECT_EQ(form, c.detail) << c.text;
        break;
      }
      case Skip:
        ASSERT_TRUE(read) << c.text;
        EXPECT_FALSE(read->has_value()) << c.text;
        break;
      case Error:
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.detail) << c.text;
        break;
    }
  }
  EXPECT_FALSE(read_server_message("not json"));
}

// What the SDK's client reads (JavaScript's JSON.parse) is read here too:
// deep nesting, a lone surrogate half escape (as U+FFFD) and a number beyond
// a double (as null, what JavaScript writes its Infinity as); strings that
// hold such texts are kept as they are. Nesting past the bound still fails.
TEST(McpProtocolRead, WhatJavaScriptReadsIsRead) {
  const auto nested = [](int levels) {
    std::string text = "1";
    for (int i = 0; i < levels; ++i) text = "[" + text + "]";
    return text;
  };
  struct Case {
    std::string result;  // the text of the answer's result
    std::string read;    // the result read, compact; empty: refused
  };
  const Case cases[] = {
      {R"({"min":-1e400,"max":1e999,"tiny":1e-400,"s":"-1e400"})",
       R"({"max":null,"min":null,"s":"-1e400","tiny":0.0})"},
      {R"({"d":"a\ud800b","pair":"\ud83d\ude00","low":"\udc00"})",
       "{\"d\":\"a\xEF\xBF\xBD"
       "b\",\"low\":\"\xEF\xBF\xBD\",\"pair\":\"\xF0\x9F\x98\x80\"}"},
      {R"({"both":["\ud800",-1e400]})", "{\"both\":[\"\xEF\xBF\xBD\",null]}"},
      {nested(1000), nested(1000)},
      {nested(1100), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.substr(0, 80));
    auto read = read_server_message(R"({"jsonrpc":"2.0","id":7,"result":)" + c.result + "}");
    if (c.read.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "recursion limit exceeded");
      continue;
    }
    ASSERT_TRUE(read && read->has_value()) << (read ? "" : read.error());
    EXPECT_EQ((**read).result->dump(), c.read);
  }
  EXPECT_TRUE(looks_like_json_rpc(R"(  {"jsonrpc":"2.0","id":2,"result":[[[)"));
  EXPECT_FALSE(looks_like_json_rpc("Server listening on stdio"));
  EXPECT_FALSE(looks_like_json_rpc(R"({"level":"info","msg":"ready"})"));
}

TEST(McpProtocolRead, AnErrorMemberBecomesTheJsonRpcErrorAndAnAnswerWithoutResultPasses) {
  auto failed = answer_or_error(**read_server_message(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found","data":{"x":1}}})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), McpError::Kind::JsonRpc);
  EXPECT_EQ(failed.error().code(), -32601);
  EXPECT_EQ(failed.error().message(), "JSON-RPC error -32601: Method not found");

  auto bare = answer_or_error(**read_server_message(R"({"jsonrpc":"2.0","id":9})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, 9u);
  EXPECT_FALSE(bare->result);
}

// The reader's message for `json` read as T, "" when it reads.
template <class T>
std::string read_error(const base::Json& json) {
  auto r = base::read_value<T>(json);
  return r ? std::string() : r.error().message;
}

// The records the client reads from a server's results, with the texts their
// faults give (the manager and the tool proxy log these).
TEST(McpProtocolRead, McpRecordsReadOrNameTheirRecordInErrors) {
  struct Case {
    const char* name;
    std::string (*read)(const base::Json&);
    const char* json;
    const char* error;  // "" when it reads
  };
  const Case cases[] = {
      {"initialize ok", &read_error<InitializeResult>,
       R"({"protocolVersion":"2025-03-26","capabilities":{},"serverInfo":{"name":"s"}})", ""},
      {"initialize without capabilities", &read_error<InitializeResult>,
       R"({"protocolVersion":"2025-03-26"})", "missing field `capabilities`"},
      {"initialize wrong type", &read_error<InitializeResult>, R"("x")",
       R"(invalid type: string "x", expected struct InitializeResult)"},
      {"tool without schema", &read_error<ToolsListResult>, R"({"tools":[{"name":"a"}]})",
       "missing field `inputSchema`"},
      {"tool as number", &read_error<ToolsListResult>, R"({"tools":[5]})",
       "invalid type: integer `5`, expected struct McpToolDef"},
      {"tools as map", &read_error<ToolsListResult>, R"(7)",
       "invalid type: integer `7`, expected struct ToolsListResult"},
      {"resource list", &read_error<ResourcesListResult>,
       R"({"resources":[{"uri":"u","mimeType":"text/plain"}]})", ""},
      {"resource without uri", &read_error<ResourcesListResult>, R"({"resources":[{}]})",
       "missing field `uri`"},
      {"resource as text", &read_error<ResourcesListResult>, R"({"resources":["u"]})",
       R"(invalid type: string "u", expected struct McpResource)"},
      {"resources list wrong", &read_error<ResourcesListResult>, R"(true)",
       "invalid type: boolean `true`, expected struct ResourcesListResult"},
      {"contents", &read_error<ResourcesReadResult>,
       R"({"contents":[{"uri":"u","text":"hi","blob":"x"}]})", ""},
      {"content as number", &read_error<ResourcesReadResult>, R"({"contents":[1]})",
       "invalid type: integer `1`, expected struct ResourceContent"},
      {"read result wrong", &read_error<ResourcesReadResult>, R"([])",
       "invalid length 0, expected struct ResourcesReadResult with 1 element"},
      {"tool result", &read_error<McpToolResult>,
       R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"d","mimeType":"image/png"},{"type":"resource","resource":{"uri":"u"}}],"isError":false})",
       ""},
      {"unknown content type", &read_error<McpToolResult>,
       R"({"content":[{"type":"audio","data":"d"}]})",
       "unknown variant `audio`, expected one of `text`, `image`, `resource`"},
      {"text without text", &read_error<McpToolResult>, R"({"content":[{"type":"text"}]})",
       "missing field `text`"},
      {"image without mimeType", &read_error<McpToolResult>,
       R"({"content":[{"type":"image","data":"d"}]})", "missing field `mimeType`"},
      {"content item as text", &read_error<McpToolResult>, R"({"content":["x"]})",
       R"(invalid type: string "x", expected internally tagged enum McpContent)"},
      {"tool result wrong", &read_error<McpToolResult>, R"(null)",
       "invalid type: null, expected struct McpToolResult"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(base::Json::parse(c.json)), c.error) << c.name;
  }
}

TEST(McpProtocolRead, ToolResultKeepsItsItemsInOrder) {
  auto r = base::read_json<McpToolResult>(
      R"({"content":[{"type":"image","data":"d","mimeType":"image/png"},{"text":"a","type":"text"}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->content.size(), 2u);
  const auto& image = std::get<McpImageContent>(r->content[0]);
  EXPECT_EQ(image.data, "d");
  EXPECT_EQ(image.mime_type, "image/png");
  EXPECT_EQ(std::get<McpTextContent>(r->content[1]).text, "a");
}

TEST(McpErrorText, EveryKindHasItsMessage) {
  struct Case {
    McpError error;
    const char* message;
  };
  const Case cases[] = {
      {McpError::transport("Child process stdout closed"),
       "Transport error: Child process stdout closed"},
      {McpError::json_rpc(-32601, "Method not found"), "JSON-RPC error -32601: Method not found"},
      {McpError::server_not_found("fs"), "Server not found: fs"},
      {McpError::tool_not_found("s", "t"), "Tool not found: s/t"},
      {McpError::initialization("stdio transport requires 'command'"),
       "Initialization failed: stdio transport requires 'command'"},
      {McpError::io(std::make_error_code(std::errc::broken_pipe)),
       "IO error: Broken pipe (os error 32)"},
      {request_timed_out(), "Transport error: Request timed out after 600000 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace quro::mcp
