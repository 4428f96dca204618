#include "quroui_office/proxy.h"

#include <algorithm>
#include <charconv>

namespace quroui::office {
namespace {

constexpr std::chrono::seconds kProxyRequestLimit{30};
// The whole body is held in memory: a page past this is refused rather than
// let grow without bound.
constexpr std::size_t kProxyBodyLimit = 268435456;

bool proxy_valid_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

std::string ProxyError::to_string() const {
  switch (kind_) {
    case Kind::PortNotActive:
      return "port " + payload_ + " is not an active preview port";
    case Kind::Timeout:
      return "proxy request timed out";
    case Kind::Connection:
      return "connection to preview server failed: " + payload_;
    case Kind::Request:
      return "proxy request failed: " + payload_;
  }
  return payload_;
}

common::ApiError ProxyError::to_api_error() const {
  switch (kind_) {
    case Kind::PortNotActive:
      return common::ApiError::Forbidden(to_string());
    case Kind::Timeout:
      return common::ApiError::GatewayTimeout(to_string());
    default:
      return common::ApiError::BadGateway(payload_);
  }
}

ProxyService::ProxyService(std::shared_ptr<const QuistemorWatchManager> watch_manager)
    : watch_manager_(std::move(watch_manager)) {
  base::http::ClientOptions options;
  options.request_timeout = kProxyRequestLimit;
  options.follow_redirects = false;
  client_ = std::make_shared<const base::http::Client>(std::move(options));
}

base::Task<std::expected<ProxyReply, ProxyError>> ProxyService::forward(std::uint16_t port,
                                                                        std::string rest,
                                                                        HeaderPairs incoming,
                                                                        bool ppt_route) const {
  const bool active = ppt_route ? watch_manager_->is_active_port(port, DocType::Ppt)
                                : watch_manager_->is_active_watch_port(port);
  if (!active) {
    co_return std::unexpected(ProxyError(ProxyError::Kind::PortNotActive, std::to_string(port)));
  }
  std::string base = proxy_base(ppt_route ? DocType::Ppt : DocType::Word, port);
  auto forwarding = forward_inner(port, std::move(rest), std::move(incoming), std::move(base));
  co_return co_await std::move(forwarding);
}

base::Task<std::expected<ProxyReply, ProxyError>> ProxyService::forward_inner(
    std::uint16_t port, std::string rest, HeaderPairs incoming, std::string base) const {
  base::http::ClientRequest request;
  request.url = build_target_url(port, rest);
  // Last of a repeated name wins; host is always the session's own.
  HeaderPairs outgoing{{"host", "127.0.0.1:" + std::to_string(port)}};
  for (auto& [raw_name, value] : incoming) {
    std::string name = proxy_ascii_lower(raw_name);
    if (is_hop_by_hop(name) || name == "host") continue;
    if (!proxy_valid_name(name) || !proxy_visible_value(value)) continue;
    auto same = std::find_if(outgoing.begin(), outgoing.end(),
                             [&](const auto& pair) { return pair.first == name; });
    if (same != outgoing.end()) {
      same->second = value;
    } else {
      outgoing.emplace_back(std::move(name), value);
    }
  }
  request.headers = std::move(outgoing);
  auto sending = client_->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    switch (response.error().kind) {
      case base::http::ClientError::Kind::Timeout:
        co_return std::unexpected(ProxyError(ProxyError::Kind::Timeout));
      case base::http::ClientError::Kind::Connect:
        co_return std::unexpected(
            ProxyError(ProxyError::Kind::Connection, response.error().message));
      default:
        co_return std::unexpected(ProxyError(ProxyError::Kind::Request, response.error().message));
    }
  }
  std::string body;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      if (chunk.error().kind == base::http::ClientError::Kind::Timeout) {
        co_return std::unexpected(ProxyError(ProxyError::Kind::Timeout));
      }
      co_return std::unexpected(ProxyError(
          ProxyError::Kind::Request, "failed to read response body: " + chunk.error().message));
    }
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > kProxyBodyLimit) {
      co_return std::unexpected(
          ProxyError(ProxyError::Kind::Request, "response body exceeds 268435456 bytes"));
    }
    body += **chunk;
  }
  const HeaderPairs& upstream = response->headers();
  const bool html = is_html_content_type(upstream);
  ProxyReply reply;
  reply.status = response->status();
  for (const auto& [raw_name, value] : upstream) {
    std::string name = proxy_ascii_lower(raw_name);
    if (is_hop_by_hop(name)) continue;
    if (name == "location") {
      if (proxy_visible_value(value)) {
        reply.headers.emplace_back(std::move(name), rewrite_location(value, port, base));
      }
      continue;
    }
    if (name == "content-length" && html) continue;
    if (proxy_visible_value(value)) reply.headers.emplace_back(std::move(name), value);
  }
  reply.headers.emplace_back("x-frame-options", "SAMEORIGIN");
  reply.body = html ? inject_navigation_guard(body, base) : std::move(body);
  co_return reply;
}

namespace {

// The port segment and the rest of the raw path (still percent-encoded).
struct ProxyTarget {
  std::optional<std::uint16_t> port;
  std::string rest;
};

ProxyTarget proxy_split_path(std::string_view path, std::string_view prefix) {
  ProxyTarget out;
  path.remove_prefix(std::min(prefix.size(), path.size()));
  const auto slash = path.find('/');
  std::string_view digits = path.substr(0, slash);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
      value <= 65535) {
    out.port = static_cast<std::uint16_t>(value);
  }
  out.rest = slash == std::string_view::npos ? "/" : std::string(path.substr(slash));
  return out;
}

base::Task<base::HttpResponse> proxy_handle(std::shared_ptr<const ProxyService> proxy,
                                            base::http::Request& req, bool ppt_route) {
  auto target =
      proxy_split_path(req.path, ppt_route ? "/api/ppt-proxy/" : "/api/office-watch-proxy/");
  if (!target.port) {
    co_return common::ApiError::BadRequest("invalid port").into_response();
  }
  HeaderPairs incoming;
  for (const auto& [name, value] : req.headers.fields()) {
    if (proxy_visible_value(value)) incoming.emplace_back(name, value);
  }
  auto forwarding =
      proxy->forward(*target.port, std::move(target.rest), std::move(incoming), ppt_route);
  auto reply = co_await std::move(forwarding);
  if (!reply) co_return reply.error().to_api_error().into_response();
  base::HttpResponse res;
  res.status = reply->status >= 100 && reply->status <= 999 ? reply->status : 500;
  res.headers = std::move(reply->headers);
  res.body = std::move(reply->body);
  co_return res;
}

}  // namespace

base::http::Router office_proxy_routes(std::shared_ptr<const ProxyService> proxy) {
  base::http::Router router;
  auto ppt = [proxy](base::http::Request& req) { return proxy_handle(proxy, req, true); };
  auto watch = [proxy](base::http::Request& req) { return proxy_handle(proxy, req, false); };
  // The root with a trailing "/" is a route of its own (a catch-all takes
  // no empty rest), and it is what a rewritten redirect to "/" names.
  const auto add = [&router](const std::string& prefix, const auto& handler) {
    router.get(prefix, handler);
    router.get(prefix + "/", handler);
    router.get(prefix + "/{*path}", handler);
  };
  add("/api/ppt-proxy/{port}", ppt);
  add("/api/office-watch-proxy/{port}", watch);
  return router;
}

}  // namespace quroui::office
