// The auth routes over the real user table (SQLite in a scratch directory):
// the desktop host creates an account, the web UI logs in, refreshes, logs
// out and changes its password, and a restart keeps the logout, the
// sessions the change ended and the signing secret.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "quroui_auth/middleware.h"
#include "quroui_auth/password.h"
#include "quroui_auth/routes.h"
#include "quroui_auth/test_support.h"
#include "quroui_db/database.h"
#include "support/temp_dir.h"

namespace quroui::auth {
namespace {

namespace fs = std::filesystem;
using test_support::body_of;
using test_support::make_request;

class SqliteRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    auto db = db::init_database_sync(dir_ / "pellix-backend.db");
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    repo_ = std::make_shared<db::SqliteUserRepository>(*db_);
  }
  void TearDown() override {
    if (db_) db_->close_sync();
  }

  // A server start: the secret as start-up resolves it, the revoked tokens
  // from the data directory, the sessions ended by a password change.
  void start(bool local_mode) {
    auto system = test_support::run_task(repo_->get_system_user());
    ASSERT_TRUE(system && *system);
    std::optional<std::string> stored = (*system)->jwt_secret;
    if (stored && stored->empty()) stored.reset();
    auto [secret, generated] = resolve_jwt_secret(std::nullopt, stored);
    if (generated) {
      ASSERT_TRUE(
          test_support::run_task(repo_->update_jwt_secret(std::string(kSystemUserId), secret)));
    }
    auto revoked = RevokedTokens::open(dir_ / kRevokedTokensFileName, 1'700'000'000);
    ASSERT_TRUE(revoked) << revoked.error();
    auto valid_after = test_support::run_task(repo_->sessions_valid_after());
    ASSERT_TRUE(valid_after);
    auto jwt = std::make_shared<JwtService>(
        secret,
        JwtOptions{.clock = clock_, .revoked = *revoked, .sessions_valid_after = *valid_after});
    routes_ = auth_routes(AuthRouterState{jwt, repo_, std::make_shared<const CookieConfig>(),
                                          std::make_shared<QrTokenStore>(clock_), local_mode},
                          AuthRouteOptions{clock_, std::chrono::milliseconds(60000)});
  }
  base::HttpResponse call(std::string method, std::string path, std::string body = {},
                          std::optional<std::string> token = std::nullopt) {
    auto req = make_request(std::move(method), std::move(path), std::move(body));
    if (token) req.headers.add("Authorization", "Bearer " + *token);
    return test_support::send(routes_.router, std::move(req));
  }

  testkit::TempDir dir_{"quroui_auth_db"};
  std::optional<db::Database> db_;
  std::shared_ptr<db::SqliteUserRepository> repo_;
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  Clock clock_ = [this] { return now_.load(); };
  AuthRoutes routes_;
};

TEST_F(SqliteRoutesTest, AccountLifeAcrossRestarts) {
  start(true);
  EXPECT_EQ(body_of(call("GET", "/api/auth/status"))["needs_setup"], true);
  const std::string hash = *hash_password_with_cost("first-password", 4);
  auto created = call("POST", "/api/auth/internal/users",
                      base::Json{{"username", "alice"}, {"password_hash", hash}}.dump());
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(body_of(created)["data"]["password_hash"], hash);
  auto dup = call("POST", "/api/auth/internal/users",
                  base::Json{{"username", "alice"}, {"password_hash", "x"}}.dump());
  EXPECT_EQ(dup.status, 409u);
  EXPECT_EQ(body_of(dup)["error"], "Username 'alice' already exists");

  start(false);
  EXPECT_EQ(body_of(call("GET", "/api/auth/status"))["needs_setup"], false);
  auto login = call("POST", "/login", R"({"username":"alice","password":"first-password"})");
  ASSERT_EQ(login.status, 200u) << login.body;
  const std::string token = body_of(login)["token"];
  now_ += 2000;  // a refresh in the same second would sign the very same token
  const std::string refreshed =
      body_of(call("POST", "/api/auth/refresh", base::Json{{"token", token}}.dump()))["token"];
  EXPECT_EQ(call("POST", "/logout", {}, token).status, 200u);
  EXPECT_EQ(call("GET", "/api/auth/user", {}, token).status, 401u);

  start(false);  // a restart
  auto after_restart = call("GET", "/api/auth/user", {}, token);
  EXPECT_EQ(after_restart.status, 401u);
  EXPECT_EQ(body_of(after_restart)["error"], "Invalid or expired token");
  EXPECT_EQ(call("GET", "/api/auth/user", {}, refreshed).status, 200u);

  const auto secret_before = (*test_support::run_task(repo_->get_system_user()))->jwt_secret;
  auto changed =
      call("POST", "/api/auth/change-password",
           R"({"current_password":"first-password","new_password":"second-password"})", refreshed);
  ASSERT_EQ(changed.status, 200u) << changed.body;
  start(false);
  EXPECT_EQ(call("GET", "/api/auth/user", {}, refreshed).status, 401u);
  // The key of the stored secrets is derived from this secret at start.
  EXPECT_EQ((*test_support::run_task(repo_->get_system_user()))->jwt_secret, secret_before);
  EXPECT_EQ(call("POST", "/login", R"({"username":"alice","password":"second-password"})").status,
            200u);
}

}  // namespace
}  // namespace quroui::auth
