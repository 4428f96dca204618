// The reverse proxy in front of the watch processes: the browser loads a
// preview under its proxy base ("/api/office-watch-proxy/{port}" for word and
// excel sessions, "/api/ppt-proxy/{port}" for ppt ones) and only ports of a
// live session of the route's kinds are forwarded to, as GET to
// http://127.0.0.1:{port}{rest} (the query string is not passed on).
//
// Hop-by-hop fields and the user's credentials (Authorization, Cookie)
// never cross in either direction; the Host sent is "127.0.0.1:{port}".
// Local redirect targets are rewritten into the base, HTML pages get a
// script after their <head ...> tag that keeps the page's own navigation
// inside the base (and lose their Content-Length), and every answer may be
// framed by the backend's own origin only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/http_client.h"
#include "base/task.h"
#include "quroui_common/error.h"
#include "quroui_office/watch_manager.h"

namespace quroui::office {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

class ProxyError {
 public:
  enum class Kind {
    PortNotActive,  // 403 "port {} is not an active preview port"
    Timeout,        // 504 "proxy request timed out"
    Connection,     // 502 "connection to preview server failed: {}"
    Request,        // 502 "proxy request failed: {}"
  };
  ProxyError(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind() const { return kind_; }
  std::string to_string() const;
  common::ApiError to_api_error() const;

 private:
  Kind kind_;
  std::string payload_;
};

struct ProxyReply {
  int status = 0;
  HeaderPairs headers;
  std::string body;
};

// ASCII lower case.
std::string proxy_ascii_lower(std::string_view s);
// A header value of tab and space to tilde only.
bool proxy_visible_value(std::string_view value);
// The ten lowercase names never passed on.
bool is_hop_by_hop(std::string_view lowercase_name);
// "http://127.0.0.1:{port}{rest}", a "/" put in front of a rest without one.
std::string build_target_url(std::uint16_t port, std::string_view rest);
// A redirect target as the browser must see it.
std::string rewrite_location(std::string_view target, std::uint16_t port, std::string_view base);
// A visible-ASCII "content-type" holding "text/html" (exact case).
bool is_html_content_type(const HeaderPairs& headers);
// The body as UTF-8 (invalid bytes replaced) with the guard script after
// the first "<head...>" tag, or in front of everything without one.
std::string inject_navigation_guard(std::string_view body, std::string_view base);

class ProxyService {
 public:
  explicit ProxyService(std::shared_ptr<const QuistemorWatchManager> watch_manager);

  // The port check of the route's kinds, then the forwarding.
  base::Task<std::expected<ProxyReply, ProxyError>> forward(std::uint16_t port, std::string rest,
                                                            HeaderPairs incoming,
                                                            bool ppt_route) const;

 private:
  base::Task<std::expected<ProxyReply, ProxyError>> forward_inner(std::uint16_t port,
                                                                  std::string rest,
                                                                  HeaderPairs incoming,
                                                                  std::string base) const;

  std::shared_ptr<const QuistemorWatchManager> watch_manager_;
  std::shared_ptr<const base::http::Client> client_;
};

// GET /api/ppt-proxy/{port}[/{*path}] and /api/office-watch-proxy/{port}[/{*path}].
// Mounted without the login requirement in local mode (the loopback guard
// stands in) and behind the authentication layer in remote mode.
base::http::Router office_proxy_routes(std::shared_ptr<const ProxyService> proxy);

}  // namespace quroui::office
