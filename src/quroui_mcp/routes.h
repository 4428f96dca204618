// The MCP catalogue's HTTP API (the service's operations, service.h):
//   GET    /api/mcp/servers              data: every live entry, oldest first
//   POST   /api/mcp/servers              CreateMcpServerRequest; data: the entry
//   POST   /api/mcp/servers/import       BatchImportMcpServersRequest; data: the entries
//   GET    /api/mcp/servers/{id}         data: the entry
//   PUT    /api/mcp/servers/{id}         UpdateMcpServerRequest; data: the entry
//   DELETE /api/mcp/servers/{id}         {"success":true} alone
//   POST   /api/mcp/servers/{id}/toggle  data: the entry
//   POST   /api/mcp/test-connection      TestMcpConnectionRequest; data: the
//          McpConnectionTestResult when it succeeded or asks for a login
//          (200); otherwise its error, "MCP_"+code and details with 422
//          (start), 504 (time limit) or 502. With "id" the outcome is stored
//          first, and a failure to store it is the answer. The test is
//          cancelled, its child killed, when the client leaves.
//   GET    /api/mcp/agent-configs        data: the servers of every installed
//                                        agent tool (sync_service.h); always 200
//   POST   /api/mcp/oauth/check-status   {server_url}; data: {authenticated}
//   POST   /api/mcp/oauth/login          {server_url}; data: {success[, error]}
//                                        (oauth.h); cancelled when the client leaves
//   POST   /api/mcp/oauth/logout         {server_url}; {"success":true} alone
//   GET    /api/mcp/oauth/authenticated  data: the server URLs holding tokens
// Success is 200 {"success":true,"data":…}, never with "message". A body
// that is not JSON, too large, or does not fit its record gets the body
// rejection (415, 413, 400 "Invalid JSON request body.") before the service
// runs; an operation's failure is its McpError's answer (404, 409, 400 with
// the carried text; 500 "Internal server error." for every storage and
// stored-row failure). The `{id}` segment is handed over as it is. The
// application puts the authentication layer in front.
#pragma once

#include "base/http.h"
#include "quroui_mcp/state.h"

namespace quroui::mcp {

base::http::Router mcp_routes(McpRouterState state);

}  // namespace quroui::mcp
