#include "quroui_auth/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quroui_auth/middleware.h"
#include "quroui_auth/test_support.h"

namespace quroui::auth {
namespace {

using test_support::make_request;
using test_support::send;

class RateLimitTest : public testing::Test {
 protected:
  std::atomic<std::int64_t> now_{10'000'000};
  Clock clock_ = [this] { return now_.load(); };
};

TEST_F(RateLimitTest, FixedWindowsPerKey) {
  RateLimiter limiter(std::chrono::seconds(60), 3, clock_);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.check_and_increment("a"));
  EXPECT_EQ(limiter.check_and_increment("a").error(), AuthError::RateLimitExceeded());
  EXPECT_FALSE(limiter.check("a"));
  EXPECT_TRUE(limiter.check_and_increment("b"));  // keys count apart

  now_ += 59'999;
  EXPECT_FALSE(limiter.check_and_increment("a"));
  now_ += 1;  // the window that opened with the first attempt has ended
  EXPECT_TRUE(limiter.check("a"));
  EXPECT_TRUE(limiter.check_and_increment("a"));
}

TEST_F(RateLimitTest, RecordAttemptAndCleanup) {
  RateLimiter limiter(std::chrono::seconds(60), 2, clock_);
  limiter.record_attempt("k");
  limiter.record_attempt("k");
  limiter.record_attempt("k");  // counted past the limit without a check
  EXPECT_FALSE(limiter.check("k"));
  limiter.record_attempt("other");
  now_ += 60'000;
  // An ended window reads as open whether or not cleanup ran.
  EXPECT_TRUE(limiter.check("k"));
  EXPECT_EQ(limiter.size(), 2u);
  limiter.cleanup();
  EXPECT_EQ(limiter.size(), 0u);
  limiter.record_attempt("k");
  EXPECT_TRUE(limiter.check("k"));
}

TEST_F(RateLimitTest, ConcurrentAttemptsNeverExceedTheLimit) {
  RateLimiter limiter(std::chrono::seconds(60), 20, clock_);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (limiter.check_and_increment("same")) ++admitted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 20);
}

// A route that answers with the status the test asks for.
base::http::Router status_route(base::http::Middleware layer) {
  base::http::Router r;
  r.post("/login", [](base::http::Request& req) -> base::Task<base::HttpResponse> {
    base::HttpResponse res;
    res.status = req.body == "ok" ? 200 : 401;
    co_return res;
  });
  r.route_layer(std::move(layer));
  return r;
}

base::http::Request login(std::string outcome, std::string peer = "192.0.2.10") {
  auto req = make_request("POST", "/login", {}, std::move(peer));
  req.body = std::move(outcome);
  return req;
}

TEST_F(RateLimitTest, LoginLimiterCountsFailuresOnly) {
  auto limiter = RateLimiter::auth(clock_);
  auto router = status_route(auth_rate_limit_middleware(limiter));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(router, login("ok")).status, 200u);  // never counted
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(router, login("bad")).status, 401u);
  // The sixth try is refused before the handler, correct credentials or not.
  auto refused = send(router, login("ok"));
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(test_support::body_of(refused)["error"], "Rate limited");
  EXPECT_EQ(test_support::body_of(refused)["code"], "RATE_LIMITED");
  EXPECT_TRUE(refused.header("retry-after").empty());
  // Another client is not affected, nor is one that claims another address.
  EXPECT_EQ(send(router, login("ok", "192.0.2.11")).status, 200u);
  auto spoofed = login("ok");
  spoofed.headers.add("X-Forwarded-For", "203.0.113.99");
  EXPECT_EQ(send(router, spoofed).status, 429u);

  now_ += 900'000;
  EXPECT_EQ(send(router, login("ok")).status, 200u);
}

TEST_F(RateLimitTest, ApiLimiterCountsEveryRequestPerAddress) {
  auto limiter = RateLimiter::api(clock_);
  auto router = status_route(api_rate_limit_middleware(limiter));
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(send(router, login(i % 2 ? "ok" : "bad")).status, i % 2 ? 200u : 401u);
  EXPECT_EQ(send(router, login("ok")).status, 429u);
  // Behind a local proxy each forwarded client has its own budget.
  auto proxied = login("ok", "127.0.0.1");
  proxied.headers.add("X-Forwarded-For", "203.0.113.5");
  EXPECT_EQ(send(router, proxied).status, 200u);
  // Requests without any address are not pooled into one bucket.
  for (int i = 0; i < 70; ++i) ASSERT_EQ(send(router, login("ok", "")).status, 200u);
  now_ += 60'000;
  EXPECT_EQ(send(router, login("ok")).status, 200u);
}

TEST_F(RateLimitTest, ActionLimiterCountsPerUserBehindAuthentication) {
  auto limiter = RateLimiter::authenticated_action(clock_);
  base::http::Router router;
  router.post("/act", [](base::http::Request&) -> base::Task<base::HttpResponse> {
    co_return base::HttpResponse{};
  });
  router.route_layer(authenticated_action_rate_limit_middleware(limiter));
  // Stands in for the authentication layer: the user named in a header.
  router.route_layer(
      [](base::http::Request& req, const base::http::Next& next) -> base::Task<base::HttpResponse> {
        if (auto user = req.headers.get("x-user"))
          req.set_extension(CurrentUser{std::string(*user), "n"});
        co_return co_await next(req);
      });
  auto as = [](const char* user) {
    auto req = make_request("POST", "/act");
    if (user != nullptr) req.headers.add("x-user", user);
    return req;
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(send(router, as("alice")).status, 200u);
  EXPECT_EQ(send(router, as("alice")).status, 429u);
  EXPECT_EQ(send(router, as("bob")).status, 200u);  // same address, own budget
  EXPECT_EQ(send(router, as(nullptr)).status, 200u);
  EXPECT_FALSE(limiter->check("user:alice"));
  EXPECT_TRUE(limiter->check("ip:192.0.2.10"));
}

}  // namespace
}  // namespace quroui::auth
