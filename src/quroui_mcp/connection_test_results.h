// The connection test's pure half: the handshake's messages, the result
// builders, and the classification of a transport's error into the result
// the route answers with. No I/O here, so the fuzz targets and the tables
// of the unit tests reach every rule without a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "quro_mcp/protocol.h"
#include "quroui_api_types/mcp.h"

namespace quroui::mcp {

using api_types::McpConnectionTestResult;

namespace connection_test {

// The time limit of one test.
inline constexpr std::chrono::seconds kTestTimeLimit{30};

// The handshake's messages, the test's own identity (not the engine's).
quro::mcp::JsonRpcRequest build_initialize_request(std::uint64_t id);
quro::mcp::JsonRpcRequest build_initialized_notification();
quro::mcp::JsonRpcRequest build_tools_list_request(std::uint64_t id);

// Why a stdio server could not be started, as the result classifies it.
struct StartFailure {
  enum class Kind { NotFound, PermissionDenied, Other };
  Kind kind = Kind::Other;
  std::string text;

  friend bool operator==(const StartFailure&, const StartFailure&) = default;
};

// An errno of a failed start: ENOENT not found, EPERM/EACCES permission
// denied, anything else other; `text` is the system's description.
StartFailure start_failure_from_errno(int os_error);

// A failed Node runtime preparation: its text, in lower case, containing
// "not found", "unsupported", "unavailable" or "system node" is not found,
// anything else other. The text is kept unchanged.
StartFailure runtime_resolution_error(std::string text);

// The runtime a missing command belongs to, from its last path part (ASCII
// lower-cased, a final .exe/.cmd/.bat dropped): "uv", "bun", "node",
// "deno", "python" or "generic".
std::string missing_command_runtime(std::string_view command);

// COMMAND_NOT_FOUND (with the runtime's install hint), _PERMISSION_DENIED
// or _START_FAILED for `command` as configured.
McpConnectionTestResult spawn_error_result(std::string_view command, const StartFailure& failure);

// success with the tools of `result` read as a tools/list result; an absent
// or unreadable result (no "tools" array, a tool without "name") gives no
// tools and still succeeds.
McpConnectionTestResult success_result(const std::optional<base::Json>& result);

// The authentication-required result of a 401 answer. `www_authenticate`
// is kept only when made of visible ASCII and tabs; "oauth" when it names
// bearer or oauth (any case), else "basic"; no method without a header.
McpConnectionTestResult auth_result(const std::optional<std::string>& www_authenticate);

// TIMEOUT "Connection test timed out after {n}s".
McpConnectionTestResult timeout_result(std::chrono::seconds limit);

// RPC_ERROR "{method} error: {message} (code {code})".
McpConnectionTestResult rpc_error_result(std::string_view method, std::int64_t code,
                                         std::string_view message);

// A failure with `code`, `error` and `details`.
McpConnectionTestResult failure_result(api_types::McpConnectionTestErrorCode code,
                                       std::string error, base::Json details);

// The handshake's three steps, for classifying a transport's error.
enum class HandshakeStep { Initialize, Initialized, ToolsList };

// The result of a transport error at `step`, by the transport's kind and
// the error's cause; none for an error the test does not report (a failed
// notification on SSE or HTTP: a server that went away shows in the next
// step). A JSON-RPC error answer is the RPC_ERROR result on every transport.
std::optional<McpConnectionTestResult> stdio_step_failure(HandshakeStep step,
                                                          const quro::mcp::McpError& error);
std::optional<McpConnectionTestResult> sse_step_failure(HandshakeStep step,
                                                        const quro::mcp::McpError& error);
std::optional<McpConnectionTestResult> http_step_failure(HandshakeStep step,
                                                         const quro::mcp::McpError& error);
// The result of a failed SSE connect (the GET and the wait for the
// endpoint event).
McpConnectionTestResult sse_connect_failure(const quro::mcp::McpError& error);

// The transport as the debug line shows it: kind, command and args or URL,
// and the names of env entries and headers with their values masked.
std::string describe_transport_for_log(const api_types::McpTransport& transport);

// The transport's header map as sent: an entry whose name is not an HTTP
// token or whose value holds a control character (a line break) is dropped
// without a word, so no configured text can add a header of its own.
std::vector<std::pair<std::string, std::string>> build_http_headers(
    const api_types::McpStringMap& headers);

// The HTTP status and envelope code the route answers for a failed test.
struct FailureAnswer {
  int status = 502;
  std::string_view code;
};
FailureAnswer failure_answer(api_types::McpConnectionTestErrorCode code);

}  // namespace connection_test

}  // namespace quroui::mcp
