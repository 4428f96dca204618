#include "quroui_app/router/local_guard.h"

#include "quroui_common/error.h"
#include "quroui_common/origin.h"

namespace quroui::app::router {

std::optional<std::string_view> local_refusal(const base::http::Request& req,
                                              std::span<const std::string> configured_origins) {
  if (!common::is_allowed_host(req.headers.get("host"))) {
    return "request Host is not a loopback name";
  }
  if (!common::is_allowed_origin(req.headers.get("origin"), configured_origins)) {
    return "request Origin is not allowed";
  }
  return std::nullopt;
}

base::http::Middleware local_request_guard(std::vector<std::string> configured_origins) {
  return [configured = std::move(configured_origins)](
             base::http::Request& req,
             const base::http::Next& next) -> base::Task<base::HttpResponse> {
    if (auto why = local_refusal(req, configured)) {
      co_return common::ApiError::Forbidden(std::string(*why)).into_response();
    }
    co_return co_await next(req);
  };
}

}  // namespace quroui::app::router
