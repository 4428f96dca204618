// The Host and Origin rule of local mode (quroui_common/origin.h) and the
// guard that applies it. The input is a Host header value and an Origin
// header value, split at the first NUL.
// Checks: names ignore letter case, an absent origin and a configured
// origin always pass, "null" and a browser extension's origin pass only
// when configured, an http(s) origin passes exactly when its authority
// would pass as a Host header, the only bracketed loopback Host is "[::1]",
// the guard refuses every peer that is not a loopback address and, from
// loopback, exactly what the rule refuses, and a configured origin
// once normalised has no path and normalises to itself. Remote mode's rule
// passes the request's own origin under one scheme only, never "null", and
// its guard refuses exactly what that rule refuses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "fuzz/check.h"
#include "quroui_app/router/local_guard.h"
#include "quroui_common/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quroui::common::is_allowed_host;
  using quroui::common::is_allowed_origin;
  using quroui::common::is_loopback_host;

  const auto [host, origin] = fuzz::split_at(fuzz::as_text(data, size), '\0');
  const std::vector<std::string> none;
  const std::vector<std::string> opaque{"null"};

  const bool loopback = is_loopback_host(host);
  fuzz::require(loopback == is_loopback_host(fuzz::ascii_upper(host)),
                "Host names ignore letter case");
  fuzz::require(is_allowed_host(host) == (host.empty() || loopback),
                "a present Host is allowed when empty or loopback");
  fuzz::require(is_allowed_host(std::nullopt), "an absent Host is allowed");
  fuzz::require(!loopback || !host.starts_with('[') || host.starts_with("[::1]"),
                "no IPv6 spelling of loopback but [::1] is a loopback Host");
  fuzz::require(is_allowed_origin("http://" + std::string(host), none) == loopback &&
                    is_allowed_origin("HTTPS://" + std::string(host), none) == loopback,
                "an http(s) origin passes exactly when its authority is a loopback Host");

  const bool allowed = is_allowed_origin(origin, none);
  fuzz::require(allowed == is_allowed_origin(fuzz::ascii_upper(origin), none),
                "Origins ignore letter case");
  const std::vector<std::string> configured{fuzz::ascii_upper(origin)};
  fuzz::require(is_allowed_origin(origin, configured), "a configured origin passes");
  fuzz::require(is_allowed_origin(std::nullopt, none), "no origin passes");
  fuzz::require(!is_allowed_origin("null", none) && is_allowed_origin("null", opaque),
                "the opaque origin passes only when configured");
  fuzz::require(!is_allowed_origin("chrome-extension://" + std::string(host), none) &&
                    !is_allowed_origin("MOZ-EXTENSION://" + std::string(host), none),
                "a browser extension's origin passes only when configured");

  if (const auto normalized = quroui::common::normalize_configured_origin(origin)) {
    fuzz::require(quroui::common::normalize_configured_origin(*normalized) == normalized,
                  "a normalised origin normalises to itself");
    const auto authority = normalized->find("://");
    fuzz::require(*normalized == "null" ||
                      (authority != std::string::npos &&
                       normalized->find_first_of("/?#@ ", authority + 3) == std::string::npos),
                  "a normalised origin has no path, query, fragment, user name or blank");
    const std::vector<std::string> kept{*normalized};
    fuzz::require(is_allowed_origin(*normalized, kept), "a normalised origin passes as configured");
  }

  base::http::Request req;
  req.method = "POST";
  req.headers.add("host", std::string(host));
  req.headers.add("origin", std::string(origin));
  req.peer = {.address = "192.0.2.7", .port = 40000, .loopback = false};
  fuzz::require(quroui::app::router::local_refusal(req, none).has_value(),
                "the local guard refuses every peer that is not a loopback address");
  req.peer = {.address = "127.0.0.1", .port = 40000, .loopback = true};
  const bool served = !quroui::app::router::local_refusal(req, none).has_value();
  fuzz::require(served == (is_allowed_host(host) && allowed),
                "the guard refuses exactly what the rule refuses");

  // Remote mode: the request's own origin and only that, whatever the Host.
  using quroui::common::is_allowed_remote_origin;
  const bool own = is_allowed_remote_origin(origin, host, "http", none);
  fuzz::require(own == is_allowed_remote_origin(fuzz::ascii_upper(origin), host, "http", none),
                "the own origin ignores letter case");
  fuzz::require(is_allowed_remote_origin(std::nullopt, host, "http", none) &&
                    is_allowed_remote_origin(origin, host, "http", configured),
                "no origin and a configured origin pass in remote mode");
  fuzz::require(!is_allowed_remote_origin("null", host, "http", none),
                "the opaque origin is never a server's own");
  if (own) {
    fuzz::require(!is_allowed_remote_origin(origin, host, "https", none),
                  "an origin is the own one under one scheme only");
  }
  if (quroui::common::normalize_configured_origin("http://" + std::string(host))) {
    fuzz::require(is_allowed_remote_origin("http://" + std::string(host), host, "http", none),
                  "the origin a browser writes for the Host is the own one");
  }
  const bool remote_served = !quroui::app::router::remote_refusal(req, "http", none).has_value();
  fuzz::require(remote_served == own, "the remote guard refuses exactly what the rule refuses");
  return 0;
}
