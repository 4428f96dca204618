// AuthError: the error of the authentication component, with its display
// text (for logs and for messages that embed it) and its conversion into the
// ApiError a handler answers.
#pragma once

#include <string>

#include "quroui_common/error.h"

namespace quroui::auth {

class AuthError {
 public:
  enum class Kind {
    InvalidCredentials,
    PasswordValidation,  // the rule's message
    UsernameValidation,  // the rule's message
    TokenExpired,
    TokenInvalid,  // the reason
    TokenBlacklisted,
    RateLimitExceeded,
    PasswordHash,  // the library's or task's error text
  };

  static AuthError InvalidCredentials() { return {Kind::InvalidCredentials, {}}; }
  static AuthError PasswordValidation(std::string m) {
    return {Kind::PasswordValidation, std::move(m)};
  }
  static AuthError UsernameValidation(std::string m) {
    return {Kind::UsernameValidation, std::move(m)};
  }
  static AuthError TokenExpired() { return {Kind::TokenExpired, {}}; }
  static AuthError TokenInvalid(std::string reason) {
    return {Kind::TokenInvalid, std::move(reason)};
  }
  static AuthError TokenBlacklisted() { return {Kind::TokenBlacklisted, {}}; }
  static AuthError RateLimitExceeded() { return {Kind::RateLimitExceeded, {}}; }
  static AuthError PasswordHash(std::string text) { return {Kind::PasswordHash, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload of the kinds that carry one; empty otherwise.
  const std::string& detail() const { return detail_; }

  // "Invalid credentials", "Password validation failed: {}", "Username
  // validation failed: {}", "Token expired", "Token invalid: {}", "Token
  // blacklisted", "Rate limit exceeded", "Password hash error: {}".
  std::string message() const;

  // 401 "Invalid username or password" / 400 with the rule's message alone /
  // 401 "Token expired" / 401 with the reason alone / 401 "Token has been
  // revoked" / 429 / 500 "Password hash error: {}".
  common::ApiError to_api_error() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;

 private:
  AuthError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace quroui::auth
