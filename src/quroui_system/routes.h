// The system HTTP API. The provider catalogue (provider.h):
//   GET    /api/providers        200, data: every provider
//   POST   /api/providers        201, data: the new provider
//   PUT    /api/providers/{id}   200, data: the updated provider
//   DELETE /api/providers/{id}   200, {"success":true}
// Model discovery (model_fetch.h):
//   POST /api/providers/fetch-models   {"platform","base_url","api_key",
//                                       "bedrock_config"?,"try_fix"?}
//   POST /api/providers/{id}/models    {"try_fix"?}
// Both answer 200, data: {"models":[...],"fixed_base_url"?}; an upstream
// failure is 502 "Upstream service unavailable." or 504 "Request timed
// out.".
// The system information, the release check and the two runtime
// preparation routes:
//   GET  /api/system/info
//   POST /api/system/check-update              see routes::check_update
//   POST /api/system/ensure-node-runtime       {"scope": {...}}
//   POST /api/system/ensure-managed-acp-tool   {"scope": {...}, "tool_id": "..."}
// The preparation routes answer only when the preparation has finished: 200
// {"success":true,"data":{"ready":true}}, or the SystemError's answer (400
// "BAD_REQUEST" with the failure's text). A body that is not JSON, too
// large, or does not fit its record gets the body rejection (415, 413,
// 400 "Invalid JSON request body.") before anything runs; a failure is
// the SystemError's answer. The application puts the authentication layer
// in front.
//
// POST /api/providers/detect-protocol {"base_url", "api_key", ...} answers
// 200 with the detection (protocol.h) whatever the endpoint did; only a
// blank URL or key is refused (400).
#pragma once

#include "base/http.h"
#include "base/task.h"
#include "quroui_system/state.h"

namespace quroui::system {

// The router of the system routes, bound to `state`.
base::http::Router system_routes(SystemRouterState state);

namespace routes {

base::Task<base::HttpResponse> list_providers(SystemRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> create_provider(SystemRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> update_provider(SystemRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> delete_provider(SystemRouterState state, base::http::Request& req);
// POST /api/system/check-update {"repo"?: "owner/name", "include_prerelease"?:
// bool}: 200 with the UpdateCheckResult; 502 "Upstream service unavailable."
// when GitHub cannot be read, 500 when the configured version is not a
// semantic version. The reason of a failure is logged at warn.
base::Task<base::HttpResponse> check_update(SystemRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> detect_protocol(SystemRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> fetch_models_anonymous(SystemRouterState state,
                                                      base::http::Request& req);
base::Task<base::HttpResponse> fetch_models(SystemRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> ensure_node_runtime(SystemRouterState state,
                                                   base::http::Request& req);
base::Task<base::HttpResponse> ensure_managed_acp_tool(SystemRouterState state,
                                                       base::http::Request& req);

}  // namespace routes
}  // namespace quroui::system
