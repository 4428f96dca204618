// The per-session team MCP server: two listeners on 127.0.0.1 with ports the
// system chooses, one speaking the length-prefixed JSON-RPC frames of
// mcp_protocol.h (TCP endpoint), one for the HTTP endpoint. Agents of the
// session reach their team tools through it.
//
// Authentication is per slot: the server holds one secret token per slot of
// the session (128 bits from the operating system's random source, as 32
// lowercase hex digits). A connection's first request must be `initialize`
// naming a slot (`slot_id` / `slotId`) and presenting that slot's token
// (`auth_token` / `authToken`); the comparison takes the same time whatever
// the token's content, and any other pair (no slot, an unknown slot,
// another slot's token) is "Authentication failed: invalid auth_token". A
// token is never written into a log line or an answer of the server.
//
// Connection life: unauthenticated, then authenticated by the first
// successful `initialize` (never again: a second one is -32601), then closed
// by the peer, a read or write failure, `stop`, or a frame that is not
// complete `frame_time_limit` after its first byte arrived. An idle
// connection between frames has no time limit. Requests of one connection
// are answered strictly in order; notifications (no `id`) are never answered.
//
// `stop` (and the server's release) closes both listeners and every open
// connection; a stopped server is never restarted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quroui_team/types.h"

namespace quroui::realtime {
class EventBroadcaster;
}  // namespace quroui::realtime

namespace quroui::team {

class TeammateManager;

namespace mcp {

// One `tools/call` as the dispatcher gets it.
struct TeamToolCall {
  std::string team_id;
  std::string caller_slot_id;
  TeammateRole caller_role = TeammateRole::Teammate;
  std::string tool;
  base::Json arguments;  // the empty object when the call gave none
};

// The team tools behind the endpoints: the catalogue and the dispatcher.
class ITeamMcpTools {
 public:
  virtual ~ITeamMcpTools() = default;
  // The `tools` array of `tools/list`: {name, description, inputSchema} each.
  virtual base::Json list_tools() const = 0;
  // The tool's success text, or its failure text (answered with isError).
  virtual base::Task<std::expected<std::string, std::string>> call_tool(TeamToolCall call) = 0;
};

class TeamMcpServer;

// Serves one accepted connection of the HTTP endpoint. It owns `socket_fd`
// (a connected TCP socket, close-on-exec) and checks slot/token pairs with
// `TeamMcpServer::authenticates`.
class ITeamMcpHttpEndpoint {
 public:
  virtual ~ITeamMcpHttpEndpoint() = default;
  virtual base::Task<void> serve(int socket_fd, std::shared_ptr<const TeamMcpServer> server) = 0;
};

struct TeamMcpServerConfig {
  std::string team_id;
  // Slots that get a token at start; more come with issue_slot_token.
  std::vector<std::string> slot_ids;
  // The caller's role is read from here; without one, every caller is a
  // teammate.
  std::shared_ptr<TeammateManager> roster;
  // Receives "team.mcpStatus" tcp_ready / tcp_error; may be null.
  std::shared_ptr<realtime::EventBroadcaster> broadcaster;
  // Without tools: an empty tool list, and every call fails.
  std::shared_ptr<ITeamMcpTools> tools;
  // Without an endpoint, HTTP connections are closed as soon as accepted.
  std::shared_ptr<ITeamMcpHttpEndpoint> http;
  std::chrono::milliseconds frame_time_limit{60'000};
};

class TeamMcpServer : public std::enable_shared_from_this<TeamMcpServer> {
 public:
  struct Impl;

  // Binds both listeners and starts their accept loops on the caller's
  // executor. Failures: "Failed to bind TCP: {}" (after a "tcp_error"
  // event), "Failed to get local addr: {}", "Failed to bind HTTP: {}",
  // "Failed to get HTTP addr: {}" (the TCP listener is closed again).
  static base::Task<std::expected<std::shared_ptr<TeamMcpServer>, std::string>> start(
      TeamMcpServerConfig config);

  explicit TeamMcpServer(std::shared_ptr<Impl> impl);
  // Stops like `stop`, without its log line.
  ~TeamMcpServer();
  TeamMcpServer(const TeamMcpServer&) = delete;
  TeamMcpServer& operator=(const TeamMcpServer&) = delete;

  std::uint16_t tcp_port() const;
  std::uint16_t http_port() const;

  // A fresh token for `slot_id`, replacing any earlier one (whose
  // connections stay authenticated). Fails only when the random source does.
  std::expected<std::string, std::string> issue_slot_token(const std::string& slot_id);
  // The slot can no longer authenticate new connections.
  void revoke_slot_token(std::string_view slot_id);
  std::optional<std::string> slot_token(std::string_view slot_id) const;
  // Whether `token` is the token of `slot_id` (constant time in the token).
  bool authenticates(std::string_view slot_id, std::string_view token) const;

  // Closes both listeners and every open connection; later calls only log.
  void stop();
  std::size_t open_connections() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mcp
}  // namespace quroui::team
