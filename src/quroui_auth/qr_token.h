// One-time tokens of QR-code login: valid for five minutes after creation,
// spent by their first successful use. They name no user. Kept in memory
// only, so a restart forgets them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "quroui_auth/clock.h"
#include "quroui_auth/error.h"

namespace quroui::auth {

inline constexpr std::int64_t kQrTokenLifetimeMs = 300000;

struct QrTokenData {
  std::int64_t created_at = 0;  // ms since the epoch
  bool used = false;
};

class QrTokenStore {
 public:
  explicit QrTokenStore(Clock clock = system_clock());

  // A new token (64 lowercase hexadecimal characters) and its expiry (ms
  // since the epoch, creation + 300000).
  std::pair<std::string, std::int64_t> generate_with_expiry();

  // Spends the token, atomically: of two concurrent uses exactly one
  // succeeds. TokenInvalid "Invalid QR token" (unknown), "QR token already
  // used" (spent, checked first) or "QR token expired" (older than 300000
  // ms). A failure changes nothing.
  std::expected<void, AuthError> validate_and_consume(std::string_view token);

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, QrTokenData> tokens;
  };
  Shard& shard_of(std::string_view token) {
    return shards_[std::hash<std::string_view>{}(token) % kShards];
  }

  Clock clock_;
  std::array<Shard, kShards> shards_;
};

}  // namespace quroui::auth
