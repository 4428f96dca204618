// The MCP connection test: starts or contacts the server a transport
// describes, runs the opening handshake as a client ("initialize" id 1,
// "notifications/initialized", "tools/list" id 2) over the engine's own
// transports (quro_mcp) and classifies the outcome into one
// McpConnectionTestResult. No failure of the server under test is an error
// here: every problem becomes a result.
//
//   McpConnectionTestService tests(broadcaster);
//   McpConnectionTestResult r = co_await tests.test_connection_with_runtime_scope(
//       "fs", transport, scope_id);
//
// Rules a caller relies on:
//   - the whole handshake is bounded by the service's limit (30 s); the
//     Node runtime's preparation and the start of the process are not;
//   - a stdio child leads its own process group and never outlives the
//     test: the group is killed after every outcome, and when the test's
//     task is destroyed early (the HTTP client left) as well;
//   - the framing is the engine's: answers are matched by id, a message that
//     carries `method` is never an answer, no redirects are followed, and an
//     SSE endpoint on another origin is refused (stage "endpoint") before
//     anything is sent there;
//   - env and header values never reach a log line or a result text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quro_mcp/protocol.h"
#include "quroui_api_types/mcp.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_runtime/node_runtime/types.h"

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

// The program a plain (non-Node) command starts: empty stays empty, a
// command with "/" or "\" is taken as it is, a bare name is looked up on
// the search path (unchanged when not found, so the start reports it).
std::string resolve_stdio_command(std::string_view command);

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

class McpConnectionTestService {
 public:
  template <class T>
  using Result = base::Task<T>;

  // `broadcaster` receives the Node runtime's progress events; null reports
  // nothing. `limit` bounds each handshake (tests may shorten it).
  explicit McpConnectionTestService(std::shared_ptr<realtime::EventBroadcaster> broadcaster,
                                    std::chrono::seconds limit = connection_test::kTestTimeLimit)
      : broadcaster_(std::move(broadcaster)), limit_(limit) {}

  // Logs the test at debug (values masked) and runs the transport's
  // variant. A stdio Node tool reports its runtime's progress under
  // `runtime_scope_id` when one is given.
  Result<McpConnectionTestResult> test_connection_with_runtime_scope(
      std::string name, api_types::McpTransport transport,
      std::optional<std::string> runtime_scope_id) const;

  // "node", "npm" and "npx" run from the managed Node runtime (prepared
  // first, reporting to `reporter`); any other command as
  // resolve_stdio_command finds it. Standard error goes to the null device;
  // output lines that are not JSON-RPC are passed over.
  Result<McpConnectionTestResult> test_stdio_inner(
      std::string command, std::vector<std::string> args, api_types::McpStringMap env,
      runtime::node_runtime::NodeRuntimeProgressReporter reporter) const;
  // The SSE variant: the event stream's GET, the endpoint event resolved
  // against the stream URL as a URL reference, then the handshake POSTed
  // there.
  Result<McpConnectionTestResult> test_sse_inner(std::string url,
                                                 api_types::McpStringMap headers) const;
  // The streamable HTTP variant: each message one POST to `url`.
  Result<McpConnectionTestResult> test_http_inner(std::string url,
                                                  api_types::McpStringMap headers) const;

  // A reporter that broadcasts each step as "runtime.statusChanged" with
  // resource "node" and scope {kind "mcp", id `scope_id`}.
  runtime::node_runtime::NodeRuntimeProgressReporter runtime_reporter(std::string scope_id) const;

  std::chrono::seconds limit() const { return limit_; }

 private:
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  std::chrono::seconds limit_;
};

}  // namespace quroui::mcp
