// The /api/remote-agents HTTP API, in registration order:
//   GET    /api/remote-agents                  the agents, oldest first, without secrets
//   POST   /api/remote-agents                  create → the new agent (token masked)
//   POST   /api/remote-agents/test-connection  {"url": …} → {"success":true}
//   GET    /api/remote-agents/{id}             one agent
//   PUT    /api/remote-agents/{id}             change some fields → the agent after it
//   DELETE /api/remote-agents/{id}             → {"success":true}
//   POST   /api/remote-agents/{id}/handshake   → {"status":"ok"}, recording the outcome
// Successes answer 200 {"success":true[,"data":…]}. A body that is not
// JSON, too large or unreadable is refused with the body rejection (415,
// 413, 400 "Invalid JSON request body.") before the service is called;
// every other failure is the service's AgentError through
// agent_error_to_api_error. The application puts the authentication layer
// in front; no agent belongs to a user.
#pragma once

#include <memory>

#include "base/http.h"
#include "quroui_ai_agent/services/remote_agent.h"

namespace quroui::ai_agent {

// The state of the /api/remote-agents routes, copied into every request.
struct RemoteAgentRouterState {
  std::shared_ptr<RemoteAgentService> service;
};

// The router of the /api/remote-agents routes, bound to `state`.
base::http::Router remote_agent_routes(RemoteAgentRouterState state);

}  // namespace quroui::ai_agent
