#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/http.h"

namespace base::http {
namespace {

Task<HttpResponse> plain_text(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  co_return r;
}

// Runs one request through the router to completion.
HttpResponse call(const Router& router, std::string method, std::string target,
                  Request* out = nullptr) {
  boost::asio::io_context io;
  Request req;
  req.method = std::move(method);
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  auto fut = boost::asio::co_spawn(io, router.handle(req), boost::asio::use_future);
  io.run();
  HttpResponse r = fut.get();
  if (out) *out = std::move(req);
  return r;
}

TEST(Router, ParametersLiteralsAndCatchAll) {
  Router router;
  router.get("/api/items/{id}",
             [](Request& r) { return plain_text("param:" + std::string(r.param("id"))); });
  router.get("/api/items/special", [](Request&) { return plain_text("literal"); });
  router.get("/api/items/{id}/parts/{part}", [](Request& r) {
    return plain_text(std::string(r.param("id")) + "/" + std::string(r.param("part")));
  });
  router.get("/files/{*rest}",
             [](Request& r) { return plain_text("rest:" + std::string(r.param("rest"))); });
  router.get("/", [](Request&) { return plain_text("root"); });

  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"/api/items/special", 200, "literal"},
      {"/api/items/42", 200, "param:42"},
      {"/api/items/a%20b", 200, "param:a b"},
      {"/api/items/special/parts/x", 200, "special/x"},  // backtracks to the parameter
      {"/api/items/", 404, ""},                          // empty segment is no parameter
      {"/api/items/42/", 404, ""},
      {"/files/a/b%2Fc.txt", 200, "rest:a/b/c.txt"},
      {"/files/", 404, ""},
      {"/", 200, "root"},
      {"/nothing", 404, ""},
      {"/api/items/42?x=1", 200, "param:42"},
      {"/api/items/%FF", 400, "Invalid URL: path parameter is not valid UTF-8"},
      {"/api/items/%2541", 200, "param:%41"},  // decoded once, never twice
      {"/api/items/%G1", 400, "Invalid URL: path parameter holds a malformed percent-escape"},
      {"/api/items/a%4", 400, "Invalid URL: path parameter holds a malformed percent-escape"},
      {"/api/items/a%", 400, "Invalid URL: path parameter holds a malformed percent-escape"},
      {"/api/items/a%00b", 400, "Invalid URL: path parameter holds a NUL byte"},
      {"/api/items/42/parts/%FF", 400, "Invalid URL: path parameter is not valid UTF-8"},
      {"/files/a/b%00.txt", 400, "Invalid URL: path parameter holds a NUL byte"},
      {"/files/a/%zz", 400, "Invalid URL: path parameter holds a malformed percent-escape"},
  };
  for (const auto& c : cases) {
    HttpResponse r = call(router, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST(Router, MethodsHeadAndAllow) {
  Router router;
  router.get("/x", [](Request&) { return plain_text("get"); });
  router.post("/x", [](Request&) { return plain_text("post"); });
  EXPECT_EQ(call(router, "POST", "/x").body, "post");
  EXPECT_EQ(call(router, "HEAD", "/x").body, "get");  // the server drops the body
  HttpResponse r = call(router, "DELETE", "/x");
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.header("allow"), "GET,HEAD,POST");
}

// Merged groups and layered routes are listed as registered; a GET's
// implied HEAD is no route of its own.
TEST(Router, ListsEveryRouteWithItsMethodAndPattern) {
  auto ok = [](Request&) { return plain_text("ok"); };
  Router group;
  group.get("/api/items/{id}", ok);
  group.del("/api/items/{id}", ok);
  group.post("/api/items/{id}/parts/{part}", ok);
  group.get("/files/{*rest}", ok);
  group.route_layer([](Request& req, const Next& next) { return next(req); });
  Router main;
  main.get("/health", ok);
  main.get("/", ok);
  main.merge(std::move(group));
  main.layer([](Request& req, const Next& next) { return next(req); });

  const std::vector<Router::Route> expected = {
      {"GET", "/"},
      {"DELETE", "/api/items/{id}"},
      {"GET", "/api/items/{id}"},
      {"POST", "/api/items/{id}/parts/{part}"},
      {"GET", "/files/{*rest}"},
      {"GET", "/health"},
  };
  EXPECT_EQ(main.routes(), expected);
  EXPECT_TRUE(Router().routes().empty());
}

TEST(Router, LayersRunInDeclaredOrderAndRouteLayersOnlyOnMatches) {
  auto tag = [](std::string name) {
    return [name](Request& req, const Next& next) -> Task<HttpResponse> {
      HttpResponse r = co_await next(req);
      r.headers.emplace_back("x-layer", name);
      co_return r;
    };
  };
  // A group with its own state (captured by its handlers) and a route layer.
  auto state = std::make_shared<std::string>("group-state");
  Router group;
  group.get("/g", [state](Request&) { return plain_text(*state); });
  group.route_layer(tag("auth"));

  Router main;
  main.get("/health", [](Request&) { return plain_text("ok"); });
  main.merge(std::move(group));
  main.layer(tag("inner"));
  main.layer(tag("outer"));

  HttpResponse g = call(main, "GET", "/g");
  EXPECT_EQ(g.body, "group-state");
  ASSERT_EQ(g.headers.size(), 3u);
  // Responses pass back out through the layers: innermost first.
  EXPECT_EQ(g.headers[0].second, "auth");
  EXPECT_EQ(g.headers[1].second, "inner");
  EXPECT_EQ(g.headers[2].second, "outer");

  HttpResponse h = call(main, "GET", "/health");
  ASSERT_EQ(h.headers.size(), 2u);  // the group's route layer does not apply here

  HttpResponse missing = call(main, "GET", "/missing");
  EXPECT_EQ(missing.status, 404u);
  ASSERT_EQ(missing.headers.size(), 2u);  // layers wrap the 404 answer too
  HttpResponse wrong = call(main, "POST", "/g");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.header("x-layer"), "inner");
}

// A parameter that does not decode is the route's own answer: its layers
// and the router's wrap the refusal as they wrap the handler, which never
// runs, and no layer sees a part of the parameters.
TEST(Router, RefusedParametersPassThroughTheRoutesLayers) {
  bool handler_ran = false;
  std::vector<std::size_t> params_seen;
  Router group;
  group.get("/items/{id}/parts/{part}", [&](Request&) {
    handler_ran = true;
    return plain_text("handled");
  });
  group.route_layer([&](Request& req, const Next& next) -> Task<HttpResponse> {
    params_seen.push_back(req.params.size());
    HttpResponse r = co_await next(req);
    r.headers.emplace_back("x-layer", "route");
    co_return r;
  });
  Router main;
  main.merge(std::move(group));
  main.layer([](Request& req, const Next& next) -> Task<HttpResponse> {
    HttpResponse r = co_await next(req);
    r.headers.emplace_back("x-layer", "outer");
    co_return r;
  });

  HttpResponse r = call(main, "GET", "/items/42/parts/%FF");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Invalid URL: path parameter is not valid UTF-8");
  EXPECT_EQ(r.header("content-type"), kPlainTextContentType);
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[1].second, "route");
  EXPECT_EQ(r.headers[2].second, "outer");
  EXPECT_FALSE(handler_ran);
  EXPECT_EQ(params_seen, std::vector<std::size_t>{0});

  EXPECT_EQ(call(main, "GET", "/items/42/parts/7").body, "handled");
}

TEST(Router, MiddlewareCanAnswerAndPassValuesOn) {
  struct User {
    std::string id;
  };
  Router router;
  router.get("/me", [](Request& req) {
    const User* u = req.extension<User>();
    return plain_text(u ? u->id : "none");
  });
  router.route_layer([](Request& req, const Next& next) -> Task<HttpResponse> {
    if (!req.headers.contains("authorization")) {
      HttpResponse r;
      r.status = 401;
      co_return r;
    }
    req.set_extension(User{"u1"});
    co_return co_await next(req);
  });
  EXPECT_EQ(call(router, "GET", "/me").status, 401u);
  boost::asio::io_context io;
  Request req;
  req.method = "GET";
  req.path = "/me";
  req.headers.add("Authorization", "Bearer x");
  auto fut = boost::asio::co_spawn(io, router.handle(req), boost::asio::use_future);
  io.run();
  EXPECT_EQ(fut.get().body, "u1");
}

TEST(Router, BodyLimitPerRoute) {
  Router router;
  router.post(
      "/upload/{id}", [](Request&) { return plain_text(""); }, RouteOptions{1 << 30});
  router.post("/json", [](Request&) { return plain_text(""); });
  EXPECT_EQ(router.body_limit("POST", "/upload/1"), std::optional<std::size_t>(1 << 30));
  EXPECT_EQ(router.body_limit("POST", "/json"), std::nullopt);
  EXPECT_EQ(router.body_limit("GET", "/upload/1"), std::nullopt);
}

TEST(RouterDeathTest, DuplicateRouteAborts) {
  EXPECT_DEATH(
      {
        Router a;
        a.get("/x", [](Request&) { return plain_text(""); });
        Router b;
        b.get("/x", [](Request&) { return plain_text(""); });
        a.merge(std::move(b));
      },
      "route registered twice: GET /x");
}

}  // namespace
}  // namespace base::http
