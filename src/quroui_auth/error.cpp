#include "quroui_auth/error.h"

#include <fmt/format.h>

namespace quroui::auth {

std::string AuthError::message() const {
  switch (kind_) {
    case Kind::InvalidCredentials:
      return "Invalid credentials";
    case Kind::PasswordValidation:
      return fmt::format("Password validation failed: {}", detail_);
    case Kind::UsernameValidation:
      return fmt::format("Username validation failed: {}", detail_);
    case Kind::TokenExpired:
      return "Token expired";
    case Kind::TokenInvalid:
      return fmt::format("Token invalid: {}", detail_);
    case Kind::TokenBlacklisted:
      return "Token blacklisted";
    case Kind::RateLimitExceeded:
      return "Rate limit exceeded";
    case Kind::PasswordHash:
      return fmt::format("Password hash error: {}", detail_);
  }
  return {};
}

common::ApiError AuthError::to_api_error() const {
  using common::ApiError;
  switch (kind_) {
    case Kind::InvalidCredentials:
      return ApiError::Unauthorized("Invalid username or password");
    case Kind::PasswordValidation:
    case Kind::UsernameValidation:
      return ApiError::BadRequest(detail_);
    case Kind::TokenExpired:
      return ApiError::Unauthorized("Token expired");
    case Kind::TokenInvalid:
      return ApiError::Unauthorized(detail_);
    case Kind::TokenBlacklisted:
      return ApiError::Unauthorized("Token has been revoked");
    case Kind::RateLimitExceeded:
      return ApiError::RateLimited();
    case Kind::PasswordHash:
      return ApiError::Internal(message());
  }
  return ApiError::Internal(message());
}

}  // namespace quroui::auth
