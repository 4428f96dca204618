// The rules for new user names and new passwords. Lengths count bytes.
#pragma once

#include <expected>
#include <string_view>

#include "quroui_auth/error.h"

namespace quroui::auth {

inline constexpr std::size_t kUsernameMinLength = 3;
inline constexpr std::size_t kUsernameMaxLength = 32;
inline constexpr std::size_t kPasswordMinLength = 8;
inline constexpr std::size_t kPasswordMaxLength = 128;

// 3 to 32 bytes of ASCII letters, digits, "_" and "-", neither first nor
// last a "_" or "-". The first rule broken gives UsernameValidation.
std::expected<void, AuthError> validate_username(std::string_view name);

// 8 to 128 bytes and not one of the well-known weak passwords (compared
// after lower-casing). The first rule broken gives PasswordValidation.
std::expected<void, AuthError> validate_password(std::string_view password);

}  // namespace quroui::auth
