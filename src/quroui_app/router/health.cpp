#include "quroui_app/router/health.h"

#ifndef QUROUI_BUILD_TIME
#define QUROUI_BUILD_TIME "0"
#endif

namespace quroui::app::router {

const HealthResponse& health_response() {
  static const HealthResponse response{"ok", "0.1.31", QUROUI_BUILD_TIME, std::nullopt};
  return response;
}

base::Task<base::HttpResponse> health_check(base::http::Request&) {
  static const std::string body = base::write_json(health_response());
  co_return base::json_response(200, body);
}

void StartupHealth::fail(std::string_view stage) {
  std::lock_guard lock(mu_);
  if (!stage_) stage_ = std::string(stage);
}

std::optional<std::string> StartupHealth::failed_stage() const {
  std::lock_guard lock(mu_);
  return stage_;
}

base::http::Handler startup_health_check(std::shared_ptr<const StartupHealth> startup) {
  return
      [startup = std::move(startup)](base::http::Request& req) -> base::Task<base::HttpResponse> {
        std::optional<std::string> stage = startup->failed_stage();
        if (!stage) co_return co_await health_check(req);
        HealthResponse failed = health_response();
        failed.status = "failed";
        failed.stage = std::move(stage);
        co_return base::json_response(503, base::write_json(failed));
      };
}

}  // namespace quroui::app::router

namespace quroui::app::router {

GuideMcpStatusResponse guide_mcp_status_of(const std::optional<api_types::GuideMcpConfig>& config) {
  if (!config) return {};
  return GuideMcpStatusResponse{true, config->port, config->binary_path};
}

base::http::Handler guide_mcp_status(std::optional<api_types::GuideMcpConfig> config) {
  auto body = std::make_shared<const std::string>(base::write_json(guide_mcp_status_of(config)));
  return [body](base::http::Request&) -> base::Task<base::HttpResponse> {
    co_return base::json_response(200, *body);
  };
}

}  // namespace quroui::app::router

namespace quroui::app::router {

base::http::Middleware failed_start_layer(std::shared_ptr<const StartupHealth> startup) {
  return [startup = std::move(startup)](
             base::http::Request& req,
             const base::http::Next& next) -> base::Task<base::HttpResponse> {
    std::optional<std::string> stage = startup->failed_stage();
    if (!stage || req.path == "/health") co_return co_await next(req);
    const base::Json body{
        {"success", false},
        {"error", "The server could not start (it failed at " + *stage +
                      ") and is exiting; the line it writes on standard error says why."},
        {"code", "SERVICE_UNAVAILABLE"}};
    co_return base::json_response(503, body.dump());
  };
}

}  // namespace quroui::app::router
