#include "quroui_app/router/cors.h"

#include <optional>

#include "quroui_app/router/local_guard.h"

namespace quroui::app::router {
namespace {

void add_common(base::HttpResponse& r, std::optional<std::string> granted_origin) {
  if (granted_origin) {
    r.headers.emplace_back("access-control-allow-origin", std::move(*granted_origin));
  }
  r.headers.emplace_back("vary",
                         "origin, access-control-request-method, access-control-request-headers");
}

}  // namespace

base::http::Middleware local_cors(std::vector<std::string> configured_origins) {
  return [configured = std::move(configured_origins)](
             base::http::Request& req,
             const base::http::Next& next) -> base::Task<base::HttpResponse> {
    const bool refused = local_refusal(req, configured).has_value();
    // Copied now: the layers inside may rewrite the request's headers.
    std::optional<std::string> granted_origin;
    if (auto origin = req.headers.get("origin"); origin && !refused)
      granted_origin.emplace(*origin);

    if (req.method == "OPTIONS" && !refused) {
      base::HttpResponse preflight;
      preflight.status = 200;
      add_common(preflight, std::move(granted_origin));
      preflight.headers.emplace_back("access-control-allow-methods",
                                     "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      preflight.headers.emplace_back("access-control-allow-headers", "*");
      co_return preflight;
    }
    base::HttpResponse response = co_await next(req);
    add_common(response, std::move(granted_origin));
    co_return response;
  };
}

}  // namespace quroui::app::router
