// The one router the server serves for its whole life: the feature groups,
// the routes the application serves itself (/health, /api/system/guide-mcp,
// /ws), and the middleware stack around them.
//
// Outermost first, a request meets: CORS (local mode; it answers allowed
// preflights and grants only the origins the guard lets in), the access log,
// the error normaliser, the security headers, the local-mode Host/Origin
// guard (every route, /health and /ws included), the CSRF check (remote
// mode; /health, the authentication routes and the protected groups), the
// authentication layer (protected groups only), the handler. The
// request-body limit (10 MiB unless a route sets its own) is applied by the
// server while it reads the body.
#pragma once

#include <expected>

#include "base/http.h"
#include "base/task.h"
#include "quroui_app/router/health.h"
#include "quroui_app/router/state.h"
#include "quroui_app/services.h"

namespace quroui::app::router {

// The router of the start-up's first answers, served from the bind on
// until the full tree is built: /health alone, through the same outer
// layers as in the full tree (CSRF in remote mode, the local-mode guard and
// CORS for `allowed_origins`, security headers, error normaliser, access
// log). Every other request waits for the full tree (see
// base::http::HttpServer::start_early). /health answers 503 once `startup`
// has failed.
base::http::Router create_early_router(bool local, const std::vector<std::string>& allowed_origins,
                                       std::shared_ptr<const auth::CookieConfig> cookie_config,
                                       std::shared_ptr<const StartupHealth> startup);

// Starts the event bridge (bus → /ws clients), builds the module states and
// the route tree, and starts the background tasks the routes need (the
// authentication rate limiters' clean-up). Runs on the serve command's
// executor; the tasks it starts are detached.
base::Task<std::expected<base::http::Router, RouterBuildError>> create_router(
    const AppServices& services);

// The route tree from built states. The returned tasks must be spawned
// (detached) for the life of the server.
struct RouteTree {
  base::http::Router router;
  std::vector<base::Task<void>> background_tasks;
};
RouteTree create_router_with_states(const AppServices& services, ModuleStates states);
RouteTree create_router_with_all_state(const AppServices& services, ModuleStates states,
                                       realtime::WsHandlerState ws_state);

}  // namespace quroui::app::router
