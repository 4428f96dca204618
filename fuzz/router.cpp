// The router's path matching against a table shaped like the server's
// (literals, `{name}` parameters, final `{*rest}` catch-alls, several methods
// on one path). Any answer is fine as long as it is consistent: a match names
// a registered pattern with one valid UTF-8 value per placeholder, and the
// body-limit lookup the server makes before reading a body finds the same
// route that handling the request reaches.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "fuzz/run_task.h"

namespace {

struct RouteSpec {
  std::string_view method;
  std::string_view pattern;
};

constexpr RouteSpec kRoutes[] = {
    {"GET", "/"},
    {"GET", "/health"},
    {"GET", "/ws"},
    {"GET", "/qr-login"},
    {"GET", "/api/auth/status"},
    {"GET", "/api/auth/user"},
    {"POST", "/api/auth/refresh"},
    {"POST", "/api/auth/qr-login"},
    {"GET", "/api/auth/internal/users"},
    {"POST", "/api/auth/internal/users"},
    {"GET", "/api/auth/internal/users/system"},
    {"POST", "/api/auth/internal/users/system/credentials"},
    {"GET", "/api/auth/internal/users/by-username/{username}"},
    {"GET", "/api/auth/internal/users/{id}"},
    {"POST", "/api/auth/internal/users/{id}/password"},
    {"POST", "/api/auth/internal/users/{id}/jwt-secret"},
    {"GET", "/api/assets/logos/{*asset_path}"},
    {"GET", "/api/conversations"},
    {"POST", "/api/conversations"},
    {"GET", "/api/conversations/{id}"},
    {"PATCH", "/api/conversations/{id}"},
    {"DELETE", "/api/conversations/{id}"},
    {"GET", "/api/conversations/{id}/messages"},
    {"POST", "/api/conversations/{id}/messages"},
    {"PATCH", "/api/conversations/{id}/artifacts/{artifact_id}"},
    {"POST", "/api/teams/{id}/runs/{team_run_id}/agents/{slot_id}/cancel"},
    {"GET", "/files/{*rest}"},
    {"PUT", "/files/{*rest}"},
};
constexpr std::size_t kRouteCount = std::size(kRoutes);

std::size_t placeholders(std::string_view pattern) {
  return static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '{'));
}

// Each route answers 200 with its index; its body limit is its index plus
// one, so that the lookup's answer names the route too.
base::http::Router make_router() {
  base::http::Router router;
  for (std::size_t i = 0; i < kRouteCount; ++i) {
    router.route(
        kRoutes[i].method, kRoutes[i].pattern,
        [i](base::http::Request&) -> base::Task<base::HttpResponse> {
          base::HttpResponse r;
          r.body = std::to_string(i);
          co_return r;
        },
        base::http::RouteOptions{.body_limit = i + 1});
  }
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const base::http::Router router = make_router();

  // "METHOD target"; without a space the whole input is a GET target.
  std::string_view text = fuzz::as_text(data, size);
  base::http::Request req;
  if (auto space = text.find(' '); space != std::string_view::npos) {
    req.method = text.substr(0, space);
    text.remove_prefix(space + 1);
  } else {
    req.method = "GET";
  }
  req.target = text;
  const auto question = text.find('?');
  req.path = text.substr(0, question);
  if (question != std::string_view::npos) req.query = text.substr(question + 1);

  const base::HttpResponse answer = fuzz::run_task(router.handle(req));

  const auto limit = router.body_limit(req.method, req.path);
  switch (answer.status) {
    case 200: {
      const std::size_t index = std::stoul(answer.body);
      fuzz::require(index < kRouteCount, "a match is a registered route");
      fuzz::require(req.route == kRoutes[index].pattern, "a match names its pattern");
      fuzz::require(req.params.size() == placeholders(req.route),
                    "a match has one value per placeholder");
      for (const auto& [name, value] : req.params) {
        fuzz::require(base::is_valid_utf8(value), "path parameters are valid UTF-8");
        fuzz::require(value.find('\0') == std::string::npos, "path parameters hold no NUL");
      }
      fuzz::require(limit == index + 1, "the body-limit lookup finds the handled route");
      break;
    }
    case 400:
      fuzz::require(limit.has_value(), "a bad parameter is refused only on a matched route");
      fuzz::require(answer.body.starts_with("Invalid URL: path parameter "),
                    "a refusal says what was wrong with the parameter");
      break;
    case 404:
      fuzz::require(!limit.has_value(), "no body limit for an unmatched path");
      break;
    case 405:
      fuzz::require(!answer.header("allow").empty(), "405 names the allowed methods");
      fuzz::require(!limit.has_value(), "no body limit for a method the path does not take");
      break;
    default:
      fuzz::require(false, "routing answers 200, 400, 404 or 405");
  }
  return 0;
}
