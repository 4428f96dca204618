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
//     carries `method` is never an answer, redirects are followed as the
//     transports follow them (never to another origin with configured
//     header fields), and an SSE endpoint on another origin is refused
//     (stage "endpoint") before anything is sent there;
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

#include "base/task.h"
#include "quroui_api_types/mcp.h"
#include "quroui_mcp/connection_test_results.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_runtime/node_runtime/types.h"

namespace quroui::mcp {

namespace connection_test {

// The program a plain (non-Node) command starts: empty stays empty, a
// command with "/" or "\" is taken as it is, a bare name is looked up on
// the search path (unchanged when not found, so the start reports it).
std::string resolve_stdio_command(std::string_view command);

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
