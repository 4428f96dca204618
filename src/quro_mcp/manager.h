// The engine's MCP client for its configured servers: connects every server
// when an engine is built (transport, `initialize`, `tools/list`), keeps one
// live connection per server, and calls tools and reads resources on them.
//
//   auto manager = co_await McpManager::connect_all(config.mcp.servers);
//   for (const auto& [server, tool] : manager->all_tools()) ...
//   auto output = co_await manager->call_tool("fs", "read_file", args);
//
// A manager is complete when `connect_all` returns it: a server that failed
// to start is logged and stays absent for the manager's lifetime, and the
// table is only read afterwards (no lock). Transports live as long as the
// manager.
//
// Request ids: the handshake of each server uses 1 (`initialize`) and 2
// (`tools/list`) on that server's own transport; every later request
// (`tools/call`, `resources/list`, `resources/read`) takes the next value of
// one counter shared by all servers of the manager, starting at 10, so that
// no id is ever used twice in a session and a late answer to an abandoned
// call cannot be taken for the answer to a later one.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quro_config/mcp_server_config.h"
#include "quro_mcp/protocol.h"
#include "quro_mcp/transport.h"

namespace quro::mcp {

// Configured servers by name (the `servers` map of the `mcp` table).
using McpServerConfigs = std::map<std::string, config::McpServerConfig>;

// One connected server.
struct McpServer {
  std::string name;
  // The tools of its `tools/list` answer, in the order the server gave them.
  std::vector<McpToolDef> tools;
  // The live connection. Calls in flight hold a reference of their own.
  std::shared_ptr<McpTransport> transport;
  // The server announced the resources capability in its `initialize` answer.
  bool supports_resources = false;
};

// Opens the connection to one configured server (no MCP traffic yet).
using McpConnector =
    std::function<base::Task<std::expected<std::shared_ptr<McpTransport>, McpError>>(
        std::string name, config::McpServerConfig config)>;

// One tool of one connected server, borrowed from the manager.
struct McpServerTool {
  const std::string& server;
  const McpToolDef& tool;
};

// The text of a tool's answer and whether the server marked the call as
// failed (`isError: true`).
struct McpToolOutput {
  std::string text;
  bool is_error = false;
};

// The time-out error of a start-up that ran past its limit.
McpError startup_timed_out(std::string_view server, std::uint64_t limit_ms);

class McpManager {
 public:
  // Connects every configured server through the real transports (stdio,
  // SSE or streamable HTTP by the entry's `transport`). Never fails: servers
  // that fail are logged and left out.
  static base::Task<std::shared_ptr<McpManager>> connect_all(McpServerConfigs servers);

  // The same over any connector. All start-ups run at the same time, each
  // under its own limit (`startup_timeout_ms`, else 30000 ms; a limit too
  // large to represent means none), so the whole takes about as long as
  // the largest limit. A start-up that runs out is abandoned and whatever it
  // built is released.
  static base::Task<std::shared_ptr<McpManager>> connect_all_with_connector(
      McpServerConfigs servers, McpConnector connector);

  // Opens the transport through `connector` and performs the handshake:
  // `initialize` (id 1), `notifications/initialized`, `tools/list` (id 2).
  // On failure after the transport was opened it is released without
  // `close`.
  static base::Task<std::expected<McpServer, McpError>> connect_server(
      std::string name, config::McpServerConfig config, McpConnector connector);

  // The real connector. HTTP header fields are checked first: a name that is
  // not a valid field name or a value holding a control character (other
  // than tab) fails with a text that names the header, never its value.
  static base::Task<std::expected<std::shared_ptr<McpTransport>, McpError>> open_transport(
      std::string name, config::McpServerConfig config);

  // A manager over servers already connected (tests, and connect_all).
  explicit McpManager(std::map<std::string, McpServer> servers) : servers_(std::move(servers)) {}

  // Names of the connected servers, in the table's order.
  std::vector<std::string> server_names() const;
  // Whether that connected server offers resources; false for a name
  // without entry.
  bool server_supports_resources(std::string_view server) const;
  // Every tool of every connected server: servers in the table's order, each
  // server's tools in their listed order.
  std::vector<McpServerTool> all_tools() const;

  // Calls one tool with "tools/call" {name, arguments}; the answer's content
  // items become text (text as is, "[image: <mime>]", "[resource]"), joined
  // by line feeds.
  base::Task<std::expected<McpToolOutput, McpError>> call_tool(std::string server, std::string tool,
                                                               base::Json arguments) const;
  // "resources/list" on that server.
  base::Task<std::expected<std::vector<McpResource>, McpError>> list_resources(
      std::string server) const;
  // "resources/read" {uri}: the text of the first content that has one.
  base::Task<std::expected<std::string, McpError>> read_resource(std::string server,
                                                                 std::string uri) const;

 private:
  // Sends one request with the next id on that server's transport;
  // ServerNotFound for a name without entry.
  base::Task<std::expected<JsonRpcResponse, McpError>> request_on(
      std::string server, std::string method, std::optional<base::Json> params) const;
  std::uint64_t take_id() const { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  std::map<std::string, McpServer> servers_;
  mutable std::atomic<std::uint64_t> next_id_{10};
};

}  // namespace quro::mcp
