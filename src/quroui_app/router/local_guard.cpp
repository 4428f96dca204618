#include "quroui_app/router/local_guard.h"

#include <algorithm>

#include "base/logging.h"
#include "quroui_common/error.h"
#include "quroui_common/origin.h"

namespace quroui::app::router {
namespace {

using base::http::iequals;

constexpr std::string_view kGuardTarget = "quroui_app::router::local_guard";

// The answers a page may embed as an image from anywhere: built-in logos
// and files that are served sandboxed (see quroui_common/served_file.h), so
// reading them gives a foreign page nothing it may not see.
constexpr std::string_view kImageRoutes[] = {
    "/api/assets/logos/{*asset_path}",
    "/api/extensions/{extension_name}/assets/{*asset_path}",
    "/api/assistants/{id}/avatar",
};

bool is_image_route(const base::http::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  return std::ranges::find(kImageRoutes, std::string_view(req.route)) != std::end(kImageRoutes);
}

// The answer says only "Forbidden." (a caller that is refused learns
// nothing of the rule); the reason goes to the log, where whoever runs the
// server (behind a proxy whose Host or Origin does not fit) can find it.
base::HttpResponse refuse(const base::http::Request& req, std::string_view why) {
  const auto header = [&](std::string_view name) {
    auto value = req.headers.get(name);
    return value ? std::string(*value) : std::string("(none)");
  };
  base::log::warn(kGuardTarget, "request refused by the browser guard",
                  {{"reason", why},
                   {"method", req.method},
                   {"path", req.path},
                   {"peer", req.peer.address},
                   {"host", header("host")},
                   {"origin", header("origin")},
                   {"sec_fetch_site", header("sec-fetch-site")}});
  return common::ApiError::Forbidden(std::string(why)).into_response();
}

}  // namespace

bool fetch_metadata_allows(const base::http::Request& req) {
  const auto site = req.headers.get("sec-fetch-site");
  if (!site) return true;  // not a browser that tells: the Host and Origin rules decide
  if (req.headers.get("origin")) return true;
  if (iequals(*site, "same-origin")) return true;
  // The user typed the address or opened a bookmark: no page asked for it.
  const auto mode = req.headers.get("sec-fetch-mode");
  if (iequals(*site, "none") && mode && iequals(*mode, "navigate")) return true;
  // A foreign page's <img>, <script> or link, a same-site page on another
  // port, or an extension's fetch (which a browser marks "none" as well).
  return is_image_route(req);
}

std::optional<std::string_view> local_refusal(const base::http::Request& req,
                                              std::span<const std::string> configured_origins) {
  // Start-up binds local mode to loopback only; this holds even where the
  // socket was reached some other way (a port forwarded to it, a listener
  // handed over), since the Host rule below is only a header.
  if (!req.peer.loopback) return "request peer is not a loopback address";
  if (!common::is_allowed_host(req.headers.get("host"))) {
    return "request Host is not a loopback name";
  }
  if (!common::is_allowed_origin(req.headers.get("origin"), configured_origins)) {
    return "request Origin is not allowed";
  }
  if (!fetch_metadata_allows(req)) {
    return "browser request from another site or an extension is not allowed";
  }
  return std::nullopt;
}

base::http::Middleware local_request_guard(std::vector<std::string> configured_origins) {
  return [configured = std::move(configured_origins)](
             base::http::Request& req,
             const base::http::Next& next) -> base::Task<base::HttpResponse> {
    if (auto why = local_refusal(req, configured)) co_return refuse(req, *why);
    co_return co_await next(req);
  };
}

std::optional<std::string_view> remote_refusal(const base::http::Request& req,
                                               std::string_view own_scheme,
                                               std::span<const std::string> configured_origins) {
  if (!common::is_allowed_remote_origin(req.headers.get("origin"), req.headers.get("host"),
                                        own_scheme, configured_origins)) {
    return "request Origin is not this server's own";
  }
  if (!fetch_metadata_allows(req)) {
    return "browser request from another page is not allowed";
  }
  return std::nullopt;
}

base::http::Middleware remote_request_guard(std::string own_scheme,
                                            std::vector<std::string> configured_origins) {
  return [scheme = std::move(own_scheme), configured = std::move(configured_origins)](
             base::http::Request& req,
             const base::http::Next& next) -> base::Task<base::HttpResponse> {
    if (auto why = remote_refusal(req, scheme, configured)) co_return refuse(req, *why);
    co_return co_await next(req);
  };
}

}  // namespace quroui::app::router
