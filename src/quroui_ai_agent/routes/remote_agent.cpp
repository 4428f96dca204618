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

using RemoteHandler = base::Task<HttpResponse> (*)(RemoteAgentRouterState, Request&);

base::http::Handler bind_remote(const RemoteAgentRouterState& state, RemoteHandler handler) {
  return [state, handler](Request& req) { return handler(state, req); };
}

}  // namespace remote_routes

base::http::Router remote_agent_routes(RemoteAgentRouterState state) {
  using namespace remote_routes;  // NOLINT: the handlers above
  base::http::Router router;
  router.get("/api/remote-agents", bind_remote(state, list));
  router.post("/api/remote-agents", bind_remote(state, create));
  router.post("/api/remote-agents/test-connection", bind_remote(state, test_connection));
  router.get("/api/remote-agents/{id}", bind_remote(state, get_one));
  router.put("/api/remote-agents/{id}", bind_remote(state, update));
  router.del("/api/remote-agents/{id}", bind_remote(state, delete_one));
  router.post("/api/remote-agents/{id}/handshake", bind_remote(state, handshake));
  return router;
}

}  // namespace quroui::ai_agent
