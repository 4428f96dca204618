#include "quroui_auth/error.h"

#include <gtest/gtest.h>

#include "base/record.h"
#include "quroui_auth/records.h"

namespace quroui::auth {
namespace {

TEST(AuthError, DisplayTextsAndHttpForms) {
  struct Case {
    AuthError error;
    const char* display;
    unsigned status;
    const char* code;
    const char* client_error;
  };
  const Case cases[] = {
      {AuthError::InvalidCredentials(), "Invalid credentials", 401, "UNAUTHORIZED",
       "Invalid username or password"},
      {AuthError::PasswordValidation("Password is too common"),
       "Password validation failed: Password is too common", 400, "BAD_REQUEST",
       "Password is too common"},
      {AuthError::UsernameValidation(
           "Username may only contain letters, digits, underscores, and hyphens"),
       "Username validation failed: Username may only contain letters, digits, underscores, and "
       "hyphens",
       400, "BAD_REQUEST", "Username may only contain letters, digits, underscores, and hyphens"},
      {AuthError::TokenExpired(), "Token expired", 401, "UNAUTHORIZED", "Token expired"},
      {AuthError::TokenInvalid("QR token expired"), "Token invalid: QR token expired", 401,
       "UNAUTHORIZED", "QR token expired"},
      {AuthError::TokenBlacklisted(), "Token blacklisted", 401, "UNAUTHORIZED",
       "Token has been revoked"},
      {AuthError::RateLimitExceeded(), "Rate limit exceeded", 429, "RATE_LIMITED", "Rate limited"},
      {AuthError::PasswordHash("invalid hash"), "Password hash error: invalid hash", 500,
       "INTERNAL_ERROR", "Internal server error."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    auto api = c.error.to_api_error();
    EXPECT_EQ(api.status(), c.status) << c.display;
    EXPECT_EQ(api.code(), c.code) << c.display;
    EXPECT_EQ(api.public_message(), c.client_error) << c.display;
    EXPECT_TRUE(api.into_response().header("retry-after").empty());
  }
  // The internal variant keeps the detail for the log.
  EXPECT_EQ(AuthError::PasswordHash("x").to_api_error().message(), "Password hash error: x");
}

TEST(AuthRecords, RequestsReadStrictlyAndResponsesWriteInOrder) {
  struct Case {
    const char* body;
    bool reads;
  };
  const Case login[] = {
      {R"({"username":"a","password":"b","remember":true})", true},
      {R"({"username":"a"})", false},
      {R"({"username":"a","password":null})", false},
      {R"(["a","b"])", true},
      {R"(["a"])", false},
      {R"({"username":"a","password":"b","password":"c"})", false},
      {R"({"username":"a","password":5})", false},
  };
  for (const auto& c : login)
    EXPECT_EQ(base::read_json<LoginRequest>(c.body).has_value(), c.reads) << c.body;
  EXPECT_FALSE(base::read_json<QrLoginRequest>(R"({"qrToken":"t"})"));

  EXPECT_EQ(
      base::write_json(LoginResponse::make(PublicUser{"u1", "alice"}, "tok")),
      R"({"success":true,"message":"Login successful","user":{"id":"u1","username":"alice"},"token":"tok"})");
  EXPECT_EQ(base::write_json(AuthStatusResponse{true, false, 3, true}),
            R"({"success":true,"needs_setup":false,"user_count":3,"is_authenticated":true})");
  EXPECT_EQ(base::write_json(WebuiGenerateQrTokenResponse{"t", 1700000300000}),
            R"({"token":"t","expires_at_ms":1700000300000})");

  db::models::User u;
  u.id = "system_default_user";
  u.username = "admin";
  u.created_at = 1;
  u.updated_at = 2;
  EXPECT_EQ(
      base::write_json(InternalUserView::of(u)),
      R"({"id":"system_default_user","username":"admin","email":null,"password_hash":"",)"
      R"("avatar_path":null,"jwt_secret":null,"created_at":1,"updated_at":2,"last_login":null})");
}

}  // namespace
}  // namespace quroui::auth
