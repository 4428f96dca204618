#include "quroui_ai_agent/routes/agent.h"

#include <utility>

#include "quroui_ai_agent/routes/error_mapping.h"
#include "quroui_api_types/response.h"
#include "quroui_common/error.h"

namespace quroui::ai_agent {
namespace {

using base::HttpResponse;
using base::http::Request;

template <class T>
HttpResponse ok(T data) {
  return agent_answer(std::expected<T, AgentError>(std::move(data)));
}

using AgentHandlerTask = base::Task<HttpResponse>;

// Reads the body as record Body and answers what `call` (Body → a task of
// the service's result) makes of it; an unreadable body is refused before
// `call` runs.
template <class Body, class Call>
AgentHandlerTask agent_answer_body(Request& req, Call call) {
  auto body = common::read_json_body<Body>(req);
  if (!body) co_return body.error().into_response();
  auto calling = call(std::move(*body));
  auto result = co_await std::move(calling);
  co_return agent_answer(std::move(result));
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

AgentHandlerTask set_agent_enabled(AgentRouterState state, Request& req) {
  return agent_answer_body<api_types::SetEnabledRequest>(
      req, [service = state.agent_service, id = std::string(req.param("id"))](auto body) {
        return service->set_agent_enabled(id, body.enabled);
      });
}

AgentHandlerTask create_custom(AgentRouterState state, Request& req) {
  return agent_answer_body<api_types::CustomAgentUpsertRequest>(
      req, [service = state.agent_service](auto body) {
        return service->create_custom_agent(std::move(body));
      });
}

AgentHandlerTask update_custom(AgentRouterState state, Request& req) {
  return agent_answer_body<api_types::CustomAgentUpsertRequest>(
      req, [service = state.agent_service, id = std::string(req.param("id"))](auto body) {
        return service->update_custom_agent(id, std::move(body));
      });
}

// data true, as before; the notice, when something still runs the agent,
// as the envelope's message.
base::Task<HttpResponse> delete_custom(AgentRouterState state, Request& req) {
  auto deleting = state.agent_service->delete_custom_agent(std::string(req.param("id")));
  auto result = co_await std::move(deleting);
  if (!result) co_return agent_error_to_api_error(std::move(result.error())).into_response();
  api_types::ApiResponse<bool> answer{
      .success = true, .data = result->deleted, .message = std::move(result->notice)};
  co_return base::json_response(200, base::write_json(answer));
}

AgentHandlerTask try_connect_custom(AgentRouterState state, Request& req) {
  return agent_answer_body<api_types::TryConnectCustomAgentRequest>(
      req, [service = state.agent_service](auto body) {
        return service->try_connect_custom_agent(std::move(body));
      });
}

AgentHandlerTask provider_health_check(AgentRouterState state, Request& req) {
  return agent_answer_body<api_types::ProviderHealthCheckRequest>(
      req, [service = state.agent_service](auto body) {
        return service->provider_health_check(std::move(body));
      });
}

}  // namespace routes

base::http::Router agent_routes(AgentRouterState state) {
  base::http::Router router;
  router.get("/api/agents", base::http::bind_state(state, routes::list_agents));
  router.post("/api/agents/refresh", base::http::bind_state(state, routes::refresh_agents));
  router.post("/api/agents/health-check", base::http::bind_state(state, routes::health_check));
  router.patch("/api/agents/{id}/enabled",
               base::http::bind_state(state, routes::set_agent_enabled));
  router.post("/api/agents/custom", base::http::bind_state(state, routes::create_custom));
  router.put("/api/agents/custom/{id}", base::http::bind_state(state, routes::update_custom));
  router.del("/api/agents/custom/{id}", base::http::bind_state(state, routes::delete_custom));
  router.post("/api/agents/custom/try-connect",
              base::http::bind_state(state, routes::try_connect_custom));
  router.post("/api/agents/provider-health-check",
              base::http::bind_state(state, routes::provider_health_check));
  return router;
}

}  // namespace quroui::ai_agent
