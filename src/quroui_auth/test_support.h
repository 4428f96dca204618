// Test helpers: capturing log events, running tasks to completion, an
// in-memory user table and requests through a router.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/testing.h"
#include "quroui_common/id.h"
#include "quroui_db/repository/user_repository.h"

namespace quroui::auth::test_support {

using base::testing::CapturedEvent;
using base::testing::LogCapture;
using base::testing::run_task;

// The user table in memory, with the repository's contract (conflicts, not
// found texts, times) and a switch that makes every call fail.
class FakeUserRepository final : public db::IUserRepository {
 public:
  using DbError = db::DbError;

  FakeUserRepository() { add("system_default_user", "admin", ""); }

  // Inserts a row directly.
  User& add(std::string id, std::string username, std::string hash) {
    User u;
    u.id = id;
    u.username = std::move(username);
    u.password_hash = std::move(hash);
    u.created_at = u.updated_at = 1000;
    std::lock_guard lock(mu_);
    return users_[id] = std::move(u);
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mu_);
    users_.erase(id);
  }
  std::optional<User> get(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = users_.find(id);
    if (it == users_.end()) return std::nullopt;
    return it->second;
  }
  // Every later call fails with a query error.
  void fail_all(bool on) { fail_ = on; }
  // Only update_last_login fails.
  void fail_last_login(bool on) { fail_last_login_ = on; }
  int writes() const { return writes_; }

  Result<bool> has_users() override {
    if (auto e = failure()) co_return std::unexpected(*e);
    std::lock_guard lock(mu_);
    for (auto& [id, u] : users_) {
      if (!u.password_hash.empty()) co_return true;
    }
    co_return false;
  }
  Result<std::optional<User>> get_system_user() override {
    if (auto e = failure()) co_return std::unexpected(*e);
    co_return get("system_default_user");
  }
  Result<std::optional<User>> get_primary_webui_user() override {
    if (auto e = failure()) co_return std::unexpected(*e);
    if (auto s = get("system_default_user")) co_return s;
    co_return by_name("admin");
  }
  Result<void> set_system_user_credentials(std::string username, std::string hash) override {
    if (auto e = failure()) co_return std::unexpected(*e);
    std::lock_guard lock(mu_);
    auto it = users_.find("system_default_user");
    if (it == users_.end())
      co_return std::unexpected(DbError::NotFound("system_default_user not found"));
    if (taken_by_other(username, it->first)) co_return std::unexpected(conflict(username));
    it->second.username = std::move(username);
    it->second.password_hash = std::move(hash);
    ++writes_;
    co_return std::expected<void, DbError>{};
  }
  Result<User> create_user(std::string username, std::string hash) override {
    if (auto e = failure()) co_return std::unexpected(*e);
    std::lock_guard lock(mu_);
    if (taken_by_other(username, "")) co_return std::unexpected(conflict(username));
    User u;
    u.id = common::generate_prefixed_id("user");
    u.username = std::move(username);
    u.password_hash = std::move(hash);
    u.created_at = u.updated_at = 2000;
    users_[u.id] = u;
    ++writes_;
    co_return u;
  }
  Result<std::optional<User>> find_by_username(std::string username) override {
    if (auto e = failure()) co_return std::unexpected(*e);
    co_return by_name(username);
  }
  Result<std::optional<User>> find_by_id(std::string id) override {
    if (auto e = failure()) co_return std::unexpected(*e);
    co_return get(id);
  }
  Result<std::vector<User>> list_users() override {
    if (auto e = failure()) co_return std::unexpected(*e);
    std::lock_guard lock(mu_);
    std::vector<User> out;
    for (auto& [id, u] : users_) out.push_back(u);
    co_return out;
  }
  Result<void> end_sessions_before(std::int64_t at_s) override {
    if (auto e = failure()) co_return std::unexpected(*e);
    std::lock_guard lock(mu_);
    sessions_valid_after_ = std::max(sessions_valid_after_, at_s);
    ++writes_;
    co_return std::expected<void, DbError>{};
  }
  Result<std::int64_t> sessions_valid_after() override {
    if (auto e = failure()) co_return std::unexpected(*e);
    std::lock_guard lock(mu_);
    co_return sessions_valid_after_;
  }
  Result<std::int64_t> count_users() override {
    if (auto e = failure()) co_return std::unexpected(*e);
    std::lock_guard lock(mu_);
    co_return static_cast<std::int64_t>(users_.size());
  }
  Result<void> update_password(std::string id, std::string hash) override {
    co_return update(id, [&](User& u) { u.password_hash = hash; });
  }
  Result<void> update_username(std::string id, std::string username) override {
    {
      std::lock_guard lock(mu_);
      if (!fail_ && taken_by_other(username, id)) co_return std::unexpected(conflict(username));
    }
    co_return update(id, [&](User& u) { u.username = username; });
  }
  Result<void> update_last_login(std::string id) override {
    if (fail_last_login_) co_return std::unexpected(query_error());
    co_return update(id, [](User& u) { u.last_login = u.updated_at = 5000; });
  }
  Result<void> update_jwt_secret(std::string id, std::string secret) override {
    co_return update(id, [&](User& u) { u.jwt_secret = secret; });
  }

 private:
  static DbError query_error() {
    return DbError::Query(db::SqlError::database(10, "disk I/O error"));
  }
  static DbError conflict(const std::string& name) {
    return DbError::Conflict("Username '" + name + "' already exists");
  }
  std::optional<DbError> failure() const {
    if (fail_) return query_error();
    return std::nullopt;
  }
  bool taken_by_other(const std::string& name, const std::string& id) const {
    for (auto& [other, u] : users_) {
      if (u.username == name && other != id) return true;
    }
    return false;
  }
  std::optional<User> by_name(const std::string& name) {
    std::lock_guard lock(mu_);
    for (auto& [id, u] : users_) {
      if (u.username == name) return u;
    }
    return std::nullopt;
  }
  template <class F>
  std::expected<void, DbError> update(const std::string& id, F f) {
    if (fail_) return std::unexpected(query_error());
    std::lock_guard lock(mu_);
    auto it = users_.find(id);
    if (it == users_.end())
      return std::unexpected(DbError::NotFound("User '" + id + "' not found"));
    f(it->second);
    ++writes_;
    return {};
  }

  std::mutex mu_;
  std::map<std::string, User> users_;
  bool fail_ = false;
  bool fail_last_login_ = false;
  int writes_ = 0;
  std::int64_t sessions_valid_after_ = 0;
};

// A request as the server would hand it over, from a non-loopback peer.
inline base::http::Request make_request(std::string method, std::string path, std::string body = {},
                                        std::string peer = "192.0.2.10") {
  base::http::Request req;
  req.method = std::move(method);
  req.target = path;
  auto q = path.find('?');
  req.path = path.substr(0, q);
  if (q != std::string::npos) req.query = path.substr(q + 1);
  req.body = std::move(body);
  if (!req.body.empty()) req.headers.add("content-type", "application/json");
  req.peer.address = std::move(peer);
  req.peer.loopback = req.peer.address == "127.0.0.1" || req.peer.address == "::1";
  return req;
}

// Runs `req` through `router` to its answer.
inline base::HttpResponse send(const base::http::Router& router, base::http::Request req) {
  auto task = [](const base::http::Router& r,
                 base::http::Request q) -> base::Task<base::HttpResponse> {
    co_return co_await r.handle(q);
  };
  return run_task(task(router, std::move(req)));
}

// The body of an answer as JSON (null when it is not JSON).
inline base::Json body_of(const base::HttpResponse& res) {
  return base::Json::parse(res.body, nullptr, false);
}

}  // namespace quroui::auth::test_support
