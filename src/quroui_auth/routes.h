// The router of every authentication endpoint: password and QR login, the
// session status, token refresh, logout, the current user, the WebSocket
// token, the password change, the local-mode user API and the web-UI
// administrator endpoints, each group behind its rate limiters.
//
//   AuthRouterState state{jwt, user_repo, cookie_config, qr_store, local_mode};
//   auto auth = auth_routes(state);
//   for (auto& task : auth.cleanup_tasks) co_spawn(io, std::move(task), detached);
//   tree.merge(std::move(auth.router));    // outside the feature routes' auth layer
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/task.h"
#include "quroui_auth/clock.h"
#include "quroui_auth/cookie.h"
#include "quroui_auth/jwt.h"
#include "quroui_auth/qr_token.h"
#include "quroui_auth/rate_limit.h"
#include "quroui_common/error.h"
#include "quroui_db/repository/user_repository.h"

namespace quroui::auth {

// The life the WebSocket-token endpoint reports, in milliseconds.
inline constexpr std::uint64_t kWsTokenExpiresInMs = 2592000000;

// Cheap to copy: each request works on its own copy.
struct AuthRouterState {
  std::shared_ptr<JwtService> jwt_service;
  std::shared_ptr<db::IUserRepository> user_repo;
  std::shared_ptr<const CookieConfig> cookie_config;
  std::shared_ptr<QrTokenStore> qr_store;
  // The local-only endpoints refuse to work unless this is set.
  bool local_mode = false;
};

struct AuthRouteOptions {
  // The clock of the three rate limiters.
  Clock limiter_clock = system_clock();
  // How often each limiter forgets ended windows.
  std::chrono::milliseconds cleanup_period{60000};
  // The reverse proxies whose forwarding headers name the client the
  // limiters count (client_address); none by default.
  std::vector<std::string> trusted_proxies;
};

struct AuthRoutes {
  base::http::Router router;
  // The login, authenticated-action and API limiters, in that order.
  std::vector<std::shared_ptr<RateLimiter>> limiters;
  // One cleanup loop per limiter, not started yet: spawn each, detached, on
  // the application's executor; they run for the life of the process.
  std::vector<base::Task<void>> cleanup_tasks;
};

AuthRoutes auth_routes(AuthRouterState state, AuthRouteOptions options = {});

// The 403 of every local-only endpoint outside local mode.
common::ApiError local_mode_only();

// --- handlers (mounted by auth_routes) ---------------------------------------

base::Task<base::HttpResponse> login_handler(AuthRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> status_handler(AuthRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> refresh_handler(AuthRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> logout_handler(AuthRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> user_handler(AuthRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> ws_token_handler(AuthRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> change_password_handler(AuthRouterState state,
                                                       base::http::Request& req);

base::Task<base::HttpResponse> qr_login_handler(AuthRouterState state, base::http::Request& req);
base::Task<base::HttpResponse> webui_generate_qr_token_handler(AuthRouterState state,
                                                               base::http::Request& req);
base::HttpResponse qr_login_page();

base::Task<base::HttpResponse> webui_change_password_handler(AuthRouterState state,
                                                             base::http::Request& req);
base::Task<base::HttpResponse> webui_change_username_handler(AuthRouterState state,
                                                             base::http::Request& req);
base::Task<base::HttpResponse> webui_reset_password_handler(AuthRouterState state,
                                                            base::http::Request& req);

// The local-mode user API under /api/auth/internal/users.
base::Task<base::HttpResponse> list_internal_users_handler(AuthRouterState state,
                                                           base::http::Request& req);
base::Task<base::HttpResponse> create_internal_user_handler(AuthRouterState state,
                                                            base::http::Request& req);
base::Task<base::HttpResponse> get_system_user_handler(AuthRouterState state,
                                                       base::http::Request& req);
base::Task<base::HttpResponse> set_system_user_credentials_handler(AuthRouterState state,
                                                                   base::http::Request& req);
base::Task<base::HttpResponse> find_user_by_username_handler(AuthRouterState state,
                                                             base::http::Request& req);
base::Task<base::HttpResponse> find_user_by_id_handler(AuthRouterState state,
                                                       base::http::Request& req);
base::Task<base::HttpResponse> update_user_password_hash_handler(AuthRouterState state,
                                                                 base::http::Request& req);
base::Task<base::HttpResponse> update_user_username_handler(AuthRouterState state,
                                                            base::http::Request& req);
base::Task<base::HttpResponse> update_user_jwt_secret_handler(AuthRouterState state,
                                                              base::http::Request& req);
base::Task<base::HttpResponse> update_user_last_login_handler(AuthRouterState state,
                                                              base::http::Request& req);

}  // namespace quroui::auth
