// The HTTP endpoint of a session's team MCP server: one JSON-RPC message per
// HTTP/1.1 request, one request per connection, no state between requests.
//
// A request is its head (up to the first empty line) and a body of the
// head's `Content-Length` bytes (none without the header); head and body
// may arrive in any segments. Both together may not exceed
// kMaxHttpMcpRequest bytes and must be complete within the server's frame
// time limit; a longer request is answered 400, a late one is closed
// without an answer.
//
// Every request proves its slot: `x-slot-id` names the slot and
// `Authorization: Bearer <token>` must be that slot's token
// (TeamMcpServer::authenticates, constant time), else 401 with an empty
// body. The lead-only tools then rest on the proven slot's role.
//
// Answers: "initialize" and "tools/list" and "tools/call" 200 with a JSON-RPC
// response (keys sorted, id echoed as given, null when absent),
// "notifications/initialized" 204, another method 200 with the JSON-RPC
// error -32601, a body that is not JSON 400.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quroui_team/mcp/http_request_reader.h"
#include "quroui_team/mcp_server.h"

namespace quroui::team::mcp {

class TeamMcpHttpEndpoint final : public ITeamMcpHttpEndpoint {
 public:
  TeamMcpHttpEndpoint(std::string team_id, std::shared_ptr<TeammateManager> roster,
                      std::shared_ptr<ITeamMcpTools> tools,
                      std::chrono::milliseconds time_limit = std::chrono::milliseconds(60'000));

  base::Task<void> serve(int socket_fd, std::shared_ptr<const TeamMcpServer> server) override;

  // The whole answer (status line, headers, body) to one complete request;
  // the token check is `server`'s.
  base::Task<std::string> answer(const HttpMcpRequestReader& request,
                                 std::shared_ptr<const TeamMcpServer> server);

 private:
  std::string team_id_;
  std::shared_ptr<TeammateManager> roster_;
  std::shared_ptr<ITeamMcpTools> tools_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace quroui::team::mcp
