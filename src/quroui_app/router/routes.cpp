#include "quroui_app/router/routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/logging.h"
#include "quroui_app/router/cors.h"
#include "quroui_app/router/health.h"
#include "quroui_app/router/local_guard.h"
#include "quroui_app/router/normalize.h"
#include "quroui_app/router/trace.h"
#include "quroui_assets/routes.h"
#include "quroui_auth/csrf.h"
#include "quroui_auth/middleware.h"
#include "quroui_auth/routes.h"
#include "quroui_auth/security.h"
#include "quroui_channel/routes.h"
#include "quroui_conversation/routes.h"
#include "quroui_cron/routes.h"
#include "quroui_extension/routes.h"
#include "quroui_file/routes.h"
#include "quroui_mcp/routes.h"
#include "quroui_office/proxy.h"
#include "quroui_realtime/router.h"
#include "quroui_shell/routes.h"
#include "quroui_skill/routes.h"
#include "quroui_system/bedrock_probe/routes.h"
#include "quroui_system/routes.h"
#include "quroui_team/guide/guide_server.h"

namespace quroui::app::router {
namespace {

constexpr std::string_view kRoutesTarget = "quroui_app::router::routes";

// The layers around every route, innermost first: the browser guard of
// the mode (inside the security headers, so that its refusals carry them
// too), the security headers, the error normaliser, the access log and, in
// local mode and outermost so that allowed preflights never reach the
// routes, CORS (a refused request, preflight included, passes through to
// the guard's 403).
void add_outer_layers(base::http::Router& main, bool local,
                      const std::vector<std::string>& configured_origins,
                      const auth::CookieConfig* cookie_config) {
  if (local) {
    main.layer(local_request_guard(configured_origins));
  } else {
    const std::string_view scheme = cookie_config ? cookie_config->browser_scheme() : "http";
    main.layer(remote_request_guard(std::string(scheme), configured_origins));
  }
  main.layer(auth::security_headers_middleware());
  main.layer(normalize_boundary_error_response);
  main.layer(with_access_log);
  if (local) main.layer(local_cors(configured_origins));
}

}  // namespace

base::http::Router create_early_router(bool local, const std::vector<std::string>& allowed_origins,
                                       std::shared_ptr<const auth::CookieConfig> cookie_config,
                                       std::shared_ptr<const StartupHealth> startup) {
  base::http::Router main;
  main.get("/health", startup_health_check(startup));
  main.layer(failed_start_layer(std::move(startup)));
  const auth::CookieConfig* cookies = cookie_config.get();
  if (!local) main.layer(auth::csrf_middleware(cookie_config));
  add_outer_layers(main, local, allowed_origins, cookies);
  return main;
}

RouteTree create_router_with_all_state(const AppServices& services, ModuleStates states,
                                       realtime::WsHandlerState ws_state) {
  const auto start = std::chrono::steady_clock::now();
  base::log::info(kRoutesTarget, "startup: route tree build with states started");

  const auth::AuthState auth_state{services.jwt_service, services.user_repo, services.local};
  const auth::AuthRouterState auth_router_state{services.jwt_service, services.user_repo,
                                                services.cookie_config, services.qr_token_store,
                                                services.local};

  // The protected groups: every route behind the authentication layer.
  base::http::Router system_group = system::system_routes(std::move(states.system));
  system_group.get("/api/system/guide-mcp", guide_mcp_status(services.guide_mcp_config));
  system_group.route_layer(auth::auth_middleware(auth_state));
  base::http::Router connection_tests =
      system::connection_test_routes(std::move(states.connection_test));
  connection_tests.route_layer(auth::auth_middleware(auth_state));
  base::http::Router conversations = conversation::conversation_routes(states.conversation);
  conversations.route_layer(auth::auth_middleware(auth_state));
  base::http::Router conversation_ops =
      conversation::conversation_ops_routes(std::move(states.conversation));
  conversation_ops.route_layer(auth::auth_middleware(auth_state));
  base::http::Router agents = ai_agent::agent_routes(std::move(states.agent));
  agents.route_layer(auth::auth_middleware(auth_state));
  base::http::Router remote_agents = ai_agent::remote_agent_routes(std::move(states.remote_agent));
  remote_agents.route_layer(auth::auth_middleware(auth_state));

  base::http::Router files = file::file_routes(std::move(states.file));
  files.route_layer(auth::auth_middleware(auth_state));
  base::http::Router mcp_servers = mcp::mcp_routes(std::move(states.mcp));
  mcp_servers.route_layer(auth::auth_middleware(auth_state));
  base::http::Router extensions = extension::extension_routes(std::move(states.extension));
  extensions.route_layer(auth::auth_middleware(auth_state));
  base::http::Router hub = extension::hub_routes(std::move(states.hub));
  hub.route_layer(auth::auth_middleware(auth_state));
  base::http::Router skills = skill::skill_routes(std::move(states.skill));
  skills.route_layer(auth::auth_middleware(auth_state));
  base::http::Router cron_jobs = cron::cron_routes(std::move(states.cron));
  cron_jobs.route_layer(auth::auth_middleware(auth_state));
  base::http::Router assistants = assistant::assistant_routes(std::move(states.assistant));
  assistants.route_layer(auth::auth_middleware(auth_state));
  base::http::Router weixin_login = channel::weixin_login_route(states.channel);
  weixin_login.route_layer(auth::auth_middleware(auth_state));
  base::http::Router channels = channel::channel_routes(std::move(states.channel));
  channels.route_layer(auth::auth_middleware(auth_state));
  base::http::Router shell_routes = shell::shell_routes(std::move(states.shell));
  shell_routes.route_layer(auth::auth_middleware(auth_state));
  base::http::Router team_routes;
  if (states.team.service) {
    team_routes = team::team_routes(std::move(states.team));
    team_routes.route_layer(auth::auth_middleware(auth_state));
  }
  base::http::Router office_routes = office::office_routes(std::move(states.office));
  office_routes.route_layer(auth::auth_middleware(auth_state));
  // The preview pages: a frame of the UI loads them, sending the session
  // cookie, which the proxy never forwards. Local mode has no login; the
  // loopback guard of the whole tree stands in.
  base::http::Router office_proxy = office::office_proxy_routes(
      std::make_shared<const office::ProxyService>(services.office_watch_manager));
  if (!services.local) office_proxy.route_layer(auth::auth_middleware(auth_state));

  // The browser origins configured for /ws are those of the local guard and
  // CORS as well: one list for the one rule.
  const std::vector<std::string> configured_origins = ws_state.origin_policy.allowed_origins;

  // Public groups outside the CSRF check.
  base::http::Router assets = assets::asset_routes();
  base::http::Router ws =
      realtime::ws_routes(std::make_shared<const realtime::WsHandlerState>(std::move(ws_state)));
  base::log::info(kRoutesTarget, "startup: route groups built",
                  {{"elapsed_ms", base::log::elapsed_ms(start)}});

  base::http::Router main;
  main.get("/health", health_check);
  auto auth = auth::auth_routes(auth_router_state, {.trusted_proxies = services.trusted_proxies});
  main.merge(std::move(auth.router));
  main.merge(std::move(conversations));
  main.merge(std::move(conversation_ops));
  main.merge(std::move(remote_agents));
  main.merge(std::move(agents));
  main.merge(std::move(system_group));
  main.merge(std::move(connection_tests));
  main.merge(std::move(files));
  main.merge(std::move(mcp_servers));
  main.merge(std::move(extensions));
  main.merge(std::move(hub));
  main.merge(std::move(skills));
  main.merge(std::move(cron_jobs));
  main.merge(std::move(assistants));
  main.merge(std::move(channels));
  main.merge(std::move(weixin_login));
  main.merge(std::move(shell_routes));
  main.merge(std::move(office_routes));
  main.merge(std::move(team_routes));
  main.merge(std::move(office_proxy));
  if (!services.local) main.layer(auth::csrf_middleware(services.cookie_config));

  main.merge(std::move(ws));
  main.merge(std::move(assets));

  // Local mode has no login, so the browser's own checks stand in: the Host
  // must be a loopback name (against DNS rebinding) and a foreign web page
  // may not talk to any route, /health and /ws included: reading is enough
  // to leak. Remote mode refuses the pages of other origins that a browser
  // sends the session cookie for.
  add_outer_layers(main, services.local, configured_origins, services.cookie_config.get());
  base::log::info(kRoutesTarget, "startup: route tree build with states completed",
                  {{"elapsed_ms", base::log::elapsed_ms(start)}});
  return RouteTree{std::move(main), std::move(auth.cleanup_tasks)};
}

RouteTree create_router_with_states(const AppServices& services, ModuleStates states) {
  return create_router_with_all_state(services, std::move(states), build_ws_state(services));
}

base::Task<std::expected<base::http::Router, RouterBuildError>> create_router(
    const AppServices& services) {
  const auto start = std::chrono::steady_clock::now();
  base::log::info(kRoutesTarget, "startup: router assembly started");
  auto executor = co_await boost::asio::this_coro::executor;

  // Subscribed before anything else is built, so no event published from
  // here on is missed by the clients.
  auto bridge = realtime::run_event_bridge(services.event_bus->subscribe(), services.ws_manager);
  boost::asio::co_spawn(executor, std::move(bridge), boost::asio::detached);

  auto states = co_await build_module_states(services);
  if (!states) co_return std::unexpected(std::move(states.error()));
  base::log::info(kRoutesTarget, "startup: module states built",
                  {{"elapsed_ms", base::log::elapsed_ms(start)}});
  // The guide server has answered "service_unavailable" since it started;
  // from here on its create-team and team tools reach the team service.
  if (services.guide_mcp && states->team.service) {
    services.guide_mcp->set_service(states->team.service);
    base::log::info(kRoutesTarget, "startup: guide MCP service injected");
  }

  base::log::info(kRoutesTarget, "startup: route tree build started",
                  {{"elapsed_ms", base::log::elapsed_ms(start)}});
  auto tree = create_router_with_states(services, std::move(*states));
  for (auto& task : tree.background_tasks) {
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  }
  base::log::info(kRoutesTarget, "startup: router assembly completed",
                  {{"elapsed_ms", base::log::elapsed_ms(start)}});
  co_return std::move(tree.router);
}

}  // namespace quroui::app::router
