// The MCP server that the stdio helper commands (`mcp-team-stdio`,
// `mcp-guide-stdio`) run on the process's standard input and output: one
// JSON-RPC 2.0 message per line, tools only.
//
// Session rules:
// - The first request must be `initialize`; the answer carries the client's
//   protocol version when it is one this server speaks, else the newest,
//   and the capabilities {"tools": {}}. Any known request or the
//   `notifications/initialized` notification before it, or input ending
//   before it, ends serving with MCP_STDIO_SERVE_FAILED.
// - Then `ping`, `tools/list` (the whole catalogue sorted by name) and
//   `tools/call`. A call names a tool of the catalogue ("tool not found"
//   otherwise) and its arguments must read as the tool's record
//   (-32602 "failed to deserialize parameters: {}"); only then does the
//   handler run, and whatever it answers is a tool result, never a
//   protocol error. Every request runs as a task of its own, so calls
//   overlap.
// - Input ending after `initialize` is the normal end (success); an
//   exception escaping the session ends it with
//   MCP_SESSION_ENDED_WITH_ERROR.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_rpc.h"
#include "base/task.h"
#include "quroui_api_types/team_tools.h"
#include "quroui_app/commands/error.h"

namespace pellixcore::commands {

// Runs one tool whose arguments have been read: gets the tool's name and
// the arguments object to forward, answers an MCP tool result.
using McpToolHandler =
    std::function<base::Task<base::Json>(std::string tool, base::Json arguments)>;

// The MCP protocol versions this server speaks, oldest first.
inline constexpr std::string_view kMcpStdioProtocolVersions[] = {"2024-11-05", "2025-03-26",
                                                                 "2025-06-18"};

// Serves until the session ends (see above), on fds 0 and 1.
base::Task<std::expected<void, CliBoundaryError>> serve_mcp_stdio(
    std::string_view subcommand, const std::vector<quroui::api_types::StdioTool>& tools,
    McpToolHandler handler);
// The same over given streams.
base::Task<std::expected<void, CliBoundaryError>> serve_mcp_stdio(
    std::string_view subcommand, const std::vector<quroui::api_types::StdioTool>& tools,
    McpToolHandler handler, std::unique_ptr<base::ByteReader> input,
    std::unique_ptr<base::ByteWriter> output);

// Tool results: one text item; a failure also carries structuredContent
// {"code", "message"[, "upstreamCode"][, "domainCode"]}.
base::Json mcp_tool_success(std::string text);
base::Json mcp_tool_error(std::string_view code, std::string message,
                          std::optional<base::Json> upstream_code = std::nullopt,
                          std::optional<base::Json> domain_code = std::nullopt);

// value[k0][k1]... when every step is an object member and the last value
// is a JSON string or number; otherwise nothing.
std::optional<base::Json> extract_nested_code(const base::Json& value,
                                              std::initializer_list<std::string_view> path);

// The first of `paths` that extract_nested_code finds.
std::optional<base::Json> first_nested_code(
    const base::Json& value, std::initializer_list<std::initializer_list<std::string_view>> paths);

// The process's standard input and output as byte streams (dup'ed, so the
// original descriptors stay open).
std::unique_ptr<base::ByteReader> stdin_byte_reader();
std::unique_ptr<base::ByteWriter> stdout_byte_writer();

}  // namespace pellixcore::commands

namespace pellixcore::commands {

// A variable the helper cannot run without: its value (empty counts as
// set), or MCP_ENV_MISSING naming it when unset or not UTF-8.
std::expected<std::string, CliBoundaryError> required_helper_env(std::string_view subcommand,
                                                                 std::string_view name);
// An optional one: empty when unset or not UTF-8.
std::string optional_helper_env(std::string_view name);

// Writes the error's line and a line feed to standard error, whole, even
// when several calls report at once.
void report_helper_error(const CliBoundaryError& error);

}  // namespace pellixcore::commands
