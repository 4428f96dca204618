#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

TEST(LocalGuard, HostsAndOrigins) {
  struct HostCase {
    const char* host;
    bool ok;
  };
  const HostCase hosts[] = {
      {"127.0.0.1:25808", true},
      {"localhost", true},
      {"LOCALHOST:1", true},
      {"[::1]:9", true},
      {"127.1.2.3", true},
      {"app.localhost:80", true},
      {"", true},
      {"evil.example", false},
      {"evil.example:25808", false},
      {"10.0.0.1", false},
      {"localhost.evil.com", false},
      {"[::2]", false},
      {"127.0.0.1:1:2", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(is_loopback_host(c.host), c.ok) << c.host;

  struct OriginCase {
    const char* origin;
    bool ok;
  };
  const OriginCase origins[] = {
      {"", true},
      {"null", true},
      {"tauri://localhost", true},
      {"file://", true},
      {"http://localhost:5173", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:3000", true},
      {"http://evil.example", false},
      {"https://localhost.evil.example", false},
      {"http://user@localhost", false},
      {"garbage", false},
  };
  for (const auto& c : origins) EXPECT_EQ(origin_allowed(c.origin, {}), c.ok) << c.origin;
  EXPECT_TRUE(origin_allowed("https://ui.example", {"https://ui.example"}));
}

base::HttpResponse call(const base::http::Router& router, std::string method, std::string path,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  boost::asio::io_context io;
  base::http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  for (auto& [k, v] : headers) req.headers.add(k, v);
  auto fut = boost::asio::co_spawn(io, router.handle(req), boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(LocalStack, CorsGuardNormaliserAndLogTogether) {
  base::http::Router router;
  router.post("/api/x", [](base::http::Request&) -> base::Task<base::HttpResponse> {
    co_return base::json_response(200, "{}");
  });
  router.layer(local_request_guard());
  router.layer(normalize_boundary_error_response);
  router.layer(with_access_log);
  router.layer(local_cors);

  auto pre = call(router, "OPTIONS", "/nowhere", {{"host", "evil.example"}});
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");

  auto ok = call(router, "POST", "/api/x",
                 {{"host", "127.0.0.1:1"}, {"origin", "http://localhost:3000"}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.header("access-control-allow-origin"), "*");

  auto rebinding = call(router, "POST", "/api/x", {{"host", "evil.example:1"}});
  EXPECT_EQ(rebinding.status, 403u);
  EXPECT_EQ(rebinding.body, R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})");

  auto cross =
      call(router, "POST", "/api/x", {{"host", "localhost"}, {"origin", "https://evil.example"}});
  EXPECT_EQ(cross.status, 403u);

  auto missing = call(router, "GET", "/missing", {{"host", "localhost"}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})");
  EXPECT_EQ(missing.header("access-control-allow-origin"), "*");
}

}  // namespace
}  // namespace quroui::app::router
