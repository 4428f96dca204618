#include "quroui_ai_agent/routes/remote_agent.h"

#include <string>
#include <utility>

#include "quroui_ai_agent/routes/error_mapping.h"
#include "quroui_api_types/response.h"
#include "quroui_common/error.h"

namespace quroui::ai_agent {
namespace remote_routes {

using base::HttpResponse;
using base::http::Request;

std::string id_of(const Request& req) { return std::string(req.param("id")); }

base::Task<HttpResponse> list(RemoteAgentRouterState state, Request& /*req*/) {
  co_return agent_answer(co_await state.service->list());
}

base::Task<HttpResponse> create(RemoteAgentRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::CreateRemoteAgentRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return agent_answer(co_await state.service->create(std::move(*body)));
}

base::Task<HttpResponse> test_connection(RemoteAgentRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::TestRemoteAgentConnectionRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return agent_answer(co_await state.service->test_connection(std::move(body->url)));
}

base::Task<HttpResponse> get_one(RemoteAgentRouterState state, Request& req) {
  co_return agent_answer(co_await state.service->get(id_of(req)));
}

base::Task<HttpResponse> update(RemoteAgentRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::UpdateRemoteAgentRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return agent_answer(co_await state.service->update(id_of(req), std::move(*body)));
}

base::Task<HttpResponse> delete_one(RemoteAgentRouterState state, Request& req) {
  co_return agent_answer(co_await state.service->remove(id_of(req)));
}

base::Task<HttpResponse> handshake(RemoteAgentRouterState state, Request& req) {
  co_return agent_answer(co_await state.service->handshake(id_of(req)));
}

}  // namespace remote_routes

base::http::Router remote_agent_routes(RemoteAgentRouterState state) {
  using namespace remote_routes;  // NOLINT: the handlers above
  base::http::Router router;
  router.get("/api/remote-agents", base::http::bind_state(state, list));
  router.post("/api/remote-agents", base::http::bind_state(state, create));
  router.post("/api/remote-agents/test-connection", base::http::bind_state(state, test_connection));
  router.get("/api/remote-agents/{id}", base::http::bind_state(state, get_one));
  router.put("/api/remote-agents/{id}", base::http::bind_state(state, update));
  router.del("/api/remote-agents/{id}", base::http::bind_state(state, delete_one));
  router.post("/api/remote-agents/{id}/handshake", base::http::bind_state(state, handshake));
  return router;
}

}  // namespace quroui::ai_agent
