// The /api/agents HTTP API:
//   GET    /api/agents                     the ACP entries of the agent catalogue
//   POST   /api/agents/refresh             the same, after probing availability again
//   POST   /api/agents/health-check        {"backend": "..."} → {available, latency?, error?}
//   PATCH  /api/agents/{id}/enabled        {"enabled": bool} → the agent after the switch
//   POST   /api/agents/custom              CustomAgentUpsertRequest → the new agent
//   PUT    /api/agents/custom/{id}         CustomAgentUpsertRequest → the edited agent
//   DELETE /api/agents/custom/{id}         → true
//   POST   /api/agents/custom/try-connect  TryConnectCustomAgentRequest
//                                          → {"step": "success" | "fail_cli" | "fail_acp", error?}
//   POST   /api/agents/provider-health-check
//                                          ProviderHealthCheckRequest → healthy or unhealthy
// Each answers 200 {"success":true,"data":…}. A body that is not JSON, too
// large, or not the route's record is refused with the body rejection
// (415, 413, 400 "Invalid JSON request body.") before the service is
// called; the service's failures are answered through
// agent_error_to_api_error. Every finding of the health check and the
// connection test about the command itself, and every outcome of the
// provider probe (a timeout included), is a success. Another method on
// these paths answers 405. The application puts the authentication layer in
// front.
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
base::Task<base::HttpResponse> set_agent_enabled(AgentRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> create_custom(AgentRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> update_custom(AgentRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> delete_custom(AgentRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> try_connect_custom(AgentRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> provider_health_check(AgentRouterState state,
                                                     base::http::Request& req);

}  // namespace routes
}  // namespace quroui::ai_agent
