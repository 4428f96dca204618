// The auth routes over an in-memory user table, with test clocks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "quroui_auth/password.h"
#include "quroui_auth/routes.h"
#include "quroui_auth/test_support.h"

namespace quroui::auth::test_support {

class AuthRoutesTest : public ::testing::Test {
 protected:
  static constexpr const char* kAlicePassword = "correct-horse";

  AuthRoutesTest() {
    static const std::string alice_hash = *hash_password_with_cost(kAlicePassword, 4);
    repo_->add("u1", "alice", alice_hash);
  }

  void build(bool local_mode) {
    state_ = AuthRouterState{jwt_, repo_, cookies_, qr_, local_mode};
    routes_ = auth_routes(state_, AuthRouteOptions{clock_, std::chrono::milliseconds(60000)});
  }

  base::HttpResponse call(std::string method, std::string path, std::string body = {},
                          std::initializer_list<std::pair<const char*, std::string>> headers = {},
                          std::string peer = "192.0.2.10") {
    auto req = make_request(std::move(method), std::move(path), std::move(body), std::move(peer));
    for (const auto& [n, v] : headers) req.headers.add(n, v);
    return send(routes_.router, std::move(req));
  }
  base::HttpResponse login(const std::string& username, const std::string& password,
                           std::string peer = "192.0.2.10") {
    base::Json body{{"username", username}, {"password", password}};
    return call("POST", "/login", body.dump(), {}, std::move(peer));
  }
  static std::string bearer(const std::string& token) { return "Bearer " + token; }

  std::atomic<std::int64_t> now_{1'700'000'000'000};
  Clock clock_ = [this] { return now_.load(); };
  std::shared_ptr<FakeUserRepository> repo_ = std::make_shared<FakeUserRepository>();
  std::shared_ptr<JwtService> jwt_ =
      std::make_shared<JwtService>("secret", JwtOptions{clock_, nullptr});
  std::shared_ptr<const CookieConfig> cookies_ = std::make_shared<const CookieConfig>();
  std::shared_ptr<QrTokenStore> qr_ = std::make_shared<QrTokenStore>(clock_);
  AuthRouterState state_;
  AuthRoutes routes_;
  LogCapture logs_;
};

}  // namespace quroui::auth::test_support
