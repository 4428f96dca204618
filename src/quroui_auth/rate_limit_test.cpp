#include "quroui_auth/rate_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// Twelve wrong passwords, each claiming another client: a peer that is not
// a named proxy, loopback included, is its own address whatever it claims;
// behind a named proxy the client is the address the proxy appended last,
// whatever came before it, X-Real-IP included.
TEST_F(RateLimitTest, LoginLimiterKeysClaimedAddressesOnlyByWhatANamedProxySaw) {
  struct Case {
    const char* peer;
    const char* forwarded_after;  // the proxy's entry, after the claimed one
    std::vector<std::string> proxies;
    const char* claimed = nullptr;  // the client's entry; nullptr: a new address each try
  };
  const Case cases[] = {
      {"192.0.2.10", nullptr, {}},                                 // a client elsewhere
      {"192.0.2.10", "203.0.113.7", {"127.0.0.1"}},                // ... not the named proxy
      {"127.0.0.1", nullptr, {}},                                  // a program on this machine
      {"127.0.0.1", "203.0.113.7", {}},                            // a proxy nobody named
      {"127.0.0.1", nullptr, {"::1"}},                             // another proxy named
      {"127.0.0.1", "203.0.113.7", {"127.0.0.1"}},                 // behind the named proxy
      {"127.0.0.1", "203.0.113.7", {"127.0.0.1"}, "caf\xc3\xa9"},  // ... claiming no address
  };
  for (const auto& c : cases) {
    auto limiter = RateLimiter::auth(clock_);
    auto router = status_route(auth_rate_limit_middleware(limiter, c.proxies));
    for (int i = 1; i <= 12; ++i) {
      auto req = login("bad", c.peer);
      std::string claimed = c.claimed ? c.claimed : "10.2.2." + std::to_string(i);
      if (c.forwarded_after) claimed += std::string(", ") + c.forwarded_after;
      req.headers.add("X-Forwarded-For", claimed);
      req.headers.add("X-Real-IP", "10.3.3." + std::to_string(i));
      EXPECT_EQ(send(router, req).status, i <= 5 ? 401u : 429u)
          << c.peer << " " << claimed << " proxies " << c.proxies.size();
    }
  }
}

// Logins that arrive together, all failing: the handler holds each one
// until every request has come in, so none of them has failed yet when the
// others are checked. Only the window's attempts reach the password check.
TEST_F(RateLimitTest, ParallelFailedLoginsReachTheHandlerOnlyUpToTheLimit) {
  auto limiter = RateLimiter::auth(clock_);
  boost::asio::io_context io;
  boost::asio::steady_timer all_in(io, boost::asio::steady_timer::time_point::max());
  int reached = 0;
  base::http::Router router;
  router.post("/login", [&](base::http::Request&) -> base::Task<base::HttpResponse> {
    ++reached;
    boost::system::error_code ec;
    co_await all_in.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    base::HttpResponse res;
    res.status = 401;
    co_return res;
  });
  router.route_layer(auth_rate_limit_middleware(limiter));

  constexpr int kParallel = 20;
  std::vector<unsigned> statuses;
  for (int i = 0; i < kParallel; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> base::Task<void> {
          auto req = login("bad");
          auto res = co_await router.handle(req);
          statuses.push_back(res.status);
        },
        boost::asio::detached);
  }
  // Every request that is not refused waits in the handler until the last
  // answer is in; with the refusals counted, release the ones waiting.
  boost::asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        while (static_cast<int>(statuses.size()) + reached < kParallel) {
          boost::asio::steady_timer tick(io, std::chrono::milliseconds(1));
          co_await tick.async_wait(boost::asio::use_awaitable);
        }
        all_in.cancel();
      },
      boost::asio::detached);
  io.run();

  EXPECT_EQ(reached, 5);
  ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kParallel));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401u), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429u), kParallel - 5);
  // The failures are the window's: the next try is refused too.
  EXPECT_EQ(send(router, login("ok")).status, 429u);
}

// A success gives its attempt back, also when it overlaps failures; a
// window that opened with successes only is forgotten.
TEST_F(RateLimitTest, TakenAttemptsGivenBackOnlyToTheirOwnWindow) {
  RateLimiter limiter(std::chrono::seconds(60), 2, clock_);
  auto first = limiter.take_attempt("k");
  ASSERT_TRUE(first);
  auto second = limiter.take_attempt("k");
  ASSERT_TRUE(second);
  EXPECT_FALSE(limiter.take_attempt("k"));  // the window is full
  limiter.give_back("k", *first);
  EXPECT_TRUE(limiter.check("k"));
  limiter.give_back("k", *second);
  EXPECT_EQ(limiter.size(), 0u);
  // An attempt of a window that has ended since does not free the new one.
  auto old = limiter.take_attempt("k");
  ASSERT_TRUE(old);
  now_ += 60'000;
  ASSERT_TRUE(limiter.take_attempt("k"));
  ASSERT_TRUE(limiter.take_attempt("k"));
  limiter.give_back("k", *old);
  EXPECT_FALSE(limiter.check("k"));
}

TEST_F(RateLimitTest, ApiLimiterCountsEveryRequestPerAddress) {
  auto limiter = RateLimiter::api(clock_);
  auto router = status_route(api_rate_limit_middleware(limiter, {"127.0.0.1"}));
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(send(router, login(i % 2 ? "ok" : "bad")).status, i % 2 ? 200u : 401u);
  EXPECT_EQ(send(router, login("ok")).status, 429u);
  auto claimed = login("ok");
  claimed.headers.add("X-Forwarded-For", "203.0.113.5");
  EXPECT_EQ(send(router, claimed).status, 429u);
  // Behind the named proxy each forwarded client has its own budget.
  auto proxied = login("ok", "127.0.0.1");
  proxied.headers.add("X-Forwarded-For", "192.0.2.10, 203.0.113.5");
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
