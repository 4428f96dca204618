#include "quroui_system/routes.h"

#include "base/logging.h"
#include "quroui_api_types/response.h"
#include "quroui_common/error.h"
#include "quroui_system/runtime_prepare.h"
#include "quroui_system/system_info.h"

namespace quroui::system {
namespace {

using base::HttpResponse;
using base::http::Request;

constexpr std::string_view kRoutesLogTarget = "quroui_system::routes";

// 200 with {"success":true,"data":…}, or the error's answer.
template <class T>
HttpResponse answer(SystemResult<T> result) {
  if (!result) return result.error().to_api_error().into_response();
  return base::json_response(200,
                             base::write_json(api_types::ApiResponse<T>::ok(std::move(*result))));
}

}  // namespace

namespace routes {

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

base::Task<HttpResponse> check_update(SystemRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::UpdateCheckRequest>(req);
  if (!body) co_return body.error().into_response();
  auto result = co_await state.version_service.check_update(std::move(*body));
  // The client sees only the fixed text of its status; the reason stays here.
  if (!result) {
    base::log::warn(kRoutesLogTarget, "release update check failed",
                    {{"error", result.error().to_string()}});
  }
  co_return answer(std::move(result));
}

base::Task<HttpResponse> get_system_info(Request&) {
  co_return base::json_response(
      200, base::write_json(api_types::ApiResponse<api_types::SystemInfoResponse>::ok(
               system::get_system_info())));
}

}  // namespace routes

base::http::Router system_routes(SystemRouterState state) {
  base::http::Router router;
  router.get("/api/system/info", routes::get_system_info);
  router.post("/api/system/check-update", base::http::bind_state(state, routes::check_update));
  router.post("/api/system/ensure-node-runtime",
              base::http::bind_state(state, routes::ensure_node_runtime));
  router.post("/api/system/ensure-managed-acp-tool",
              base::http::bind_state(state, routes::ensure_managed_acp_tool));
  return router;
}

}  // namespace quroui::system
