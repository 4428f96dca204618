#include "quroui_auth/security.h"

#include <string>
#include <vector>

namespace quroui::auth {

namespace {

void set_header(base::HttpResponse& res, std::string_view name, std::string_view value) {
  std::erase_if(res.headers, [&](const auto& h) { return base::http::iequals(h.first, name); });
  res.headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace

bool allows_same_origin_embedding(std::string_view path) {
  return path.starts_with("/api/ppt-proxy/") || path.starts_with("/api/office-watch-proxy/");
}

bool allows_embedding(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos || segments.size() == 4) break;
    path.remove_prefix(slash + 1);
  }
  return segments.size() >= 4 && segments[0] == "api" && segments[1] == "extensions" &&
         segments[3] == "assets";
}

base::http::Middleware security_headers_middleware() {
  return
      [](base::http::Request& req, const base::http::Next& next) -> base::Task<base::HttpResponse> {
        const std::string path = req.path.empty() ? "/" : req.path;
        auto res = co_await next(req);
        if (allows_same_origin_embedding(path)) {
          set_header(res, "x-frame-options", "SAMEORIGIN");
          res.headers.emplace_back("content-security-policy", "frame-ancestors 'self'");
        } else if (!allows_embedding(path)) {
          set_header(res, "x-frame-options", "DENY");
        }
        set_header(res, "x-content-type-options", "nosniff");
        set_header(res, "x-xss-protection", "1; mode=block");
        set_header(res, "referrer-policy", "strict-origin-when-cross-origin");
        co_return res;
      };
}

}  // namespace quroui::auth
