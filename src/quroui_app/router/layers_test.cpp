#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing.h"
#include "quroui_app/router/cors.h"
#include "quroui_app/router/local_guard.h"
#include "quroui_app/router/normalize.h"
#include "quroui_app/router/trace.h"

namespace quroui::app::router {
namespace {

base::HttpResponse with(unsigned status, std::vector<std::pair<std::string, std::string>> headers,
                        std::string body = "inner") {
  base::HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(Normalizer, RewritesOnlyKnownNonJsonErrors) {
  struct Case {
    base::HttpResponse in;
    std::string body;  // empty: untouched ("inner")
  };
  const Case cases[] = {
      {with(404, {}), R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})"},
      {with(405, {{"allow", "GET,HEAD"}}),
       R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})"},
      {with(400, {{"content-type", "text/plain; charset=utf-8"}}),
       R"({"success":false,"error":"Bad request.","code":"BAD_REQUEST"})"},
      {with(429, {{"retry-after", "5"}}),
       R"({"success":false,"error":"Rate limited","code":"RATE_LIMITED"})"},
      {with(413, {}),
       R"({"success":false,"error":"Request body is too large.","code":"PAYLOAD_TOO_LARGE"})"},
      {with(404, {{"content-type", "application/json; charset=utf-8"}}), ""},
      {with(404, {{"content-type", "application/jsonx"}}), ""},  // the first 16 bytes decide
      {with(404, {{"content-type", "Application/JSON"}}),
       R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})"},
      {with(404, {{"content-type", "application/problem+json"}}),
       R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})"},
      {with(503, {}), ""},
      {with(418, {}), ""},
      {with(204, {}), ""},
      {with(304, {}), ""},
      {with(302, {{"location", "/x"}}), ""},
  };
  for (const auto& c : cases) {
    base::HttpResponse out = normalize_response(c.in);
    EXPECT_EQ(out.status, c.in.status);
    EXPECT_EQ(out.body, c.body.empty() ? "inner" : c.body) << c.in.status;
  }
}

TEST(Normalizer, CarriesEveryHeaderValueOver) {
  base::HttpResponse out = normalize_response(with(401, {{"set-cookie", "a=1"},
                                                         {"set-cookie", "b=2"},
                                                         {"x-frame-options", "DENY"},
                                                         {"content-length", "5"}}));
  EXPECT_EQ(out.header("content-type"), "application/json");
  std::vector<std::string> cookies;
  for (const auto& [k, v] : out.headers) {
    if (k == "set-cookie") cookies.push_back(v);
    EXPECT_NE(k, "content-length");
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(out.header("x-frame-options"), "DENY");
}

base::HttpResponse call(const base::http::Router& router, std::string method, std::string path,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string peer = "127.0.0.1") {
  boost::asio::io_context io;
  base::http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.peer.address = std::move(peer);
  req.peer.loopback = req.peer.address.starts_with("127.") || req.peer.address == "::1";
  for (auto& [k, v] : headers) req.headers.add(k, v);
  auto fut = boost::asio::co_spawn(io, router.handle(req), boost::asio::use_future);
  io.run();
  return fut.get();
}

bool has_header(const base::HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (base::http::iequals(k, name)) return true;
  }
  return false;
}

TEST(LocalStack, CorsGuardNormaliserAndLogTogether) {
  // The layers in the order the application stacks them, with one
  // configured origin for both the guard and CORS.
  const std::vector<std::string> configured = {"https://ui.example"};
  base::http::Router router;
  auto ok = [](base::http::Request&) -> base::Task<base::HttpResponse> {
    co_return base::json_response(200, "{}");
  };
  router.get("/api/x", ok);
  router.post("/api/x", ok);
  router.layer(local_request_guard(configured));
  router.layer(normalize_boundary_error_response);
  router.layer(with_access_log);
  router.layer(local_cors(configured));

  constexpr const char* kForbidden = R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})";
  constexpr const char* kNotFound =
      R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})";
  constexpr const char* kVary =
      "origin, access-control-request-method, access-control-request-headers";
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    const char* body;          // nullptr: not checked
    const char* allow_origin;  // nullptr: no grant
    const char* peer = "127.0.0.1";
  };
  const Case cases[] = {
      // Reached from another machine (the port forwarded, or bound wide by
      // some other means): every header says loopback, the address does not.
      {"another machine with loopback headers",
       "GET",
       "/api/x",
       {{"host", "127.0.0.1:1"}, {"origin", "http://localhost:3000"}},
       403,
       kForbidden,
       nullptr,
       "192.0.2.7"},
      {"another machine without headers",
       "POST",
       "/api/x",
       {},
       403,
       kForbidden,
       nullptr,
       "::ffff:192.0.2.7"},
      {"foreign read",
       "GET",
       "/api/x",
       {{"host", "localhost"}, {"origin", "https://evil.example"}},
       403,
       kForbidden,
       nullptr},
      {"foreign write",
       "POST",
       "/api/x",
       {{"host", "localhost"}, {"origin", "https://evil.example"}},
       403,
       kForbidden,
       nullptr},
      {"foreign unknown route",
       "GET",
       "/missing",
       {{"host", "localhost"}, {"origin", "http://localhost.evil.example"}},
       403,
       kForbidden,
       nullptr},
      {"foreign preflight reaches the guard",
       "OPTIONS",
       "/api/x",
       {{"host", "localhost"},
        {"origin", "https://evil.example"},
        {"access-control-request-method", "POST"}},
       403,
       kForbidden,
       nullptr},
      {"preflight for a rebinding Host",
       "OPTIONS",
       "/api/x",
       {{"host", "evil.example"}, {"origin", "http://localhost:3000"}},
       403,
       kForbidden,
       nullptr},
      {"rebinding Host", "POST", "/api/x", {{"host", "evil.example:1"}}, 403, kForbidden, nullptr},
      {"loopback preflight",
       "OPTIONS",
       "/api/x",
       {{"host", "127.0.0.1:1"},
        {"origin", "http://localhost:3000"},
        {"access-control-request-method", "POST"}},
       200,
       "",
       "http://localhost:3000"},
      {"loopback write",
       "POST",
       "/api/x",
       {{"host", "127.0.0.1:1"}, {"origin", "http://localhost:3000"}},
       200,
       "{}",
       "http://localhost:3000"},
      {"configured read",
       "GET",
       "/api/x",
       {{"host", "localhost"}, {"origin", "https://UI.example"}},
       200,
       "{}",
       "https://UI.example"},
      {"opaque origin of any page",
       "GET",
       "/api/x",
       {{"host", "localhost"}, {"origin", "null"}},
       403,
       kForbidden,
       nullptr},
      {"opaque origin preflight",
       "OPTIONS",
       "/api/x",
       {{"host", "localhost"}, {"origin", "null"}, {"access-control-request-method", "POST"}},
       403,
       kForbidden,
       nullptr},
      {"desktop scheme",
       "GET",
       "/api/x",
       {{"host", "localhost"}, {"origin", "app://-"}},
       200,
       "{}",
       "app://-"},
      {"no origin", "GET", "/api/x", {{"host", "localhost"}}, 200, "{}", nullptr},
      {"no origin, no host", "GET", "/api/x", {}, 200, "{}", nullptr},
      {"no origin, unknown route",
       "GET",
       "/missing",
       {{"host", "localhost"}},
       404,
       kNotFound,
       nullptr},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture logs;
    auto r = call(router, c.method, c.path, c.headers, c.peer);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Whoever runs the server finds the reason in the log; the caller only
    // gets "Forbidden.".
    const auto refusals = logs.with_message("request refused by the browser guard");
    if (c.status == 403) {
      ASSERT_EQ(refusals.size(), 1u) << c.what;
      EXPECT_EQ(refusals[0].level, "warning") << c.what;
      const std::string reason = refusals[0].fields.value("reason", "");
      EXPECT_FALSE(reason.empty()) << c.what;
      EXPECT_EQ(r.body.find(reason), std::string::npos) << c.what;
      EXPECT_EQ(refusals[0].fields.value("peer", ""), c.peer) << c.what;
      if (std::string_view(c.peer) != "127.0.0.1") {
        EXPECT_EQ(reason, "request peer is not a loopback address") << c.what;
      }
    } else {
      EXPECT_TRUE(refusals.empty()) << c.what;
    }
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
    if (c.allow_origin) {
      EXPECT_EQ(r.header("access-control-allow-origin"), c.allow_origin) << c.what;
    } else {
      EXPECT_FALSE(has_header(r, "access-control-allow-origin")) << c.what;
    }
    EXPECT_EQ(r.header("vary"), kVary) << c.what;
    const bool preflight = c.status == 200 && std::string_view(c.method) == "OPTIONS";
    EXPECT_EQ(has_header(r, "access-control-allow-methods"), preflight) << c.what;
    if (preflight) {
      EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    }
  }
}

// Remote mode: a browser sends the session cookie with every request of a
// page of the same site, so only the server's own pages (and configured
// ones) are served; clients without fetch metadata are judged by their
// token alone.
TEST(RemoteGuard, OnlyTheServersOwnPagesGetThrough) {
  base::http::Router router;
  auto ok = [](base::http::Request&) -> base::Task<base::HttpResponse> {
    co_return base::json_response(200, "{}");
  };
  router.get("/api/channel/weixin/login", ok);
  router.post("/api/conversations", ok);
  router.get("/ws", ok);
  router.get("/api/assets/logos/{*asset_path}", ok);
  router.layer(remote_request_guard("http", {"https://ui.example"}));

  using H = std::vector<std::pair<std::string, std::string>>;
  const H own_host = {{"host", "127.0.0.1:8080"}};
  auto plus = [&](H extra) {
    H all = own_host;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const H image_from = {{"sec-fetch-mode", "no-cors"}, {"sec-fetch-dest", "image"}};
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    H headers;
    unsigned status;
  };
  const Case cases[] = {
      {"native client", "GET", "/api/channel/weixin/login", own_host, 200},
      {"own page's read", "GET", "/api/channel/weixin/login",
       plus({{"sec-fetch-site", "same-origin"}, {"sec-fetch-mode", "cors"}}), 200},
      {"own page's write", "POST", "/api/conversations",
       plus({{"origin", "http://127.0.0.1:8080"}, {"sec-fetch-site", "same-origin"}}), 200},
      {"own page's socket", "GET", "/ws",
       plus({{"origin", "http://127.0.0.1:8080"}, {"sec-fetch-site", "same-origin"}}), 200},
      {"configured page", "POST", "/api/conversations",
       plus({{"origin", "https://ui.example"}, {"sec-fetch-site", "cross-site"}}), 200},
      {"address typed by the user", "GET", "/api/channel/weixin/login",
       plus({{"sec-fetch-site", "none"}, {"sec-fetch-mode", "navigate"}}), 200},
      {"another port's <img>", "GET", "/api/channel/weixin/login",
       plus({{"sec-fetch-site", "same-site"}, image_from[0], image_from[1]}), 403},
      {"foreign site's <img>", "GET", "/api/channel/weixin/login",
       plus({{"sec-fetch-site", "cross-site"}, image_from[0], image_from[1]}), 403},
      {"another port's socket", "GET", "/ws",
       plus({{"origin", "http://127.0.0.1:8081"}, {"sec-fetch-site", "same-site"}}), 403},
      {"another port's socket, no fetch metadata", "GET", "/ws",
       plus({{"origin", "http://127.0.0.1:8081"}}), 403},
      {"sandboxed page", "POST", "/api/conversations",
       plus({{"origin", "null"}, {"sec-fetch-site", "cross-site"}}), 403},
      {"logo as an image anywhere", "GET", "/api/assets/logos/a.svg",
       plus({{"sec-fetch-site", "cross-site"}, image_from[0], image_from[1]}), 200},
  };
  for (const auto& c : cases) {
    auto r = call(router, c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})") << c.what;
    }
  }
}

// Behind a proxy on a port other than 443, the browser's Origin carries the
// port: the Host the proxy passes on must too (nginx's $http_host does,
// $host does not), for every write and the socket alike.
TEST(RemoteGuard, BehindAProxyTheHostMustKeepItsPort) {
  base::http::Router router;
  auto ok = [](base::http::Request&) -> base::Task<base::HttpResponse> {
    co_return base::json_response(200, "{}");
  };
  router.post("/login", ok);
  router.get("/ws", ok);
  router.layer(remote_request_guard("https"));
  struct Case {
    const char* what;
    const char* host;
    unsigned status;
  };
  const Case cases[] = {
      {"the Host as the browser sent it", "ui.example:8443", 200},
      {"the Host without its port", "ui.example", 403},
  };
  for (const auto& c : cases) {
    for (const auto& [method, path] : {std::pair{"POST", "/login"}, std::pair{"GET", "/ws"}}) {
      auto r = call(router, method, path,
                    {{"host", c.host},
                     {"origin", "https://ui.example:8443"},
                     {"sec-fetch-site", "same-origin"}},
                    "127.0.0.1");
      EXPECT_EQ(r.status, c.status) << c.what << " " << path << ": " << r.body;
    }
  }
}

}  // namespace
}  // namespace quroui::app::router
