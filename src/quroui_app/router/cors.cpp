#include "quroui_app/router/cors.h"

namespace quroui::app::router {
namespace {

void add_common(base::HttpResponse& r) {
  r.headers.emplace_back("access-control-allow-origin", "*");
  r.headers.emplace_back("vary",
                         "origin, access-control-request-method, access-control-request-headers");
}

}  // namespace

base::Task<base::HttpResponse> local_cors(base::http::Request& req, const base::http::Next& next) {
  if (req.method == "OPTIONS") {
    base::HttpResponse preflight;
    preflight.status = 200;
    add_common(preflight);
    preflight.headers.emplace_back("access-control-allow-methods",
                                   "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    preflight.headers.emplace_back("access-control-allow-headers", "*");
    co_return preflight;
  }
  base::HttpResponse response = co_await next(req);
  add_common(response);
  co_return response;
}

}  // namespace quroui::app::router
