#include "quroui_auth/validation.h"

#include <fmt/format.h>

#include <array>
#include <string>

namespace quroui::auth {

namespace {

// Each lower case, 8 or 9 characters long.
constexpr std::array<std::string_view, 5> kCommonPasswords = {"password", "12345678", "123456789",
                                                              "qwertyui", "abcdefgh"};

bool username_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Lower case for the comparison with the list. ASCII folding is exact here:
// the only non-ASCII code point whose lower case is an ASCII letter is the
// Kelvin sign (to "k"), and no listed word has a "k".
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

}  // namespace

std::expected<void, AuthError> validate_username(std::string_view name) {
  if (name.size() < kUsernameMinLength) {
    return std::unexpected(AuthError::UsernameValidation(
        fmt::format("Username must be at least {} characters", kUsernameMinLength)));
  }
  if (name.size() > kUsernameMaxLength) {
    return std::unexpected(AuthError::UsernameValidation(
        fmt::format("Username must not exceed {} characters", kUsernameMaxLength)));
  }
  for (char c : name) {
    if (!username_char(c)) {
      return std::unexpected(AuthError::UsernameValidation(
          "Username may only contain letters, digits, underscores, and hyphens"));
    }
  }
  auto edge = [](char c) { return c == '-' || c == '_'; };
  if (edge(name.front()) || edge(name.back())) {
    return std::unexpected(AuthError::UsernameValidation(
        "Username must not start or end with a hyphen or underscore"));
  }
  return {};
}

std::expected<void, AuthError> validate_password(std::string_view password) {
  if (password.size() < kPasswordMinLength) {
    return std::unexpected(AuthError::PasswordValidation(
        fmt::format("Password must be at least {} characters", kPasswordMinLength)));
  }
  if (password.size() > kPasswordMaxLength) {
    return std::unexpected(AuthError::PasswordValidation(
        fmt::format("Password must not exceed {} characters", kPasswordMaxLength)));
  }
  const std::string folded = lower(password);
  for (auto common : kCommonPasswords) {
    if (folded == common)
      return std::unexpected(AuthError::PasswordValidation("Password is too common"));
  }
  return {};
}

}  // namespace quroui::auth
