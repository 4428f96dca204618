#include "quroui_system/routes.h"

#include "base/logging.h"
#include "quroui_api_types/provider_models.h"
#include "quroui_api_types/response.h"
#include "quroui_common/error.h"
#include "quroui_system/model_fetch.h"
#include "quroui_system/protocol.h"
#include "quroui_system/provider.h"
#include "quroui_system/runtime_prepare.h"
#include "quroui_system/system_info.h"

namespace quroui::system {
namespace {

using base::HttpResponse;
using base::http::Request;

constexpr std::string_view kRoutesTarget = "quroui_system::routes";

// The answer of a failed operation. The client of a 5xx sees only the fixed
// public text, so the log keeps what went wrong.
HttpResponse error_answer(const SystemError& error) {
  common::ApiError api = error.to_api_error();
  if (api.status() >= 500) {
    base::log::warn(kRoutesTarget, "system request failed", {{"error", error.to_string()}});
  }
  return api.into_response();
}

// `status` (200 unless told) with {"success":true,"data":…}, or the
// error's answer.
template <class T>
HttpResponse answer(SystemResult<T> result, unsigned status = 200) {
  if (!result) return error_answer(result.error());
  return base::json_response(status,
                             base::write_json(api_types::ApiResponse<T>::ok(std::move(*result))));
}

// 200 with {"success":true} alone, or the error's answer.
HttpResponse answer(SystemResult<void> result) {
  if (!result) return error_answer(result.error());
  return base::json_response(200, base::write_json(api_types::EmptyResponse{}));
}

}  // namespace

namespace routes {

base::Task<HttpResponse> get_settings(SystemRouterState state, Request&) {
  co_return answer(co_await state.settings_service->get_settings());
}

base::Task<HttpResponse> update_settings(SystemRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::UpdateSettingsRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.settings_service->update_settings(std::move(*body)));
}

base::Task<HttpResponse> get_client_preferences(SystemRouterState state, Request& req) {
  auto query = base::http::query<api_types::ClientPrefQuery>(req);
  if (!query) co_return std::move(query.error());
  co_return answer(
      co_await state.client_pref_service->preferences_for_client(std::move(query->keys)));
}

base::Task<HttpResponse> update_client_preferences(SystemRouterState state, Request& req) {
  auto body = common::read_json_body<Preferences>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.client_pref_service->update_preferences(std::move(*body)));
}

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

base::Task<HttpResponse> detect_protocol(SystemRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::DetectProtocolRequest>(req);
  if (!body) co_return body.error().into_response();
  const ProtocolDetectionService service(state.shared_client);
  co_return answer(co_await service.detect_protocol(std::move(*body)));
}

base::Task<HttpResponse> fetch_models_anonymous(SystemRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::FetchModelsAnonymousRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.model_fetch_service->fetch_models_anonymous(std::move(*body)));
}

base::Task<HttpResponse> fetch_models(SystemRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::FetchModelsRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.model_fetch_service->fetch_models(std::string(req.param("id")),
                                                                    body->try_fix));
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

base::Task<HttpResponse> check_update(SystemRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::UpdateCheckRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.version_service.check_update(std::move(*body)));
}

base::Task<HttpResponse> get_system_info(Request&) {
  co_return base::json_response(
      200, base::write_json(api_types::ApiResponse<api_types::SystemInfoResponse>::ok(
               system::get_system_info())));
}

}  // namespace routes

base::http::Router system_routes(SystemRouterState state) {
  base::http::Router router;
  router.get("/api/settings", base::http::bind_state(state, routes::get_settings));
  router.patch("/api/settings", base::http::bind_state(state, routes::update_settings));
  router.get("/api/settings/client", base::http::bind_state(state, routes::get_client_preferences));
  router.put("/api/settings/client",
             base::http::bind_state(state, routes::update_client_preferences));
  router.get("/api/providers", base::http::bind_state(state, routes::list_providers));
  router.post("/api/providers", base::http::bind_state(state, routes::create_provider));
  router.post("/api/providers/detect-protocol",
              base::http::bind_state(state, routes::detect_protocol));
  router.post("/api/providers/fetch-models",
              base::http::bind_state(state, routes::fetch_models_anonymous));
  router.del("/api/providers/{id}", base::http::bind_state(state, routes::delete_provider));
  router.put("/api/providers/{id}", base::http::bind_state(state, routes::update_provider));
  router.post("/api/providers/{id}/models", base::http::bind_state(state, routes::fetch_models));
  router.get("/api/system/info", routes::get_system_info);
  router.post("/api/system/check-update", base::http::bind_state(state, routes::check_update));
  router.post("/api/system/ensure-node-runtime",
              base::http::bind_state(state, routes::ensure_node_runtime));
  router.post("/api/system/ensure-managed-acp-tool",
              base::http::bind_state(state, routes::ensure_managed_acp_tool));
  return router;
}

}  // namespace quroui::system
