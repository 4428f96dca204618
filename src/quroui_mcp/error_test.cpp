#include "quroui_mcp/error.h"

#include <gtest/gtest.h>

#include <string>

namespace quroui::mcp {
namespace {

// Each kind: its display text, and what the client and the log get of it.
// Only the texts the operations raise themselves reach the client; a
// repository's own not-found and duplicate answers are a 500 like any
// other storage failure.
TEST(McpError, DisplayTextAndHttpAnswerOfEveryKind) {
  struct Case {
    McpError error;
    std::string display;
    unsigned status;
    std::string code;
    std::string public_text;
    std::string logged;
  };
  const Case cases[] = {
      {McpError::NotFound("mcp_1"), "MCP server not found: mcp_1", 404, "NOT_FOUND", "mcp_1",
       "mcp_1"},
      {McpError::NameConflict("Builtin MCP server name 'b' is reserved"),
       "MCP server name conflict: Builtin MCP server name 'b' is reserved", 409, "CONFLICT",
       "Builtin MCP server name 'b' is reserved", "Builtin MCP server name 'b' is reserved"},
      {McpError::InvalidEdit("keep 'fs'"), "Invalid MCP server edit: keep 'fs'", 400, "BAD_REQUEST",
       "keep 'fs'", "keep 'fs'"},
      {McpError::InvalidTransport("stdio: missing command"),
       "Invalid transport configuration: stdio: missing command", 400, "BAD_REQUEST",
       "stdio: missing command", "stdio: missing command"},
      {McpError::AgentNotInstalled("claude"), "Agent CLI not installed: claude", 400, "BAD_REQUEST",
       "claude", "claude"},
      {McpError::AgentOperationFailed("exit 3"), "Agent operation failed: exit 3", 500,
       "INTERNAL_ERROR", "Internal server error.", "exit 3"},
      {McpError::ConnectionTestFailed("refused"), "Connection test failed: refused", 502,
       "BAD_GATEWAY", "Upstream service unavailable.", "refused"},
      {McpError::OAuth("no token"), "OAuth error: no token", 500, "INTERNAL_ERROR",
       "Internal server error.", "OAuth error: no token"},
      {McpError::Json("EOF while parsing"), "JSON error: EOF while parsing", 500, "INTERNAL_ERROR",
       "Internal server error.", "JSON error: EOF while parsing"},
      {McpError::Database(db::DbError::Conflict("MCP server name 'fs' already exists")),
       "Duplicate record: MCP server name 'fs' already exists", 500, "INTERNAL_ERROR",
       "Internal server error.", "Duplicate record: MCP server name 'fs' already exists"},
      {McpError::Database(db::DbError::NotFound("MCP server 'x' not found")),
       "Record not found: MCP server 'x' not found", 500, "INTERNAL_ERROR",
       "Internal server error.", "Record not found: MCP server 'x' not found"},
      {McpError::Database(db::DbError::Query(db::SqlError::pool_timed_out())),
       "Database query failed: pool timed out while waiting for an open connection", 500,
       "INTERNAL_ERROR", "Internal server error.",
       "Database query failed: pool timed out while waiting for an open connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    const common::ApiError api = c.error.to_api_error();
    EXPECT_EQ(api.status(), c.status);
    EXPECT_EQ(api.code(), c.code);
    EXPECT_EQ(api.public_message(), c.public_text);
    EXPECT_EQ(api.message(), c.logged);
    const base::HttpResponse response = api.into_response();
    EXPECT_EQ(response.body,
              R"({"success":false,"error":")" + c.public_text + R"(","code":")" + c.code + R"("})");
  }
}

TEST(McpError, DatabaseKeepsTheRepositoryErrorUnchanged) {
  const McpError e =
      McpError::Database(db::DbError::Conflict("MCP server name 'fs' already exists"));
  ASSERT_NE(e.db_error(), nullptr);
  EXPECT_EQ(e.db_error()->kind(), db::DbError::Kind::Conflict);
  EXPECT_EQ(e.db_error()->payload_text(), "MCP server name 'fs' already exists");
  EXPECT_EQ(McpError::NotFound("x").db_error(), nullptr);
}

}  // namespace
}  // namespace quroui::mcp
