#include "quroui_auth/routes.h"

#include <fmt/format.h>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_api_types/response.h"
#include "quroui_auth/extract.h"
#include "quroui_auth/middleware.h"
#include "quroui_auth/password.h"
#include "quroui_auth/records.h"
#include "quroui_auth/routes_support.h"
#include "quroui_auth/validation.h"

namespace quroui::auth {

namespace {

constexpr std::string_view kRoutesTarget = "quroui_auth::routes";
using base::http::Request;
using common::ApiError;

}  // namespace

ApiError local_mode_only() {
  return ApiError::Forbidden("This endpoint is only available in local mode");
}

namespace detail {

ApiError database_error(const db::DbError& error) {
  return ApiError::Internal(fmt::format("Database error: {}", error.message()));
}

base::Task<base::HttpResponse> complete_login(const AuthRouterState& state, std::string user_id,
                                              std::string username) {
  auto token = state.jwt_service->sign(user_id, username);
  if (!token) {
    co_return ApiError::Internal(fmt::format("Token signing error: {}", token.error().message()))
        .into_response();
  }
  std::string id_copy = user_id;
  auto recorded = co_await state.user_repo->update_last_login(std::move(id_copy));
  if (!recorded) {
    base::log::warn(
        kRoutesTarget,
        fmt::format("Failed to update last login for {}: {}", user_id, recorded.error().message()),
        {{"user_id", user_id}});
  }
  auto res = not_stored(
      json_ok(LoginResponse::make(PublicUser{std::move(user_id), std::move(username)}, *token)));
  res.headers.emplace_back("set-cookie", state.cookie_config->build_session_cookie(*token));
  co_return res;
}

}  // namespace detail

// --- session endpoints ---------------------------------------------------------

base::Task<base::HttpResponse> login_handler(AuthRouterState state, Request& req) {
  auto body = common::read_json_body<LoginRequest>(req);
  if (!body) co_return body.error().into_response();
  if (body->username.size() > kUsernameMaxLength) {
    co_return ApiError::BadRequest("Username must not exceed 32 characters").into_response();
  }
  if (body->password.size() > kPasswordMaxLength) {
    co_return ApiError::BadRequest("Password must not exceed 128 characters").into_response();
  }
  std::string username = body->username;
  auto found = co_await state.user_repo->find_by_username(std::move(username));
  if (!found) co_return detail::database_error(found.error()).into_response();

  const bool usable = *found && !base::trim_unicode((*found)->password_hash).empty();
  if (!usable) {
    // The same bcrypt work as for a real account, so that the answer's
    // timing does not tell which names exist. The result is thrown away:
    // an empty stored hash never logs anyone in.
    std::string dummy = co_await base::run_blocking_for([] { return dummy_hash(); });
    std::string password = std::move(body->password);
    (void)co_await verify_password_timed(std::move(password), std::move(dummy));
    co_return ApiError::Unauthorized("Invalid username or password").into_response();
  }
  const auto& user = **found;
  std::string password = std::move(body->password);
  std::string stored = user.password_hash;
  auto matches = co_await verify_password_timed(std::move(password), std::move(stored));
  if (!matches) co_return matches.error().to_api_error().into_response();
  if (!*matches) co_return ApiError::Unauthorized("Invalid username or password").into_response();
  std::string user_id = user.id;
  std::string user_name = user.username;
  co_return co_await detail::complete_login(state, std::move(user_id), std::move(user_name));
}

base::Task<base::HttpResponse> status_handler(AuthRouterState state, Request& req) {
  auto has_users = co_await state.user_repo->has_users();
  if (!has_users) co_return detail::database_error(has_users.error()).into_response();
  auto count = co_await state.user_repo->count_users();
  if (!count) co_return detail::database_error(count.error()).into_response();
  const auto tokens = extract_tokens_from_headers(req.headers);
  const bool authenticated = state.jwt_service->verify_any(tokens).has_value();
  co_return detail::json_ok(AuthStatusResponse{
      true, !*has_users, static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0)),
      authenticated});
}

base::Task<base::HttpResponse> refresh_handler(AuthRouterState state, Request& req) {
  auto body = common::read_json_body<RefreshTokenRequest>(req);
  if (!body) co_return body.error().into_response();
  auto claims = state.jwt_service->verify(body->token);
  if (!claims) co_return ApiError::Unauthorized("Invalid or expired token").into_response();
  auto token = state.jwt_service->sign(claims->user_id, claims->username);
  if (!token) {
    co_return ApiError::Internal(fmt::format("Token signing error: {}", token.error().message()))
        .into_response();
  }
  co_return detail::not_stored(detail::json_ok(RefreshResponse{true, std::move(*token)}));
}

base::Task<base::HttpResponse> logout_handler(AuthRouterState state, Request& req) {
  // The token that authenticated the request: the first that verifies, as
  // the middleware took it. A cookie another page set in front of ours is
  // left alone.
  const auto tokens = extract_tokens_from_headers(req.headers);
  if (auto accepted = state.jwt_service->verify_any(tokens)) {
    state.jwt_service->blacklist_token(accepted->token);
  } else if (!tokens.empty()) {
    state.jwt_service->blacklist_token(tokens.front());
  }
  auto res = detail::json_ok(api_types::api_message("Logged out successfully"));
  res.headers.emplace_back("set-cookie", state.cookie_config->clear_session_cookie());
  co_return res;
}

base::Task<base::HttpResponse> user_handler(AuthRouterState, Request& req) {
  const auto* user = req.extension<CurrentUser>();
  if (user == nullptr) co_return ApiError::Unauthorized("Authentication required").into_response();
  co_return detail::json_ok(UserInfoResponse{true, PublicUser{user->user_id, user->username}});
}

base::Task<base::HttpResponse> ws_token_handler(AuthRouterState state, Request& req) {
  const auto tokens = extract_tokens_from_headers(req.headers);
  if (tokens.empty()) co_return ApiError::Unauthorized("No token found").into_response();
  // The session the middleware admitted, not a cookie set in front of it.
  auto accepted = state.jwt_service->verify_any(tokens);
  std::string token = accepted ? std::move(accepted->token) : tokens.front();
  const auto* user = req.extension<CurrentUser>();
  if (user == nullptr) co_return ApiError::Unauthorized("Authentication required").into_response();
  std::string id = user->user_id;
  auto found = co_await state.user_repo->find_by_id(std::move(id));
  if (!found) co_return detail::database_error(found.error()).into_response();
  if (!*found) co_return ApiError::Unauthorized("User not found").into_response();
  co_return detail::not_stored(
      detail::json_ok(WsTokenResponse{true, std::move(token), kWsTokenExpiresInMs}));
}

base::Task<base::HttpResponse> change_password_handler(AuthRouterState state, Request& req) {
  auto body = common::read_json_body<ChangePasswordRequest>(req);
  if (!body) co_return body.error().into_response();
  if (auto rule = validate_password(body->new_password); !rule) {
    co_return rule.error().to_api_error().into_response();
  }
  const auto* caller = req.extension<CurrentUser>();
  if (caller == nullptr)
    co_return ApiError::Unauthorized("Authentication required").into_response();
  std::string caller_id = caller->user_id;
  auto found = co_await state.user_repo->find_by_id(std::move(caller_id));
  if (!found) co_return detail::database_error(found.error()).into_response();
  if (!*found) co_return ApiError::NotFound("User not found").into_response();
  const auto user = std::move(**found);

  std::string current = std::move(body->current_password);
  std::string stored = user.password_hash;
  auto matches = co_await verify_password_timed(std::move(current), std::move(stored));
  if (!matches) co_return matches.error().to_api_error().into_response();
  if (!*matches) co_return ApiError::Unauthorized("Current password is incorrect").into_response();

  std::optional<std::expected<std::string, AuthError>> hashed;
  auto hash_job = [password = std::move(body->new_password)] { return hash_password(password); };
  try {
    hashed = co_await base::run_blocking_for(std::move(hash_job));
  } catch (const std::exception& e) {
    co_return ApiError::Internal(fmt::format("Task join error: {}", e.what())).into_response();
  }
  if (!*hashed) co_return hashed->error().to_api_error().into_response();
  std::string id = user.id;
  auto updated = co_await state.user_repo->update_password(std::move(id), std::move(**hashed));
  if (!updated) co_return detail::database_error(updated.error()).into_response();

  // Every session issued before now ends, for every account, by a time
  // kept in the database and read again at each start. The signing secret
  // stays as it is: the key that seals the stored provider keys, channel
  // credentials and OAuth tokens is derived from it at start, so a new
  // secret would leave all of them unreadable after the next start.
  const std::int64_t valid_after = state.jwt_service->end_sessions();
  auto ended = co_await state.user_repo->end_sessions_before(valid_after);
  if (!ended) co_return detail::database_error(ended.error()).into_response();
  co_return detail::json_ok(api_types::api_message("Password changed successfully"));
}

// --- the route table -------------------------------------------------------------

AuthRoutes auth_routes(AuthRouterState state, AuthRouteOptions options) {
  AuthRoutes out;
  auto auth_limiter = RateLimiter::auth(options.limiter_clock);
  auto api_limiter = RateLimiter::api(options.limiter_clock);
  auto action_limiter = RateLimiter::authenticated_action(options.limiter_clock);
  out.limiters = {auth_limiter, action_limiter, api_limiter};
  for (const auto& limiter : {auth_limiter, api_limiter, action_limiter}) {
    out.cleanup_tasks.push_back(rate_limit_cleanup_task(limiter, options.cleanup_period));
  }
  const std::vector<std::string>& proxies = options.trusted_proxies;

  base::http::Router credential;
  credential.post("/login", base::http::bind_state(state, login_handler));
  credential.post("/api/auth/qr-login", base::http::bind_state(state, qr_login_handler));
  credential.route_layer(auth_rate_limit_middleware(auth_limiter, proxies));

  base::http::Router open;
  open.get("/api/auth/status", base::http::bind_state(state, status_handler));
  open.get("/api/auth/internal/users", base::http::bind_state(state, list_internal_users_handler));
  open.post("/api/auth/internal/users",
            base::http::bind_state(state, create_internal_user_handler));
  open.get("/api/auth/internal/users/system",
           base::http::bind_state(state, get_system_user_handler));
  open.post("/api/auth/internal/users/system/credentials",
            base::http::bind_state(state, set_system_user_credentials_handler));
  open.get("/api/auth/internal/users/by-username/{username}",
           base::http::bind_state(state, find_user_by_username_handler));
  open.get("/api/auth/internal/users/{id}", base::http::bind_state(state, find_user_by_id_handler));
  open.post("/api/auth/internal/users/{id}/password",
            base::http::bind_state(state, update_user_password_hash_handler));
  open.post("/api/auth/internal/users/{id}/username",
            base::http::bind_state(state, update_user_username_handler));
  open.post("/api/auth/internal/users/{id}/jwt-secret",
            base::http::bind_state(state, update_user_jwt_secret_handler));
  open.post("/api/auth/internal/users/{id}/last-login",
            base::http::bind_state(state, update_user_last_login_handler));
  open.post("/api/webui/change-password",
            base::http::bind_state(state, webui_change_password_handler));
  open.post("/api/webui/change-username",
            base::http::bind_state(state, webui_change_username_handler));
  open.post("/api/webui/reset-password",
            base::http::bind_state(state, webui_reset_password_handler));
  open.post("/api/webui/generate-qr-token",
            base::http::bind_state(state, webui_generate_qr_token_handler));
  open.route_layer(api_rate_limit_middleware(api_limiter, proxies));

  // Layers are added innermost first: each new one sits outside the others.
  base::http::Router signed_in;
  signed_in.post("/logout", base::http::bind_state(state, logout_handler));
  signed_in.get("/api/auth/user", base::http::bind_state(state, user_handler));
  signed_in.post("/api/auth/change-password",
                 base::http::bind_state(state, change_password_handler));
  signed_in.get("/api/ws-token", base::http::bind_state(state, ws_token_handler));
  signed_in.route_layer(authenticated_action_rate_limit_middleware(action_limiter, proxies));
  signed_in.route_layer(auth_middleware(AuthState{state.jwt_service, state.user_repo, false}));
  signed_in.route_layer(api_rate_limit_middleware(api_limiter, proxies));

  base::http::Router refresh;
  refresh.post("/api/auth/refresh", base::http::bind_state(state, refresh_handler));
  refresh.route_layer(authenticated_action_rate_limit_middleware(action_limiter, proxies));
  refresh.route_layer(api_rate_limit_middleware(api_limiter, proxies));

  base::http::Router page;
  page.get("/qr-login",
           [](Request&) -> base::Task<base::HttpResponse> { co_return qr_login_page(); });

  out.router.merge(std::move(credential));
  out.router.merge(std::move(open));
  out.router.merge(std::move(signed_in));
  out.router.merge(std::move(refresh));
  out.router.merge(std::move(page));
  return out;
}

}  // namespace quroui::auth
