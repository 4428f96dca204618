#include "quroui_app/router/health.h"

#ifndef QUROUI_BUILD_TIME
#define QUROUI_BUILD_TIME "0"
#endif

namespace quroui::app::router {

const HealthResponse& health_response() {
  static const HealthResponse response{"ok", "0.1.31", QUROUI_BUILD_TIME};
  return response;
}

base::Task<base::HttpResponse> health_check(base::http::Request&) {
  static const std::string body = base::write_json(health_response());
  co_return base::json_response(200, body);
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
