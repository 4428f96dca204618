#include "quroui_mcp/routes.h"

#include <algorithm>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_api_types/response.h"
#include "quroui_common/error.h"

namespace quroui::mcp {
namespace {

using base::HttpResponse;
using base::http::Request;

constexpr std::string_view kRoutesTarget = "quroui_mcp::routes";

// A 5xx client sees only the fixed public text, so the log keeps the cause.
HttpResponse error_answer(const McpError& error) {
  common::ApiError api = error.to_api_error();
  if (api.status() >= 500) {
    base::log::warn(kRoutesTarget, "MCP request failed", {{"error", error.to_string()}});
  }
  return api.into_response();
}

template <class T>
HttpResponse answer(McpResult<T> result) {
  if (!result) return error_answer(result.error());
  return base::json_response(200,
                             base::write_json(api_types::ApiResponse<T>::ok(std::move(*result))));
}

HttpResponse answer(McpResult<void> result) {
  if (!result) return error_answer(result.error());
  return base::json_response(200, base::write_json(api_types::EmptyResponse{}));
}

base::Task<HttpResponse> list_servers(McpRouterState state, Request&) {
  co_return answer(co_await state.config_service.list_servers());
}

base::Task<HttpResponse> add_server(McpRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::CreateMcpServerRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.config_service.add_server(std::move(*body)));
}

base::Task<HttpResponse> batch_import(McpRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::BatchImportMcpServersRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.config_service.batch_import(std::move(body->servers)));
}

base::Task<HttpResponse> get_server(McpRouterState state, Request& req) {
  co_return answer(co_await state.config_service.get_server(std::string(req.param("id"))));
}

base::Task<HttpResponse> edit_server(McpRouterState state, Request& req) {
  std::string id(req.param("id"));
  auto body = common::read_json_body<api_types::UpdateMcpServerRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.config_service.edit_server(std::move(id), std::move(*body)));
}

base::Task<HttpResponse> delete_server(McpRouterState state, Request& req) {
  co_return answer(co_await state.config_service.delete_server(std::string(req.param("id"))));
}

base::Task<HttpResponse> toggle_server(McpRouterState state, Request& req) {
  co_return answer(co_await state.config_service.toggle_server(std::string(req.param("id"))));
}

// A remote server the user logged in to gets its OAuth token, unless the
// configuration already says how to authorize (an Authorization header).
base::Task<api_types::McpTransport> add_oauth_token(McpOAuthService oauth,
                                                    api_types::McpTransport transport) {
  api_types::McpStringMap* headers = nullptr;
  const std::string* url = nullptr;
  if (auto* sse = std::get_if<api_types::McpSseTransport>(&transport)) {
    headers = &sse->headers;
    url = &sse->url;
  } else if (auto* http = std::get_if<api_types::McpHttpTransport>(&transport)) {
    headers = &http->headers;
    url = &http->url;
  }
  if (headers == nullptr) co_return transport;
  const bool authorized = std::ranges::any_of(*headers, [](const auto& field) {
    return base::utf8_to_lower(field.first) == "authorization";
  });
  if (authorized) co_return transport;
  auto looking = oauth.access_token(*url);
  if (auto token = co_await std::move(looking)) (*headers)["Authorization"] = "Bearer " + *token;
  co_return transport;
}

// A stored server receives the outcome before the answer; a failure to
// store it is the answer instead (the test's result is then not sent).
base::Task<HttpResponse> test_connection(McpRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::TestMcpConnectionRequest>(req);
  if (!body) co_return body.error().into_response();
  std::optional<std::string> scope = body->runtime_scope_id ? body->runtime_scope_id : body->id;
  auto with_token = add_oauth_token(state.oauth_service, std::move(body->transport));
  body->transport = co_await std::move(with_token);
  auto testing = state.connection_test.test_connection_with_runtime_scope(
      std::move(body->name), std::move(body->transport), std::move(scope));
  McpConnectionTestResult result = co_await std::move(testing);
  if (body->id) {
    auto storing = state.config_service.persist_test_result(*body->id, result);
    auto stored = co_await std::move(storing);
    if (!stored) co_return error_answer(stored.error());
  }
  if (result.success || result.needs_auth.value_or(false)) {
    co_return base::json_response(
        200,
        base::write_json(api_types::ApiResponse<McpConnectionTestResult>::ok(std::move(result))));
  }
  const auto answer = connection_test::failure_answer(
      result.code.value_or(api_types::McpConnectionTestErrorCode::ProtocolError));
  std::string error = result.error.value_or("MCP connection test failed");
  api_types::ErrorResponse envelope =
      result.details ? api_types::ErrorResponse::make_with_details(std::move(error), answer.code,
                                                                   std::move(*result.details))
                     : api_types::ErrorResponse::make(error, answer.code);
  co_return base::json_response(answer.status, base::write_json(envelope));
}

base::Task<HttpResponse> get_agent_configs(McpRouterState state, Request&) {
  auto scan = state.sync_service.get_agent_configs();
  auto configs = co_await std::move(scan);
  co_return base::json_response(
      200, base::write_json(api_types::ApiResponse<decltype(configs)>::ok(std::move(configs))));
}

base::Task<HttpResponse> oauth_check_status(McpRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::OAuthCheckStatusRequest>(req);
  if (!body) co_return body.error().into_response();
  auto check = state.oauth_service.check_oauth_status(std::move(body->server_url));
  co_return answer(co_await std::move(check));
}

base::Task<HttpResponse> oauth_login(McpRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::OAuthLoginRequest>(req);
  if (!body) co_return body.error().into_response();
  auto login = state.oauth_service.login(std::move(body->server_url));
  co_return answer(co_await std::move(login));
}

base::Task<HttpResponse> oauth_logout(McpRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::OAuthLogoutRequest>(req);
  if (!body) co_return body.error().into_response();
  auto logout = state.oauth_service.logout(std::move(body->server_url));
  co_return answer(co_await std::move(logout));
}

base::Task<HttpResponse> oauth_authenticated(McpRouterState state, Request&) {
  auto list = state.oauth_service.authenticated_urls();
  co_return answer(co_await std::move(list));
}

}  // namespace

base::http::Router mcp_routes(McpRouterState state) {
  using base::http::bind_state;
  base::http::Router router;
  router.get("/api/mcp/servers", bind_state(state, list_servers));
  router.post("/api/mcp/servers", bind_state(state, add_server));
  router.post("/api/mcp/servers/import", bind_state(state, batch_import));
  router.get("/api/mcp/servers/{id}", bind_state(state, get_server));
  router.put("/api/mcp/servers/{id}", bind_state(state, edit_server));
  router.del("/api/mcp/servers/{id}", bind_state(state, delete_server));
  router.post("/api/mcp/servers/{id}/toggle", bind_state(state, toggle_server));
  // A test's child process is pointless once nobody waits for the answer.
  router.post("/api/mcp/test-connection", bind_state(state, test_connection),
              base::http::RouteOptions{.cancel_on_disconnect = true});
  router.get("/api/mcp/agent-configs", bind_state(state, get_agent_configs));
  router.post("/api/mcp/oauth/check-status", bind_state(state, oauth_check_status));
  // A login waits up to 120 s for the browser; a client that leaves ends
  // it, and its callback listener with it.
  router.post("/api/mcp/oauth/login", bind_state(state, oauth_login),
              base::http::RouteOptions{.body_limit = std::nullopt, .cancel_on_disconnect = true});
  router.post("/api/mcp/oauth/logout", bind_state(state, oauth_logout));
  router.get("/api/mcp/oauth/authenticated", bind_state(state, oauth_authenticated));
  return router;
}

}  // namespace quroui::mcp
