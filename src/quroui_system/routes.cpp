#include "quroui_system/routes.h"

#include "quroui_api_types/response.h"
#include "quroui_common/error.h"
#include "quroui_system/provider.h"
#include "quroui_system/runtime_prepare.h"
#include "quroui_system/system_info.h"

namespace quroui::system {
namespace {

using base::HttpResponse;
using base::http::Request;

// `status` (200 unless told) with {"success":true,"data":…}, or the
// error's answer.
template <class T>
HttpResponse answer(SystemResult<T> result, unsigned status = 200) {
  if (!result) return result.error().to_api_error().into_response();
  return base::json_response(status,
                             base::write_json(api_types::ApiResponse<T>::ok(std::move(*result))));
}

// 200 with {"success":true} alone, or the error's answer.
HttpResponse answer(SystemResult<void> result) {
  if (!result) return result.error().to_api_error().into_response();
  return base::json_response(200, base::write_json(api_types::EmptyResponse{}));
}

}  // namespace

namespace routes {

base::Task<HttpResponse> list_providers(SystemRouterState state, Request&) {
  co_return answer(co_await state.provider_service->list());
}

base::Task<HttpResponse> create_provider(SystemRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::CreateProviderRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.provider_service->create(std::move(*body)), 201);
}

base::Task<HttpResponse> update_provider(SystemRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::UpdateProviderRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(
      co_await state.provider_service->update(std::string(req.param("id")), std::move(*body)));
}

base::Task<HttpResponse> delete_provider(SystemRouterState state, Request& req) {
  co_return answer(co_await state.provider_service->remove(std::string(req.param("id"))));
}

base::Task<HttpResponse> ensure_node_runtime(SystemRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::EnsureNodeRuntimeRequest>(req);
  if (!body) co_return body.error().into_response();
  const RuntimePrepareService service(std::move(state.event_broadcaster));
  co_return answer(co_await service.ensure_node_runtime(std::move(body->scope)));
}

base::Task<HttpResponse> ensure_managed_acp_tool(SystemRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::EnsureManagedAcpToolRequest>(req);
  if (!body) co_return body.error().into_response();
  const RuntimePrepareService service(std::move(state.event_broadcaster));
  co_return answer(
      co_await service.ensure_managed_acp_tool(std::move(body->scope), std::move(body->tool_id)));
}

base::Task<HttpResponse> get_system_info(Request&) {
  co_return base::json_response(
      200, base::write_json(api_types::ApiResponse<api_types::SystemInfoResponse>::ok(
               system::get_system_info())));
}

}  // namespace routes

base::http::Router system_routes(SystemRouterState state) {
  base::http::Router router;
  router.get("/api/providers", base::http::bind_state(state, routes::list_providers));
  router.post("/api/providers", base::http::bind_state(state, routes::create_provider));
  router.del("/api/providers/{id}", base::http::bind_state(state, routes::delete_provider));
  router.put("/api/providers/{id}", base::http::bind_state(state, routes::update_provider));
  router.post("/api/system/ensure-node-runtime",
              base::http::bind_state(state, routes::ensure_node_runtime));
  router.post("/api/system/ensure-managed-acp-tool",
              base::http::bind_state(state, routes::ensure_managed_acp_tool));
  router.get("/api/system/info", routes::get_system_info);
  return router;
}

}  // namespace quroui::system
