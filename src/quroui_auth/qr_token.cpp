#include "quroui_auth/qr_token.h"

#include <limits>

#include "quroui_auth/random.h"

namespace quroui::auth {

QrTokenStore::QrTokenStore(Clock clock) : clock_(clock ? std::move(clock) : system_clock()) {}

std::pair<std::string, std::int64_t> QrTokenStore::generate_with_expiry() {
  std::string token = random_hex(32);
  const std::int64_t now = clock_();
  {
    auto& shard = shard_of(token);
    std::lock_guard lock(shard.mu);
    shard.tokens[token] = QrTokenData{now, false};
  }
  return {std::move(token), now + kQrTokenLifetimeMs};
}

std::expected<void, AuthError> QrTokenStore::validate_and_consume(std::string_view token) {
  auto& shard = shard_of(token);
  std::lock_guard lock(shard.mu);
  auto it = shard.tokens.find(std::string(token));
  if (it == shard.tokens.end()) return std::unexpected(AuthError::TokenInvalid("Invalid QR token"));
  if (it->second.used) return std::unexpected(AuthError::TokenInvalid("QR token already used"));
  const std::int64_t now = clock_();
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, it->second.created_at, &age)) {
    age = now < it->second.created_at ? std::numeric_limits<std::int64_t>::min()
                                      : std::numeric_limits<std::int64_t>::max();
  }
  if (age > kQrTokenLifetimeMs) return std::unexpected(AuthError::TokenInvalid("QR token expired"));
  it->second.used = true;
  return {};
}

}  // namespace quroui::auth
