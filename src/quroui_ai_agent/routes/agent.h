// The /api/agents HTTP API:
//   GET  /api/agents               the ACP entries of the agent catalogue
//   POST /api/agents/refresh       the same, after probing availability again
//   POST /api/agents/health-check  {"backend": "..."} → {available, latency?, error?}
// Each answers 200 {"success":true,"data":…}. The health check refuses a
// body that is not JSON, too large, or lacks `backend` (or has it twice)
// with the body rejection (415, 413, 400 "Invalid JSON request body.");
// every finding about the backend itself is a success with `available`
// false. Another method on these paths answers 405. The application puts
// the authentication layer in front.
#pragma once

#include <memory>

#include "base/http.h"
#include "base/task.h"
#include "quroui_ai_agent/registry/agent_registry.h"
#include "quroui_ai_agent/services/agent.h"

namespace quroui::ai_agent {

// The state of the /api/agents routes, copied into every request.
struct AgentRouterState {
  std::shared_ptr<AgentService> agent_service;
  std::shared_ptr<AgentRegistry> registry;
};

// The router of the /api/agents routes, bound to `state`.
base::http::Router agent_routes(AgentRouterState state);

namespace routes {

base::Task<base::HttpResponse> list_agents(AgentRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> refresh_agents(AgentRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> health_check(AgentRouterState state, base::http::Request& req);

}  // namespace routes
}  // namespace quroui::ai_agent
