#include <gtest/gtest.h>

#include "quroui_auth/routes_fixture.h"

namespace quroui::auth {
namespace {

using test_support::AuthRoutesTest;
using test_support::body_of;

class SessionRoutesTest : public AuthRoutesTest {
 protected:
  void SetUp() override { build(false); }
};

TEST_F(SessionRoutesTest, FirstSetUpLoginAndStatus) {
  // A fresh table: only the system user, without a password.
  repo_->remove("u1");
  auto res = call("GET", "/api/auth/status");
  EXPECT_EQ(res.body,
            R"({"success":true,"needs_setup":true,"user_count":1,"is_authenticated":false})");

  repo_->add("u1", "alice", *hash_password_with_cost(kAlicePassword, 4));
  auto ok = login("alice", kAlicePassword);
  ASSERT_EQ(ok.status, 200u) << ok.body;
  auto body = body_of(ok);
  EXPECT_EQ(body["message"], "Login successful");
  EXPECT_EQ(body["user"], (base::Json{{"id", "u1"}, {"username", "alice"}}));
  const std::string token = body["token"];
  EXPECT_EQ(ok.header("set-cookie"),
            "quroui-session=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
  EXPECT_TRUE(ok.body.starts_with(R"({"success":true,"message":"Login successful","user":)"));
  EXPECT_EQ(repo_->get("u1")->last_login, 5000);

  auto status =
      body_of(call("GET", "/api/auth/status", {}, {{"Cookie", "quroui-session=" + token}}));
  EXPECT_EQ(status["is_authenticated"], true);
  EXPECT_EQ(status["needs_setup"], false);
  EXPECT_EQ(status["user_count"], 2);
}

TEST_F(SessionRoutesTest, LoginRefusals) {
  repo_->add("u2", "broken", "not-a-bcrypt-hash");
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
    unsigned status;
    const char* error;
  };
  auto json = [](const std::string& u, const std::string& p) {
    return base::Json{{"username", u}, {"password", p}}.dump();
  };
  const Case cases[] = {
      {"long name before long password", json(std::string(33, 'a'), std::string(200, 'p')),
       "application/json", 400, "Username must not exceed 32 characters"},
      {"long password", json("alice", std::string(129, 'p')), "application/json", 400,
       "Password must not exceed 128 characters"},
      {"limits themselves pass", json(std::string(32, 'a'), std::string(128, 'p')),
       "application/json", 401, "Invalid username or password"},
      {"unknown user", json("nobody", "whatever"), "application/json", 401,
       "Invalid username or password"},
      {"name is exact", json("Alice", kAlicePassword), "application/json", 401,
       "Invalid username or password"},
      {"system user has no password", json("admin", ""), "application/json", 401,
       "Invalid username or password"},
      {"wrong password", json("alice", "wrong"), "application/json", 401,
       "Invalid username or password"},
      {"malformed stored hash", json("broken", "x"), "application/json", 500,
       "Internal server error."},
      {"not json", "{", "application/json", 400, "Invalid JSON request body."},
      {"no content type", json("alice", kAlicePassword), nullptr, 415, "Unsupported media type."},
  };
  int peer = 1;
  for (const auto& c : cases) {
    auto req = test_support::make_request("POST", "/login", c.body,
                                          "198.51.100." + std::to_string(peer++));
    req.headers.remove("content-type");
    if (c.content_type) req.headers.add("content-type", c.content_type);
    auto res = test_support::send(routes_.router, std::move(req));
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(body_of(res)["error"], c.error) << c.name;
    EXPECT_TRUE(res.header("set-cookie").empty()) << c.name;
  }
  // No password, hash or token text reaches the log.
  EXPECT_EQ(logs_.all_text().find("not-a-bcrypt-hash"), std::string::npos);
  EXPECT_EQ(logs_.all_text().find(kAlicePassword), std::string::npos);
}

TEST_F(SessionRoutesTest, StorageFailuresAndTheLastLoginWrite) {
  repo_->fail_last_login(true);
  auto ok = login("alice", kAlicePassword);
  EXPECT_EQ(ok.status, 200u);  // the failed write only warns
  auto warn = logs_.with_message(
      "Failed to update last login for u1: Database query failed: disk I/O error (code 10)");
  EXPECT_EQ(warn.size(), 1u);

  repo_->fail_all(true);
  auto failed = login("alice", kAlicePassword, "192.0.2.77");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(call("GET", "/api/auth/status").status, 500u);
}

TEST_F(SessionRoutesTest, FifthFailedLoginLocksTheAddressForLoginAndQrLogin) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("alice", "wrong").status, 401u);
  auto locked = login("alice", kAlicePassword);
  EXPECT_EQ(locked.status, 429u);
  EXPECT_EQ(body_of(locked)["error"], "Rate limited");
  auto qr = call("POST", "/api/auth/qr-login", R"({"qr_token":"x"})");
  EXPECT_EQ(qr.status, 429u);
  EXPECT_EQ(login("alice", kAlicePassword, "192.0.2.99").status, 200u);
  now_ += 900'000;
  EXPECT_EQ(login("alice", kAlicePassword).status, 200u);
}

TEST_F(SessionRoutesTest, RefreshLogoutAndSignedInQueries) {
  const std::string token = body_of(login("alice", kAlicePassword))["token"];

  auto user = call("GET", "/api/auth/user", {}, {{"Authorization", bearer(token)}});
  EXPECT_EQ(user.body, R"({"success":true,"user":{"id":"u1","username":"alice"}})");
  auto ws = call("GET", "/api/ws-token", {}, {{"Cookie", "quroui-session=" + token}});
  EXPECT_EQ(ws.body, R"({"success":true,"ws_token":")" + token + R"(","expires_in":2592000000})");

  now_ += 1000;
  auto refreshed = call("POST", "/api/auth/refresh", base::Json{{"token", token}}.dump());
  ASSERT_EQ(refreshed.status, 200u);
  EXPECT_TRUE(refreshed.header("set-cookie").empty());
  const std::string fresh = body_of(refreshed)["token"];
  EXPECT_NE(fresh, token);
  EXPECT_EQ(jwt_->verify(fresh)->username, "alice");
  EXPECT_TRUE(jwt_->verify(token));  // the presented token stays valid

  // Logout revokes the header's token, not the cookie's.
  auto out = call("POST", "/logout", {},
                  {{"Authorization", bearer(token)}, {"Cookie", "quroui-session=" + fresh}});
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, R"({"success":true,"message":"Logged out successfully"})");
  EXPECT_EQ(out.header("set-cookie"), "quroui-session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  auto after = call("GET", "/api/auth/user", {}, {{"Authorization", bearer(token)}});
  EXPECT_EQ(after.status, 401u);
  EXPECT_EQ(body_of(after)["error"], "Invalid or expired token");
  EXPECT_EQ(call("GET", "/api/auth/user", {}, {{"Authorization", bearer(fresh)}}).status, 200u);
  auto revoked_refresh = call("POST", "/api/auth/refresh", base::Json{{"token", token}}.dump());
  EXPECT_EQ(revoked_refresh.status, 401u);
  EXPECT_EQ(body_of(revoked_refresh)["error"], "Invalid or expired token");

  // A still valid token of a deleted user is refreshed all the same.
  repo_->remove("u1");
  EXPECT_EQ(call("POST", "/api/auth/refresh", base::Json{{"token", fresh}}.dump()).status, 200u);

  now_ += (86400 + 61) * 1000LL;
  EXPECT_EQ(call("POST", "/api/auth/refresh", base::Json{{"token", fresh}}.dump()).status, 401u);
}

// A cookie of our name that another page put in front of the session's:
// the session routes answer for the valid one, and logout ends that one.
TEST_F(SessionRoutesTest, ATossedSessionCookieInFrontIsPassedOver) {
  const std::string token = body_of(login("alice", kAlicePassword))["token"];
  const std::string other = body_of(login("alice", kAlicePassword))["token"];
  const std::string cookies = "quroui-session=tossed; quroui-session=" + token;

  auto status = call("GET", "/api/auth/status", {}, {{"Cookie", cookies}});
  EXPECT_EQ(body_of(status)["is_authenticated"], true);
  auto ws = call("GET", "/api/ws-token", {}, {{"Cookie", cookies}});
  EXPECT_EQ(body_of(ws)["ws_token"], token);

  auto out = call("POST", "/logout", {}, {{"Cookie", cookies}});
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(jwt_->verify(token).error(), AuthError::TokenBlacklisted());
  // Another login of the same user in the same second is its own session.
  EXPECT_TRUE(jwt_->verify(other));
  auto after = call("GET", "/api/auth/status", {}, {{"Cookie", cookies}});
  EXPECT_EQ(body_of(after)["is_authenticated"], false);
}

TEST_F(SessionRoutesTest, SignedInRoutesNeedATokenEvenInLocalMode) {
  build(true);
  for (auto [method, path] :
       {std::pair{"POST", "/logout"}, std::pair{"GET", "/api/auth/user"},
        std::pair{"GET", "/api/ws-token"}, std::pair{"POST", "/api/auth/change-password"}}) {
    auto res = call(method, path);
    EXPECT_EQ(res.status, 401u) << path;
    EXPECT_EQ(body_of(res)["error"], "Authentication required") << path;
  }
}

TEST_F(SessionRoutesTest, ChangingOnesPasswordEndsEverySession) {
  repo_->add("u2", "bob", *hash_password_with_cost("bob-password", 4));
  const std::string alice = body_of(login("alice", kAlicePassword))["token"];
  const std::string bob = body_of(login("bob", "bob-password", "192.0.2.20"))["token"];
  const int writes = repo_->writes();
  const auto secret_before = repo_->get("system_default_user")->jwt_secret;

  auto change = [&](const std::string& current, const std::string& fresh) {
    return call("POST", "/api/auth/change-password",
                base::Json{{"current_password", current}, {"new_password", fresh}}.dump(),
                {{"Authorization", bearer(alice)}});
  };
  auto rule_first = change("wrong", "short");
  EXPECT_EQ(rule_first.status, 400u);
  EXPECT_EQ(body_of(rule_first)["error"], "Password must be at least 8 characters");
  auto wrong = change("wrong", "a-long-new-one");
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(body_of(wrong)["error"], "Current password is incorrect");
  EXPECT_EQ(repo_->writes(), writes);
  EXPECT_TRUE(jwt_->verify(alice));

  auto ok = change(kAlicePassword, "a-long-new-one");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body, R"({"success":true,"message":"Password changed successfully"})");
  EXPECT_TRUE(ok.header("set-cookie").empty());
  for (const auto& old : {alice, bob}) {
    EXPECT_EQ(call("GET", "/api/auth/user", {}, {{"Authorization", bearer(old)}}).status, 401u);
  }
  // The signing secret start-up loads is left alone: the key of the
  // stored secrets is derived from it.
  EXPECT_EQ(repo_->get("system_default_user")->jwt_secret, secret_before);
  EXPECT_EQ(login("alice", kAlicePassword, "192.0.2.30").status, 401u);
  const auto fresh = login("alice", "a-long-new-one", "192.0.2.30");
  ASSERT_EQ(fresh.status, 200u);
  EXPECT_TRUE(jwt_->verify(body_of(fresh)["token"].get<std::string>()));
}

}  // namespace
}  // namespace quroui::auth
