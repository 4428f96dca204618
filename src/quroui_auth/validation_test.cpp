#include "quroui_auth/validation.h"

#include <gtest/gtest.h>

namespace quroui::auth {
namespace {

TEST(ValidateUsername, RulesInOrder) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"ab", "Username must be at least 3 characters"},
      {"", "Username must be at least 3 characters"},
      {std::string(33, 'a'), "Username must not exceed 32 characters"},
      {std::string(32, 'a'), nullptr},
      {"abc", nullptr},
      {"al ice", "Username may only contain letters, digits, underscores, and hyphens"},
      {"caf\xC3\xA9", "Username may only contain letters, digits, underscores, and hyphens"},
      {"_alice", "Username must not start or end with a hyphen or underscore"},
      {"alice-", "Username must not start or end with a hyphen or underscore"},
      {"a-li_ce9", nullptr},
      // Length comes before characters, characters before the edges.
      {"-_", "Username must be at least 3 characters"},
      {"-a b", "Username may only contain letters, digits, underscores, and hyphens"},
  };
  for (const auto& c : cases) {
    auto r = validate_username(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), AuthError::UsernameValidation(c.error)) << c.name;
    }
  }
}

TEST(ValidatePassword, RulesInOrder) {
  struct Case {
    std::string password;
    const char* error;
  };
  const Case cases[] = {
      {"abcde", "Password must be at least 8 characters"},
      {std::string(129, 'x'), "Password must not exceed 128 characters"},
      {std::string(128, 'x'), nullptr},
      {"PassWord", "Password is too common"},
      {"12345678", "Password is too common"},
      {"123456789", "Password is too common"},
      {"QWERTYUI", "Password is too common"},
      {"abcdefgH", "Password is too common"},
      {"password1", nullptr},  // only begins with a common one
      {"correct horse", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_password(c.password);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.password;
    } else {
      ASSERT_FALSE(r) << c.password;
      EXPECT_EQ(r.error(), AuthError::PasswordValidation(c.error)) << c.password;
    }
  }
}

}  // namespace
}  // namespace quroui::auth
