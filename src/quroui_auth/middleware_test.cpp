#include "quroui_auth/middleware.h"

#include <gtest/gtest.h>

#include "quroui_auth/test_support.h"

namespace quroui::auth {
namespace {

using test_support::body_of;
using test_support::make_request;
using test_support::send;

class AuthMiddlewareTest : public testing::Test {
 protected:
  AuthMiddlewareTest() { repo_->add("u1", "alice", "$2b$04$x"); }

  // A protected route answering "<user_id>/<username>" of its CurrentUser.
  base::http::Router router(bool local_mode) {
    base::http::Router r;
    r.get("/me", [](base::http::Request& req) -> base::Task<base::HttpResponse> {
      const auto* user = req.extension<CurrentUser>();
      base::HttpResponse res;
      res.body = user ? user->user_id + "/" + user->username : "none";
      co_return res;
    });
    r.route_layer(auth_middleware(AuthState{jwt_, repo_, local_mode}));
    return r;
  }
  base::http::Request with(std::initializer_list<std::pair<const char*, std::string>> headers) {
    auto req = make_request("GET", "/me");
    for (const auto& [n, v] : headers) req.headers.add(n, v);
    return req;
  }

  test_support::LogCapture logs_;
  std::shared_ptr<test_support::FakeUserRepository> repo_ =
      std::make_shared<test_support::FakeUserRepository>();
  std::shared_ptr<JwtService> jwt_ = std::make_shared<JwtService>("secret");
};

TEST_F(AuthMiddlewareTest, RemoteModeOutcomes) {
  const std::string good = *jwt_->sign("u1", "old-name");
  const std::string revoked = *jwt_->sign("u1", "alice");
  jwt_->blacklist_token(revoked);
  const std::string ghost = *jwt_->sign("gone", "ghost");
  struct Case {
    const char* name;
    base::http::Request req;
    unsigned status;
    const char* answer;  // body for 200, "error" otherwise
  };
  const Case cases[] = {
      {"bearer", with({{"Authorization", "Bearer " + good}}), 200, "u1/alice"},
      {"cookie", with({{"Cookie", "quroui-session=" + good}}), 200, "u1/alice"},
      {"none", with({}), 401, "Authentication required"},
      {"bad bearer beats good cookie",
       with({{"Authorization", "Bearer nope"}, {"Cookie", "quroui-session=" + good}}), 401,
       "Invalid or expired token"},
      // A cookie another page set in front of ours does not shut the user
      // out, whichever place it takes; only cookies that all fail do.
      {"tossed cookie first", with({{"Cookie", "quroui-session=tossed; quroui-session=" + good}}),
       200, "u1/alice"},
      {"tossed cookie after", with({{"Cookie", "quroui-session=" + good + "; quroui-session=x"}}),
       200, "u1/alice"},
      {"only failing cookies",
       with({{"Cookie", "quroui-session=tossed; quroui-session=" + revoked}}), 401,
       "Invalid or expired token"},
      {"revoked", with({{"Authorization", "Bearer " + revoked}}), 401, "Invalid or expired token"},
      {"deleted user", with({{"Authorization", "Bearer " + ghost}}), 401,
       "Invalid authentication subject"},
  };
  auto r = router(false);
  for (const auto& c : cases) {
    auto res = send(r, c.req);
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.answer) << c.name;  // the stored name, not the token's
    } else {
      EXPECT_EQ(body_of(res)["error"], c.answer) << c.name;
      EXPECT_EQ(body_of(res)["code"], "UNAUTHORIZED") << c.name;
    }
  }
  auto debug = logs_.with_message("Token verification failed: Token blacklisted");
  EXPECT_EQ(debug.size(), 1u);  // the first failing candidate is the one told
  EXPECT_EQ(logs_.all_text().find(revoked), std::string::npos);  // tokens never logged
}

TEST_F(AuthMiddlewareTest, StorageFailureIsAnInternalError) {
  const std::string good = *jwt_->sign("u1", "alice");
  repo_->fail_all(true);
  auto res = send(router(false), with({{"Authorization", "Bearer " + good}}));
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(body_of(res)["error"], "Internal server error.");
  auto lines = logs_.with_message("auth middleware user lookup failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_NE(lines[0].fields["error"].get<std::string>().find("disk I/O error"), std::string::npos);
}

TEST_F(AuthMiddlewareTest, LocalModeActsAsTheSystemUser) {
  auto r = router(true);
  EXPECT_EQ(send(r, with({})).body, "system_default_user/system_default_user");
  EXPECT_EQ(send(r, with({{"Authorization", "Bearer invalid"}})).body,
            "system_default_user/system_default_user");
}

}  // namespace
}  // namespace quroui::auth
