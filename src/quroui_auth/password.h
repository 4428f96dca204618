// Password hashing and checking (bcrypt), the timed check of the logins, and
// the generator of strong passwords for resets. Only bcrypt hashes are ever
// stored, never passwords.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_auth/error.h"

namespace quroui::auth {

inline constexpr int kBcryptCost = 12;

// A bcrypt "$2b$" hash with cost 12 and a fresh 16-byte salt. Blocking and
// slow: run it on the blocking pool. A password with a NUL byte is refused
// (bcrypt would silently cut it there).
std::expected<std::string, AuthError> hash_password(std::string_view password);
// The same with another cost (4 to 31), for tests and tools.
std::expected<std::string, AuthError> hash_password_with_cost(std::string_view password, int cost);

// Whether `password` matches the stored bcrypt hash ($2a$, $2b$, $2x$ or
// $2y$, any cost). A blank stored hash matches nothing (false); any other
// text that is not a bcrypt hash is PasswordHash. Blocking and slow.
std::expected<bool, AuthError> verify_password(std::string_view password,
                                               std::string_view stored_hash);

// verify_password on the blocking pool, taking at least 50 ms whatever the
// outcome, so that the time of a login does not tell whether the check ran
// early. A failed pool task is PasswordHash "Task join error: {}".
base::Task<std::expected<bool, AuthError>> verify_password_timed(std::string password,
                                                                 std::string stored_hash);

// The process-wide bcrypt hash of a fixed dummy password, computed once: the
// logins check against it when the user is unknown, so that unknown and
// known names cost the same work.
const std::string& dummy_hash();

// A random password of max(length, 4) characters from
// "A-Z a-z 0-9 !@#$%^&*" with at least one of each class.
std::string generate_strong_password(std::size_t length);

}  // namespace quroui::auth
