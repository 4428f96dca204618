// The local-only endpoints: the desktop host's user API, the web-UI
// administrator account and QR-code login.
#include <gtest/gtest.h>

#include "quroui_auth/routes_fixture.h"

namespace quroui::auth {
namespace {

using test_support::AuthRoutesTest;
using test_support::body_of;

class LocalRoutesTest : public AuthRoutesTest {
 protected:
  void SetUp() override { build(true); }
};

TEST_F(LocalRoutesTest, EveryLocalOnlyEndpointRefusesOutsideLocalMode) {
  build(false);
  const std::pair<const char*, const char*> endpoints[] = {
      {"GET", "/api/auth/internal/users"},
      {"POST", "/api/auth/internal/users"},
      {"GET", "/api/auth/internal/users/system"},
      {"POST", "/api/auth/internal/users/system/credentials"},
      {"GET", "/api/auth/internal/users/by-username/alice"},
      {"GET", "/api/auth/internal/users/u1"},
      {"POST", "/api/auth/internal/users/u1/password"},
      {"POST", "/api/auth/internal/users/u1/username"},
      {"POST", "/api/auth/internal/users/u1/jwt-secret"},
      {"POST", "/api/auth/internal/users/u1/last-login"},
      {"POST", "/api/webui/change-password"},
      {"POST", "/api/webui/change-username"},
      {"POST", "/api/webui/reset-password"},
      {"POST", "/api/webui/generate-qr-token"},
  };
  for (auto [method, path] : endpoints) {
    // A malformed body does not change the answer.
    auto res = call(method, path, "{malformed");
    EXPECT_EQ(res.status, 403u) << path;
    EXPECT_EQ(body_of(res)["code"], "FORBIDDEN") << path;
    EXPECT_EQ(body_of(res)["error"], "Forbidden.") << path;
  }
  EXPECT_EQ(repo_->writes(), 0);
}

TEST_F(LocalRoutesTest, InternalUserApi) {
  auto system = body_of(call("GET", "/api/auth/internal/users/system"));
  EXPECT_EQ(system["data"]["id"], "system_default_user");
  EXPECT_EQ(system["data"]["password_hash"], "");
  EXPECT_TRUE(system["data"]["jwt_secret"].is_null());
  EXPECT_EQ(system["data"].size(), 9u);

  auto created =
      call("POST", "/api/auth/internal/users", R"({"username":"Alice","password_hash":"h"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id = body_of(created)["data"]["id"];
  EXPECT_TRUE(id.starts_with("user_"));

  struct Case {
    const char* method;
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;  // the body for 200, "error" otherwise
  };
  const Case cases[] = {
      {"POST", "/api/auth/internal/users", R"({"username":"alice","password_hash":"h"})", 409,
       "Username 'alice' already exists"},
      {"POST", "/api/auth/internal/users", R"({"username":null,"password_hash":"h"})", 400,
       "Invalid JSON request body."},
      {"POST", "/api/auth/internal/users", R"({"username":"","password_hash":"","extra":1})", 200,
       ""},
      {"GET", "/api/auth/internal/users/by-username/nobody", "", 200,
       R"({"success":true,"data":null})"},
      {"GET", "/api/auth/internal/users/unknown-id", "", 200, R"({"success":true,"data":null})"},
      {"POST", "/api/auth/internal/users/unknown-id/password", R"({"password_hash":"x"})", 404,
       "User 'unknown-id' not found"},
      {"POST", "/api/auth/internal/users/u1/username", R"({"username":"admin"})", 409,
       "Username 'admin' already exists"},
      {"POST", "/api/auth/internal/users/u1/password", R"({"password_hash":"new-hash"})", 200,
       R"({"success":true,"data":null})"},
      {"POST", "/api/auth/internal/users/system/credentials",
       R"({"username":"root","password_hash":"$2b$04$h"})", 200, R"({"success":true,"data":null})"},
      {"POST", "/api/auth/internal/users/u1/last-login", "", 200,
       R"({"success":true,"data":null})"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body << ": " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(body_of(res)["error"], c.answer) << c.path;
    } else if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer) << c.path;
    }
  }
  EXPECT_EQ(repo_->get("u1")->password_hash, "new-hash");  // stored as given
  EXPECT_EQ(repo_->get("system_default_user")->username, "root");
  EXPECT_EQ(repo_->get("u1")->last_login, 5000);
  auto by_name = body_of(call("GET", "/api/auth/internal/users/by-username/Alice"));
  EXPECT_EQ(by_name["data"]["id"], id);  // names are case-sensitive: "Alice" is not "alice"
  EXPECT_EQ(body_of(call("GET", "/api/auth/internal/users"))["data"].size(), 4u);

  // Storing a secret does not touch the running one.
  const std::string token = *jwt_->sign("u1", "alice");
  EXPECT_EQ(call("POST", "/api/auth/internal/users/system_default_user/jwt-secret",
                 R"({"jwt_secret":"stored-for-next-start"})")
                .status,
            200u);
  EXPECT_TRUE(jwt_->verify(token));
  EXPECT_EQ(repo_->get("system_default_user")->jwt_secret, "stored-for-next-start");
  EXPECT_EQ(logs_.all_text().find("stored-for-next-start"), std::string::npos);

  repo_->remove("system_default_user");
  EXPECT_EQ(call("GET", "/api/auth/internal/users/system").body, R"({"success":true,"data":null})");
  auto missing = call("POST", "/api/auth/internal/users/system/credentials",
                      R"({"username":"x","password_hash":"y"})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(body_of(missing)["error"], "system_default_user not found");
  repo_->fail_all(true);
  auto failed = call("GET", "/api/auth/internal/users");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(body_of(failed)["error"], "Internal server error.");
}

TEST_F(LocalRoutesTest, AdministratorAccount) {
  auto reset = [&] {
    auto res = call("POST", "/api/webui/reset-password");
    EXPECT_EQ(res.status, 200u) << res.body;
    return body_of(res)["data"]["new_password"].get<std::string>();
  };
  const std::string first = reset();
  const std::string second = reset();
  EXPECT_EQ(first.size(), 16u);
  EXPECT_NE(first, second);
  const std::string stored = repo_->get("system_default_user")->password_hash;
  EXPECT_EQ(verify_password(second, stored), true);
  EXPECT_EQ(verify_password(first, stored), false);
  EXPECT_EQ(logs_.all_text().find(second), std::string::npos);

  auto weak = call("POST", "/api/webui/change-password", R"({"new_password":"Password"})");
  EXPECT_EQ(weak.status, 400u);
  EXPECT_EQ(body_of(weak)["error"], "Password is too common");
  auto changed = call("POST", "/api/webui/change-password", R"({"new_password":"a fine one"})");
  EXPECT_EQ(changed.body, R"({"success":true,"message":"Password changed successfully"})");
  EXPECT_EQ(verify_password("a fine one", repo_->get("system_default_user")->password_hash), true);

  const int writes = repo_->writes();
  auto same =
      call("POST", "/api/webui/change-username", "{\"new_username\":\" admin\xE3\x80\x80\"}");
  EXPECT_EQ(same.body, R"({"success":true,"data":{"username":"admin"}})");
  EXPECT_EQ(repo_->writes(), writes);  // nothing written
  auto taken = call("POST", "/api/webui/change-username", R"({"new_username":"alice"})");
  EXPECT_EQ(taken.status, 500u);
  auto bad = call("POST", "/api/webui/change-username", R"({"new_username":"-x-"})");
  EXPECT_EQ(body_of(bad)["error"], "Username must not start or end with a hyphen or underscore");
  EXPECT_EQ(call("POST", "/api/webui/change-username", R"({"new_username":"boss"})").body,
            R"({"success":true,"data":{"username":"boss"}})");

  // Without the system row and without an "admin", there is no administrator.
  repo_->remove("system_default_user");
  for (const char* path :
       {"/api/webui/reset-password", "/api/webui/change-password", "/api/webui/change-username"}) {
    auto res = call("POST", path, R"({"new_password":"long enough","new_username":"valid"})");
    EXPECT_EQ(res.status, 404u) << path;
    EXPECT_EQ(body_of(res)["error"], "No WebUI admin user configured") << path;
  }
}

TEST_F(LocalRoutesTest, QrLogin) {
  auto page = call("GET", "/qr-login?token=abc");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>QR Login - QuroUI</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Error: No token provided"), std::string::npos);

  auto generated = call("POST", "/api/webui/generate-qr-token");
  ASSERT_EQ(generated.status, 200u);
  const auto data = body_of(generated)["data"];
  EXPECT_EQ(data["expires_at_ms"], now_.load() + 300000);
  const std::string token = data["token"];

  auto ok = call("POST", "/api/auth/qr-login", base::Json{{"qr_token", token}}.dump());
  ASSERT_EQ(ok.status, 200u) << ok.body;
  auto body = body_of(ok);
  EXPECT_EQ(body["user"], (base::Json{{"id", "system_default_user"}, {"username", "admin"}}));
  EXPECT_EQ(body["message"], "Login successful");
  EXPECT_TRUE(ok.header("set-cookie")
                  .starts_with("quroui-session=" + body["token"].get<std::string>() + ";"));

  auto again = call("POST", "/api/auth/qr-login", base::Json{{"qr_token", token}}.dump());
  EXPECT_EQ(again.status, 401u);
  EXPECT_EQ(body_of(again)["error"], "QR token already used");
  EXPECT_EQ(body_of(call("POST", "/api/auth/qr-login", R"({"qrToken":"x"})"))["error"],
            "Invalid JSON request body.");

  // Without an administrator the token is spent all the same.
  const std::string orphan = body_of(call("POST", "/api/webui/generate-qr-token"))["data"]["token"];
  repo_->remove("system_default_user");
  auto none =
      call("POST", "/api/auth/qr-login", base::Json{{"qr_token", orphan}}.dump(), {}, "192.0.2.50");
  EXPECT_EQ(none.status, 500u);
  repo_->add("system_default_user", "admin", "");
  auto spent =
      call("POST", "/api/auth/qr-login", base::Json{{"qr_token", orphan}}.dump(), {}, "192.0.2.50");
  EXPECT_EQ(body_of(spent)["error"], "QR token already used");

  const std::string late = body_of(call("POST", "/api/webui/generate-qr-token"))["data"]["token"];
  now_ += 300001;
  auto expired =
      call("POST", "/api/auth/qr-login", base::Json{{"qr_token", late}}.dump(), {}, "192.0.2.51");
  EXPECT_EQ(body_of(expired)["error"], "QR token expired");
}

// Every answer that carries a credential (a session, WebSocket or one-time
// login token, a new password, the stored hashes and signing secrets of the
// user API) tells every cache to keep none of it.
TEST_F(LocalRoutesTest, AnswersThatCarryACredentialAreNeverStored) {
  const std::string session = body_of(login("alice", kAlicePassword))["token"];
  const std::string qr = body_of(call("POST", "/api/webui/generate-qr-token"))["data"]["token"];
  struct Case {
    const char* method;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/login",
       base::Json{{"username", "alice"}, {"password", kAlicePassword}}.dump()},
      {"POST", "/api/auth/qr-login", base::Json{{"qr_token", qr}}.dump()},
      {"POST", "/api/auth/refresh", base::Json{{"token", session}}.dump()},
      {"GET", "/api/ws-token", ""},
      {"POST", "/api/webui/generate-qr-token", ""},
      {"POST", "/api/webui/reset-password", ""},
      {"GET", "/api/auth/internal/users", ""},
      {"POST", "/api/auth/internal/users", R"({"username":"bob","password_hash":"h"})"},
      {"GET", "/api/auth/internal/users/system", ""},
      {"GET", "/api/auth/internal/users/by-username/alice", ""},
      {"GET", "/api/auth/internal/users/u1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = call(c.method, c.path, c.body, {{"Authorization", bearer(session)}});
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
  }
}

}  // namespace
}  // namespace quroui::auth
