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
