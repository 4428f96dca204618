// Login accounts (table `users`), among them the built-in system user
// "system_default_user" that local mode acts as.
//
//   auto repo = std::make_shared<SqliteUserRepository>(db);
//   auto user = co_await repo->create_user("alice", hash);   // id "user_<uuid v7>"
//   co_await repo->update_last_login(user->id);
//
// Password hashes and JWT secrets are opaque texts, stored and returned as
// given (the authentication subsystem hashes and makes them). The
// repository makes the ids of new accounts and stamps every time. Names and
// ids compare byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/user.h"
#include "quroui_db/repository/user_cache.h"

namespace quroui::db {

class IUserRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;
  using User = models::User;

  virtual ~IUserRepository() = default;

  // True when some account has a password (a non-empty hash).
  virtual Result<bool> has_users() = 0;
  virtual Result<std::optional<User>> get_system_user() = 0;
  // The system user, or else the account named "admin".
  virtual Result<std::optional<User>> get_primary_webui_user() = 0;
  // Sets the system user's name and password hash. Conflict "Username '{}'
  // already exists" when another account has the name; NotFound
  // "system_default_user not found" when there is no system user.
  virtual Result<void> set_system_user_credentials(std::string username,
                                                   std::string password_hash) = 0;
  // A new account with a fresh id. Conflict "Username '{}' already exists".
  virtual Result<User> create_user(std::string username, std::string password_hash) = 0;
  virtual Result<std::optional<User>> find_by_username(std::string username) = 0;
  virtual Result<std::optional<User>> find_by_id(std::string id) = 0;
  // The id and current name of account `id`, for authenticating a request.
  // The SQLite repository answers from memory when it can (see UserCache):
  // a write made through it is seen at once, one made around it within the
  // cache's maximum age. This default reads the row every time.
  virtual Result<std::optional<UserIdentity>> find_identity(std::string id);
  virtual Result<std::vector<User>> list_users() = 0;
  // Every account, the system user included.
  virtual Result<std::int64_t> count_users() = 0;
  // The four updates move updated_at too; NotFound "User '{id}' not found"
  // when there is no such account.
  virtual Result<void> update_password(std::string id, std::string password_hash) = 0;
  // Conflict "Username '{}' already exists" when another account has it.
  virtual Result<void> update_username(std::string id, std::string username) = 0;
  // last_login and updated_at take the same time.
  virtual Result<void> update_last_login(std::string id) = 0;
  virtual Result<void> update_jwt_secret(std::string id, std::string jwt_secret) = 0;
  // Ends every session issued before `at_s` (seconds since the epoch) for
  // every account, for good: each row's tokens_valid_after moves to `at_s`
  // unless it is later already.
  virtual Result<void> end_sessions_before(std::int64_t at_s) = 0;
  // The latest tokens_valid_after of any account; 0 when none is set.
  virtual Result<std::int64_t> sessions_valid_after() = 0;
};

class SqliteUserRepository final : public IUserRepository {
 public:
  explicit SqliteUserRepository(Database db) : db_(std::move(db)) {}

  Result<bool> has_users() override;
  Result<std::optional<User>> get_system_user() override;
  Result<std::optional<User>> get_primary_webui_user() override;
  Result<void> set_system_user_credentials(std::string username,
                                           std::string password_hash) override;
  Result<User> create_user(std::string username, std::string password_hash) override;
  Result<std::optional<User>> find_by_username(std::string username) override;
  Result<std::optional<User>> find_by_id(std::string id) override;
  // A cache hit completes without suspending: no thread hop.
  Result<std::optional<UserIdentity>> find_identity(std::string id) override;
  Result<std::vector<User>> list_users() override;
  Result<std::int64_t> count_users() override;
  Result<void> update_password(std::string id, std::string password_hash) override;
  Result<void> update_username(std::string id, std::string username) override;
  Result<void> update_last_login(std::string id) override;
  Result<void> update_jwt_secret(std::string id, std::string jwt_secret) override;
  Result<void> end_sessions_before(std::int64_t at_s) override;
  Result<std::int64_t> sessions_valid_after() override;

 private:
  Database db_;
  // Every operation that writes `users` invalidates it (UserCache::WriteGuard).
  UserCache cache_;
};

}  // namespace quroui::db
