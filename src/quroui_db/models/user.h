// Row of `users`: login accounts, among them the built-in system user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// The password hash and the JWT secret never leave the backend: the JSON
// form below leaves them out.
struct User {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::string password_hash;
  std::optional<std::string> avatar_path;
  std::optional<std::string> jwt_secret;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_login;
  // No session token issued before this second (since the epoch) counts:
  // set for every account when a password changes.
  std::optional<std::int64_t> tokens_valid_after;

  friend bool operator==(const User&, const User&) = default;
};
constexpr auto sql_row(base::Tag<User>) {
  using R = User;
  return row<R>(column("id", &R::id), column("username", &R::username), column("email", &R::email),
                column("password_hash", &R::password_hash), column("avatar_path", &R::avatar_path),
                column("jwt_secret", &R::jwt_secret), column("created_at", &R::created_at),
                column("updated_at", &R::updated_at), column("last_login", &R::last_login),
                column("tokens_valid_after", &R::tokens_valid_after));
}

// The JSON form in which the authentication routes return a user: "id",
// "username", "email", "avatar_path", "created_at", "updated_at",
// "last_login" in this order, absent values written as null. No password
// hash, no JWT secret.
constexpr auto json_record(base::Tag<User>) {
  using R = User;
  return base::record<R>("User", base::field("id", &R::id), base::field("username", &R::username),
                         base::optional("email", &R::email, base::kNullIfAbsent),
                         base::optional("avatar_path", &R::avatar_path, base::kNullIfAbsent),
                         base::field("created_at", &R::created_at),
                         base::field("updated_at", &R::updated_at),
                         base::optional("last_login", &R::last_login, base::kNullIfAbsent));
}

}  // namespace quroui::db::models
