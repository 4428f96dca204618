#include "quroui_mcp/connection_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/record.h"

namespace quroui::mcp::connection_test {
namespace {

using api_types::McpConnectionTestErrorCode;
using quro::mcp::McpError;
using Cause = quro::mcp::McpErrorCause::Kind;

std::string written(const McpConnectionTestResult& result) { return base::write_json(result); }

TEST(ConnectionTestMessages, AreTheTestsOwnHandshake) {
  EXPECT_EQ(quro::mcp::write_request(build_initialize_request(1)),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"quroui-mcp-test","version":"1.0.0"},)"
            R"("protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(quro::mcp::write_request(build_initialized_notification()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(quro::mcp::write_request(build_tools_list_request(2)),
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
}

TEST(ConnectionTestRuntime, NamesTheMissingCommandsRuntime) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/UVX.EXE", "uv"},
      {"uv", "uv"},
      {"C:\\bin\\bunx.cmd", "bun"},
      {"bun", "bun"},
      {"pnpx", "node"},
      {"npm.bat", "node"},
      {"/usr/bin/node", "node"},
      {"deno", "deno"},
      {"python3", "python"},
      {"Python.exe", "python"},
      {"/opt/", "generic"},
      {"", "generic"},
      {"npx -y pkg", "generic"},
      {"uvx.exe.exe", "generic"},
      {"nodejs", "generic"},
  };
  for (const auto& [command, runtime] : cases) {
    EXPECT_EQ(missing_command_runtime(command), runtime) << command;
  }
}

TEST(ConnectionTestRuntime, ClassifiesStartAndRuntimeFailures) {
  struct Case {
    std::string command;
    StartFailure failure;
    std::string expected;  // the whole result as written
  };
  const std::vector<Case> cases = {
      {"/x/UVX.EXE", start_failure_from_errno(ENOENT),
       R"({"success":false,"error":"Command not found: /x/UVX.EXE. Install uv, then restart )"
       R"(QuroUI or configure this MCP server to use an absolute command path.",)"
       R"("code":"COMMAND_NOT_FOUND","details":{"command":"/x/UVX.EXE","runtime":"uv"}})"},
      {"npx", runtime_resolution_error("Platform UNSUPPORTED here"),
       R"({"success":false,"error":"Command not found: npx. QuroCore usually provisions its )"
       R"(managed Node runtime automatically. Retry the connection test, check backend logs if )"
       R"(it still fails, or configure this MCP server to use an absolute command path.",)"
       R"("code":"COMMAND_NOT_FOUND","details":{"command":"npx","runtime":"node"}})"},
      {"tool", start_failure_from_errno(ENOENT),
       R"({"success":false,"error":"Command not found: tool. Install the command or configure )"
       R"(this MCP server to use an absolute command path.","code":"COMMAND_NOT_FOUND",)"
       R"("details":{"command":"tool","runtime":"generic"}})"},
      {"./s", start_failure_from_errno(EACCES),
       R"({"success":false,"error":"Permission denied: ./s","code":"COMMAND_PERMISSION_DENIED",)"
       R"("details":{"command":"./s"}})"},
      {"./s", start_failure_from_errno(EPERM),
       R"({"success":false,"error":"Permission denied: ./s","code":"COMMAND_PERMISSION_DENIED",)"
       R"("details":{"command":"./s"}})"},
      {"npx", runtime_resolution_error("download failed: HTTP 404"),
       R"({"success":false,"error":"Failed to start 'npx': download failed: HTTP 404",)"
       R"("code":"COMMAND_START_FAILED","details":{"command":"npx",)"
       R"("io_error":"download failed: HTTP 404"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(spawn_error_result(c.command, c.failure)), c.expected) << c.command;
  }
  for (std::string text : {"node NOT FOUND", "runtime unavailable", "uses System Node"}) {
    EXPECT_EQ(runtime_resolution_error(text).kind, StartFailure::Kind::NotFound) << text;
  }
  EXPECT_EQ(start_failure_from_errno(E2BIG).kind, StartFailure::Kind::Other);
}

TEST(ConnectionTestResults, AuthSuccessTimeoutAndRpcError) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> auth = {
      {R"(Bearer realm="x", resource_metadata="http://h/m")",
       R"({"success":false,"needs_auth":true,"auth_method":"oauth",)"
       R"("www_authenticate":"Bearer realm=\"x\", resource_metadata=\"http://h/m\""})"},
      {"OAuth x", R"({"success":false,"needs_auth":true,"auth_method":"oauth",)"
                  R"("www_authenticate":"OAuth x"})"},
      {"Basic realm=\"a\"", R"({"success":false,"needs_auth":true,"auth_method":"basic",)"
                            R"("www_authenticate":"Basic realm=\"a\""})"},
      {"Basic \x01x", R"({"success":false,"needs_auth":true})"},
      {"Bearer \xc3\xa9", R"({"success":false,"needs_auth":true})"},
      {std::nullopt, R"({"success":false,"needs_auth":true})"},
  };
  for (const auto& [header, expected] : auth) {
    EXPECT_EQ(written(auth_result(header)), expected) << header.value_or("(none)");
  }

  const std::vector<std::pair<std::string, std::string>> listed = {
      {R"({"tools":[{"name":"a","description":"d","inputSchema":{"type":"object"}},{"name":"b"}]})",
       R"({"success":true,"tools":[{"name":"a","description":"d",)"
       R"("input_schema":{"type":"object"}},{"name":"b"}]})"},
      {R"({"tools":[{"name":"a"},{"description":"no name"}]})", R"({"success":true,"tools":[]})"},
      {R"({"other":1})", R"({"success":true,"tools":[]})"},
      {R"([1])", R"({"success":true,"tools":[]})"},
  };
  for (const auto& [result, expected] : listed) {
    EXPECT_EQ(written(success_result(base::Json::parse(result))), expected) << result;
  }
  EXPECT_EQ(written(success_result(std::nullopt)), R"({"success":true,"tools":[]})");

  EXPECT_EQ(written(timeout_result(std::chrono::seconds(30))),
            R"({"success":false,"error":"Connection test timed out after 30s","code":"TIMEOUT",)"
            R"("details":{"timeout_seconds":30}})");
  EXPECT_EQ(written(rpc_error_result("initialize", -32601, "Method not found")),
            R"j({"success":false,"error":"initialize error: Method not found (code -32601)",)j"
            R"("code":"RPC_ERROR","details":{"method":"initialize","rpc_code":-32601}})");
}

McpError caused(Cause kind, std::string detail, int status = 0,
                std::optional<std::string> challenge = std::nullopt) {
  return McpError::transport(
      "engine wording: " + detail,
      {.kind = kind, .status = status, .www_authenticate = challenge, .detail = detail});
}

// Each engine error, by its cause, becomes the result of its step.
TEST(ConnectionTestResults, EngineErrorsBecomeTheStepsResult) {
  using S = HandshakeStep;
  using Classify = std::optional<McpConnectionTestResult> (*)(HandshakeStep, const McpError&);
  struct Case {
    Classify classify;
    HandshakeStep step;
    McpError error;
    std::string expected;  // empty: not reported
  };
  const std::vector<Case> cases = {
      {stdio_step_failure, S::Initialize, caused(Cause::EndOfOutput, ""),
       R"({"success":false,"error":"initialize response: Server closed stdout before )"
       R"(responding","code":"PROTOCOL_ERROR","details":{"stage":"initialize_response",)"
       R"("transport":"stdio"}})"},
      {stdio_step_failure, S::Initialize, McpError::json_rpc(-32601, "Method not found"),
       R"j({"success":false,"error":"initialize error: Method not found (code -32601)",)j"
       R"("code":"RPC_ERROR","details":{"method":"initialize","rpc_code":-32601}})"},
      {stdio_step_failure, S::Initialized, caused(Cause::Write, "Broken pipe"),
       R"({"success":false,"error":"Failed to send initialized: Broken pipe",)"
       R"("code":"PROTOCOL_ERROR","details":{"stage":"initialized_send","transport":"stdio"}})"},
      {stdio_step_failure, S::ToolsList, caused(Cause::Read, "Bad file descriptor"),
       R"({"success":false,"error":"tools/list response: I/O error: Bad file descriptor",)"
       R"("code":"PROTOCOL_ERROR","details":{"stage":"tools_list_response",)"
       R"("transport":"stdio"}})"},
      {sse_step_failure, S::Initialize, caused(Cause::Connect, "connection refused"),
       R"({"success":false,"error":"Failed to send initialize: connection refused",)"
       R"("code":"PROTOCOL_ERROR","details":{"stage":"initialize_send","transport":"sse"}})"},
      {sse_step_failure, S::ToolsList, caused(Cause::HttpStatus, "500 Internal Server Error", 500),
       R"({"success":false,"error":"Failed to send tools/list: HTTP 500 Internal Server Error",)"
       R"("code":"PROTOCOL_ERROR","details":{"stage":"tools_list_send","transport":"sse"}})"},
      {sse_step_failure, S::Initialize, caused(Cause::EndOfOutput, ""),
       R"({"success":false,"error":"initialize response: SSE stream closed before response",)"
       R"("code":"PROTOCOL_ERROR","details":{"stage":"initialize_response",)"
       R"("transport":"sse"}})"},
      {sse_step_failure, S::Initialized, caused(Cause::Connect, "refused"), ""},
      {http_step_failure, S::Initialize, caused(Cause::Connect, "connection refused"),
       R"({"success":false,"error":"Connection failed: connection refused",)"
       R"("code":"CONNECTION_FAILED","details":{"transport":"http"}})"},
      {http_step_failure, S::Initialize, caused(Cause::HttpStatus, "403 Forbidden", 403),
       R"({"success":false,"error":"HTTP 403 Forbidden from server","code":"HTTP_ERROR",)"
       R"("details":{"status":403}})"},
      {http_step_failure, S::ToolsList,
       caused(Cause::HttpStatus, "401 Unauthorized", 401, "Basic realm=\"r\""),
       R"({"success":false,"needs_auth":true,"auth_method":"basic",)"
       R"("www_authenticate":"Basic realm=\"r\""})"},
      {http_step_failure, S::Initialize, caused(Cause::Unreadable, "EOF while parsing"),
       R"({"success":false,"error":"Invalid JSON-RPC response: EOF while parsing",)"
       R"("code":"PROTOCOL_ERROR","details":{"transport":"http"}})"},
      {http_step_failure, S::ToolsList, caused(Cause::EndOfOutput, ""),
       R"({"success":false,"error":"No JSON-RPC response found in SSE data",)"
       R"("code":"PROTOCOL_ERROR","details":{"transport":"http"}})"},
      {http_step_failure, S::Initialize, caused(Cause::Read, "reset"),
       R"({"success":false,"error":"Failed to read response: reset","code":"PROTOCOL_ERROR",)"
       R"("details":{"transport":"http"}})"},
      {http_step_failure, S::Initialized, caused(Cause::HttpStatus, "500 x", 500), ""},
  };
  for (const auto& c : cases) {
    auto got = c.classify(c.step, c.error);
    if (c.expected.empty()) {
      EXPECT_FALSE(got) << c.error.message();
    } else {
      ASSERT_TRUE(got) << c.error.message();
      EXPECT_EQ(written(*got), c.expected) << c.error.message();
    }
  }

  const std::vector<std::pair<McpError, std::string>> connects = {
      {caused(Cause::HttpStatus, "401 Unauthorized", 401, "Bearer x"),
       R"({"success":false,"needs_auth":true,"auth_method":"oauth","www_authenticate":"Bearer x"})"},
      {caused(Cause::HttpStatus, "403 Forbidden", 403),
       R"({"success":false,"error":"HTTP 403 Forbidden from server","code":"HTTP_ERROR",)"
       R"("details":{"status":403}})"},
      {caused(Cause::Connect, "refused"),
       R"({"success":false,"error":"Connection failed: refused","code":"CONNECTION_FAILED",)"
       R"("details":{"transport":"sse"}})"},
      {caused(Cause::EndOfOutput, ""),
       R"({"success":false,"error":"SSE stream closed before endpoint event",)"
       R"("code":"PROTOCOL_ERROR","details":{"stage":"endpoint","transport":"sse"}})"},
      {caused(Cause::Endpoint, "SSE endpoint is not on the server's origin"),
       R"({"success":false,"error":"SSE endpoint is not on the server's origin",)"
       R"("code":"PROTOCOL_ERROR","details":{"stage":"endpoint","transport":"sse"}})"},
  };
  for (const auto& [error, expected] : connects) {
    EXPECT_EQ(written(sse_connect_failure(error)), expected) << error.message();
  }
}

TEST(ConnectionTestTransport, HeadersAndTheLogLineHideValues) {
  const api_types::McpStringMap headers = {{"Authorization", "Bearer s3cret"},
                                           {"X-Split", "a\r\nInjected: 1"},
                                           {"Bad Name", "v"},
                                           {"X-Tab", "a\tb"}};
  EXPECT_EQ(build_http_headers(headers),
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer s3cret"},
                                                              {"X-Tab", "a\tb"}}));
  const std::string line = describe_transport_for_log(api_types::McpStdioTransport{
      .command = "npx", .args = {"-y", "p"}, .env = {{"TOKEN", "s3cret"}}});
  EXPECT_EQ(line, R"(stdio command='npx' args=["-y","p"] env={TOKEN=***})");
  const std::string sse_line = describe_transport_for_log(
      api_types::McpSseTransport{.url = "http://h/sse", .headers = headers});
  EXPECT_EQ(sse_line.find("s3cret"), std::string::npos) << sse_line;
  EXPECT_NE(sse_line.find("Authorization=***"), std::string::npos) << sse_line;
}

TEST(ConnectionTestTransport, PlainCommandsResolveOnThePath) {
  EXPECT_EQ(resolve_stdio_command(""), "");
  EXPECT_EQ(resolve_stdio_command("/x/UVX.EXE"), "/x/UVX.EXE");
  EXPECT_EQ(resolve_stdio_command("a\\b"), "a\\b");
  EXPECT_EQ(resolve_stdio_command("no-such-command-anywhere"), "no-such-command-anywhere");
  const std::string sh = resolve_stdio_command("sh");
  EXPECT_TRUE(sh.starts_with("/") && sh.ends_with("/sh")) << sh;
}

}  // namespace
}  // namespace quroui::mcp::connection_test
