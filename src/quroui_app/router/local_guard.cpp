#include "quroui_app/router/local_guard.h"

#include <boost/asio/ip/address.hpp>

#include "quroui_common/error.h"

namespace quroui::app::router {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The host part of "host[:port]" or "[v6]:port", brackets removed; nullopt
// when malformed.
std::optional<std::string> host_part(std::string_view authority) {
  if (authority.empty()) return std::string();
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    return std::string(authority.substr(1, close - 1));
  }
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(':') != colon) return std::nullopt;
  return std::string(authority.substr(0, colon));
}

bool loopback_name(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(h, ec);
  return !ec && address.is_loopback();
}

}  // namespace

bool is_loopback_host(std::string_view host_header) {
  auto host = host_part(host_header);
  if (!host) return false;
  if (host->empty()) return host_header.empty();
  return loopback_name(*host);
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
  if (origin.empty() || origin == "null") return true;
  for (const auto& a : allowed) {
    if (a == origin) return true;
  }
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string scheme = lower(origin.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return true;  // a desktop host's own scheme
  std::string_view authority = origin.substr(scheme_end + 3);
  if (authority.find('/') != std::string_view::npos ||
      authority.find('@') != std::string_view::npos) {
    return false;
  }
  auto host = host_part(authority);
  return host && !host->empty() && loopback_name(*host);
}

namespace {
constexpr std::string_view kAccountRoutesPrefix = "/api/auth/internal/";
}  // namespace

base::http::Middleware local_request_guard(std::vector<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](
             base::http::Request& req,
             const base::http::Next& next) -> base::Task<base::HttpResponse> {
    auto forbid = [](std::string why) {
      return common::ApiError::Forbidden(std::move(why)).into_response();
    };
    if (!is_loopback_host(req.headers.get("host").value_or(""))) {
      co_return forbid("request Host is not a loopback name");
    }
    const bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    // The account endpoints of local mode answer with password hashes and
    // the server's JWT secret: a foreign web page may not even read them.
    const bool secret = req.route.starts_with(kAccountRoutesPrefix);
    if ((!safe || secret) && !origin_allowed(req.headers.get("origin").value_or(""), allowed)) {
      co_return forbid("request Origin is not allowed");
    }
    co_return co_await next(req);
  };
}

}  // namespace quroui::app::router
