// The JSON records of the authentication endpoints. Request records take
// every key as a required string (unknown keys ignored, a key given twice
// refused, the array form accepted); response records write every key, in
// the order declared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/models/user.h"

namespace quroui::auth {

// --- requests ---------------------------------------------------------------

struct LoginRequest {
  std::string username;
  std::string password;
};
constexpr auto json_record(base::Tag<LoginRequest>) {
  using R = LoginRequest;
  return base::record<R>("LoginRequest", base::field("username", &R::username),
                         base::field("password", &R::password));
}

struct QrLoginRequest {
  std::string qr_token;
};
constexpr auto json_record(base::Tag<QrLoginRequest>) {
  using R = QrLoginRequest;
  return base::record<R>("QrLoginRequest", base::field("qr_token", &R::qr_token));
}

struct RefreshTokenRequest {
  std::string token;
};
constexpr auto json_record(base::Tag<RefreshTokenRequest>) {
  using R = RefreshTokenRequest;
  return base::record<R>("RefreshTokenRequest", base::field("token", &R::token));
}

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
};
constexpr auto json_record(base::Tag<ChangePasswordRequest>) {
  using R = ChangePasswordRequest;
  return base::record<R>("ChangePasswordRequest",
                         base::field("current_password", &R::current_password),
                         base::field("new_password", &R::new_password));
}

struct WebuiChangePasswordRequest {
  std::string new_password;
};
constexpr auto json_record(base::Tag<WebuiChangePasswordRequest>) {
  using R = WebuiChangePasswordRequest;
  return base::record<R>("WebuiChangePasswordRequest",
                         base::field("new_password", &R::new_password));
}

struct WebuiChangeUsernameRequest {
  std::string new_username;
};
constexpr auto json_record(base::Tag<WebuiChangeUsernameRequest>) {
  using R = WebuiChangeUsernameRequest;
  return base::record<R>("WebuiChangeUsernameRequest",
                         base::field("new_username", &R::new_username));
}

// Requests of the local-mode user API.
struct CreateInternalUserRequest {
  std::string username;
  std::string password_hash;
};
constexpr auto json_record(base::Tag<CreateInternalUserRequest>) {
  using R = CreateInternalUserRequest;
  return base::record<R>("CreateInternalUserRequest", base::field("username", &R::username),
                         base::field("password_hash", &R::password_hash));
}

struct SetSystemUserCredentialsRequest {
  std::string username;
  std::string password_hash;
};
constexpr auto json_record(base::Tag<SetSystemUserCredentialsRequest>) {
  using R = SetSystemUserCredentialsRequest;
  return base::record<R>("SetSystemUserCredentialsRequest", base::field("username", &R::username),
                         base::field("password_hash", &R::password_hash));
}

struct UpdatePasswordHashRequest {
  std::string password_hash;
};
constexpr auto json_record(base::Tag<UpdatePasswordHashRequest>) {
  using R = UpdatePasswordHashRequest;
  return base::record<R>("UpdatePasswordHashRequest",
                         base::field("password_hash", &R::password_hash));
}

struct UpdateUsernameRequest {
  std::string username;
};
constexpr auto json_record(base::Tag<UpdateUsernameRequest>) {
  using R = UpdateUsernameRequest;
  return base::record<R>("UpdateUsernameRequest", base::field("username", &R::username));
}

struct UpdateJwtSecretRequest {
  std::string jwt_secret;
};
constexpr auto json_record(base::Tag<UpdateJwtSecretRequest>) {
  using R = UpdateJwtSecretRequest;
  return base::record<R>("UpdateJwtSecretRequest", base::field("jwt_secret", &R::jwt_secret));
}

// --- responses --------------------------------------------------------------

struct PublicUser {
  std::string id;
  std::string username;
};
constexpr auto json_record(base::Tag<PublicUser>) {
  using R = PublicUser;
  return base::record<R>("PublicUser", base::field("id", &R::id),
                         base::field("username", &R::username));
}

struct LoginResponse {
  bool success = true;
  std::string message;
  PublicUser user;
  std::string token;

  // "success" true, "message" "Login successful".
  static LoginResponse make(PublicUser user, std::string token) {
    return LoginResponse{true, "Login successful", std::move(user), std::move(token)};
  }
};
constexpr auto json_record(base::Tag<LoginResponse>) {
  using R = LoginResponse;
  return base::record<R>("LoginResponse", base::field("success", &R::success),
                         base::field("message", &R::message), base::field("user", &R::user),
                         base::field("token", &R::token));
}

struct RefreshResponse {
  bool success = true;
  std::string token;
};
constexpr auto json_record(base::Tag<RefreshResponse>) {
  using R = RefreshResponse;
  return base::record<R>("RefreshResponse", base::field("success", &R::success),
                         base::field("token", &R::token));
}

struct WsTokenResponse {
  bool success = true;
  std::string ws_token;
  std::uint64_t expires_in = 0;
};
constexpr auto json_record(base::Tag<WsTokenResponse>) {
  using R = WsTokenResponse;
  return base::record<R>("WsTokenResponse", base::field("success", &R::success),
                         base::field("ws_token", &R::ws_token),
                         base::field("expires_in", &R::expires_in));
}

struct UserInfoResponse {
  bool success = true;
  PublicUser user;
};
constexpr auto json_record(base::Tag<UserInfoResponse>) {
  using R = UserInfoResponse;
  return base::record<R>("UserInfoResponse", base::field("success", &R::success),
                         base::field("user", &R::user));
}

struct AuthStatusResponse {
  bool success = true;
  bool needs_setup = false;
  std::uint64_t user_count = 0;
  bool is_authenticated = false;
};
constexpr auto json_record(base::Tag<AuthStatusResponse>) {
  using R = AuthStatusResponse;
  return base::record<R>("AuthStatusResponse", base::field("success", &R::success),
                         base::field("needs_setup", &R::needs_setup),
                         base::field("user_count", &R::user_count),
                         base::field("is_authenticated", &R::is_authenticated));
}

struct WebuiGenerateQrTokenResponse {
  std::string token;
  std::int64_t expires_at_ms = 0;
};
constexpr auto json_record(base::Tag<WebuiGenerateQrTokenResponse>) {
  using R = WebuiGenerateQrTokenResponse;
  return base::record<R>("WebuiGenerateQrTokenResponse", base::field("token", &R::token),
                         base::field("expires_at_ms", &R::expires_at_ms));
}

struct WebuiResetPasswordResponse {
  std::string new_password;
};
constexpr auto json_record(base::Tag<WebuiResetPasswordResponse>) {
  using R = WebuiResetPasswordResponse;
  return base::record<R>("WebuiResetPasswordResponse",
                         base::field("new_password", &R::new_password));
}

struct WebuiChangeUsernameResponse {
  std::string username;
};
constexpr auto json_record(base::Tag<WebuiChangeUsernameResponse>) {
  using R = WebuiChangeUsernameResponse;
  return base::record<R>("WebuiChangeUsernameResponse", base::field("username", &R::username));
}

// A user row as the local-mode user API hands it to the desktop host: all
// nine columns, password hash and stored JWT secret included, absent values
// as null. Only the local-only endpoints send it.
// The user row itself; only its JSON declaration differs from the row's.
struct InternalUserView : db::models::User {
  static InternalUserView of(const db::models::User& u) { return InternalUserView{u}; }
};
constexpr auto json_record(base::Tag<InternalUserView>) {
  using R = InternalUserView;
  return base::record<R>("User", base::field("id", &R::id), base::field("username", &R::username),
                         base::optional("email", &R::email, base::kNullIfAbsent),
                         base::field("password_hash", &R::password_hash),
                         base::optional("avatar_path", &R::avatar_path, base::kNullIfAbsent),
                         base::optional("jwt_secret", &R::jwt_secret, base::kNullIfAbsent),
                         base::field("created_at", &R::created_at),
                         base::field("updated_at", &R::updated_at),
                         base::optional("last_login", &R::last_login, base::kNullIfAbsent));
}

}  // namespace quroui::auth
