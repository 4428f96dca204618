#include "quroui_db/repository/user_repository.h"

#include <fmt/format.h>

#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/repository/query_support.h"

namespace quroui::db {

using models::User;
using repository_detail::lift;

namespace {

// A UNIQUE violation (the user name; the e-mail column is never written
// here) as SQLite reports it.
bool is_duplicate_name(const SqlError& error) { return error.code_text() == "2067"; }

std::expected<void, DbError> one_user_changed(std::expected<std::int64_t, SqlError> changed,
                                              std::string_view id) {
  if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
  if (*changed == 0)
    return std::unexpected(DbError::NotFound(fmt::format("User '{}' not found", id)));
  return {};
}

std::string name_taken(std::string_view username) {
  return fmt::format("Username '{}' already exists", username);
}

}  // namespace

auto SqliteUserRepository::has_users() -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<bool, DbError> {
    auto n = c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM users WHERE password_hash != ''");
    if (!n) return std::unexpected(DbError::Query(std::move(n.error())));
    return *n > 0;
  });
}

auto SqliteUserRepository::get_system_user() -> Result<std::optional<User>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_optional<User>("SELECT * FROM users WHERE id = 'system_default_user'"));
  });
}

auto SqliteUserRepository::get_primary_webui_user() -> Result<std::optional<User>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<User>, DbError> {
    auto system = c.fetch_optional<User>("SELECT * FROM users WHERE id = 'system_default_user'");
    if (!system) return std::unexpected(DbError::Query(std::move(system.error())));
    if (*system) return std::move(*system);
    return lift(c.fetch_optional<User>("SELECT * FROM users WHERE username = 'admin'"));
  });
}

auto SqliteUserRepository::set_system_user_credentials(std::string username,
                                                       std::string password_hash) -> Result<void> {
  const UserCache::WriteGuard invalidate_cache(cache_);
  const std::int64_t now = common::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto changed = c.execute(
        "UPDATE users SET username = ?, password_hash = ?, updated_at = ? "
        "WHERE id = 'system_default_user'",
        username, password_hash, now);
    if (!changed) {
      if (is_duplicate_name(changed.error())) {
        return std::unexpected(DbError::Conflict(name_taken(username)));
      }
      return std::unexpected(DbError::Query(std::move(changed.error())));
    }
    if (*changed == 0) return std::unexpected(DbError::NotFound("system_default_user not found"));
    return {};
  });
}

auto SqliteUserRepository::create_user(std::string username, std::string password_hash)
    -> Result<User> {
  const UserCache::WriteGuard invalidate_cache(cache_);
  User user;
  user.id = common::generate_prefixed_id("user");
  user.username = std::move(username);
  user.password_hash = std::move(password_hash);
  user.created_at = user.updated_at = common::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<User, DbError> {
    auto done = c.execute(
        "INSERT INTO users (id, username, password_hash, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?)",
        user.id, user.username, user.password_hash, user.created_at, user.updated_at);
    if (!done) {
      if (is_duplicate_name(done.error())) {
        return std::unexpected(DbError::Conflict(name_taken(user.username)));
      }
      return std::unexpected(DbError::Query(std::move(done.error())));
    }
    return std::move(user);
  });
}

auto SqliteUserRepository::find_by_username(std::string username) -> Result<std::optional<User>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_optional<User>("SELECT * FROM users WHERE username = ?", username));
  });
}

auto SqliteUserRepository::find_by_id(std::string id) -> Result<std::optional<User>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_optional<User>("SELECT * FROM users WHERE id = ?", id));
  });
}

auto IUserRepository::find_identity(std::string id) -> Result<std::optional<UserIdentity>> {
  auto user = co_await find_by_id(std::move(id));
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!*user) co_return std::optional<UserIdentity>();
  UserIdentity identity{std::move((*user)->id), std::move((*user)->username)};
  co_return identity;
}

auto SqliteUserRepository::find_identity(std::string id) -> Result<std::optional<UserIdentity>> {
  if (auto hit = cache_.find(id)) co_return std::move(hit);
  // Taken before the read: a write that lands while the read is under way
  // moves the generation, and what the read saw is then not kept.
  const std::uint64_t generation = cache_.generation();
  auto identity = co_await IUserRepository::find_identity(std::move(id));
  if (identity && *identity) cache_.store(**identity, generation);
  co_return identity;
}

auto SqliteUserRepository::list_users() -> Result<std::vector<User>> {
  co_return co_await db_.run(
      [&](Connection& c) { return lift(c.fetch_all<User>("SELECT * FROM users")); });
}

auto SqliteUserRepository::count_users() -> Result<std::int64_t> {
  co_return co_await db_.run(
      [&](Connection& c) { return lift(c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM users")); });
}

auto SqliteUserRepository::update_password(std::string id, std::string password_hash)
    -> Result<void> {
  const UserCache::WriteGuard invalidate_cache(cache_);
  const std::int64_t now = common::now_ms();
  co_return co_await db_.run([&](Connection& c) {
    return one_user_changed(
        c.execute("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", password_hash,
                  now, id),
        id);
  });
}

auto SqliteUserRepository::update_username(std::string id, std::string username) -> Result<void> {
  const UserCache::WriteGuard invalidate_cache(cache_);
  const std::int64_t now = common::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto changed =
        c.execute("UPDATE users SET username = ?, updated_at = ? WHERE id = ?", username, now, id);
    if (!changed && is_duplicate_name(changed.error())) {
      return std::unexpected(DbError::Conflict(name_taken(username)));
    }
    return one_user_changed(std::move(changed), id);
  });
}

auto SqliteUserRepository::update_last_login(std::string id) -> Result<void> {
  const UserCache::WriteGuard invalidate_cache(cache_);
  const std::int64_t now = common::now_ms();
  co_return co_await db_.run([&](Connection& c) {
    return one_user_changed(
        c.execute("UPDATE users SET last_login = ?, updated_at = ? WHERE id = ?", now, now, id),
        id);
  });
}

auto SqliteUserRepository::update_jwt_secret(std::string id, std::string jwt_secret)
    -> Result<void> {
  const UserCache::WriteGuard invalidate_cache(cache_);
  const std::int64_t now = common::now_ms();
  co_return co_await db_.run([&](Connection& c) {
    return one_user_changed(
        c.execute("UPDATE users SET jwt_secret = ?, updated_at = ? WHERE id = ?", jwt_secret, now,
                  id),
        id);
  });
}

auto SqliteUserRepository::end_sessions_before(std::int64_t at_s) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto changed = c.execute(
        "UPDATE users SET tokens_valid_after = ? "
        "WHERE tokens_valid_after IS NULL OR tokens_valid_after < ?",
        at_s, at_s);
    if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
    return {};
  });
}

auto SqliteUserRepository::sessions_valid_after() -> Result<std::int64_t> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(
        c.fetch_one<std::int64_t>("SELECT COALESCE(MAX(tokens_valid_after), 0) FROM users"));
  });
}

}  // namespace quroui::db
