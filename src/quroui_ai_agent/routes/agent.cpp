#include "quroui_ai_agent/routes/agent.h"

#include <utility>

#include "quroui_api_types/response.h"
#include "quroui_common/error.h"

namespace quroui::ai_agent {
namespace {

using base::HttpResponse;
using base::http::Request;

template <class T>
HttpResponse ok(T data) {
  return base::json_response(200, base::write_json(api_types::ApiResponse<T>::ok(std::move(data))));
}

using StateHandler = base::Task<HttpResponse> (*)(AgentRouterState, Request&);

// A route handler that calls `handler` with its own copy of the state.
base::http::Handler bind(const AgentRouterState& state, StateHandler handler) {
  return [state, handler](Request& req) { return handler(state, req); };
}

}  // namespace

namespace routes {

base::Task<HttpResponse> list_agents(AgentRouterState state, Request& /*req*/) {
  auto listed = co_await state.agent_service->list_agents();
  co_return ok(std::move(listed));
}

base::Task<HttpResponse> refresh_agents(AgentRouterState state, Request& /*req*/) {
  auto listed = co_await state.agent_service->refresh_agents();
  co_return ok(std::move(listed));
}

base::Task<HttpResponse> health_check(AgentRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::AcpHealthCheckRequest>(req);
  if (!body) co_return body.error().into_response();
  auto checked = co_await state.agent_service->acp_health_check(std::move(body->backend));
  co_return ok(std::move(checked));
}

}  // namespace routes

base::http::Router agent_routes(AgentRouterState state) {
  base::http::Router router;
  router.get("/api/agents", bind(state, routes::list_agents));
  router.post("/api/agents/refresh", bind(state, routes::refresh_agents));
  router.post("/api/agents/health-check", bind(state, routes::health_check));
  return router;
}

}  // namespace quroui::ai_agent
