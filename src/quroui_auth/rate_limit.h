// Attempts per client in fixed time windows, with three presets: logins (5
// failures per 15 minutes), signed-in actions (20 per minute) and the rest of
// the auth API (60 per minute). A full window answers 429 "RATE_LIMITED".
//
// Counts live in memory only. Windows are fixed: one opens with a key's first
// counted attempt and ends `window` later.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/http.h"
#include "base/task.h"
#include "quroui_auth/clock.h"
#include "quroui_auth/error.h"

namespace quroui::auth {

struct RateLimitEntry {
  std::uint64_t reset_at = 0;  // end of the current window, ms since the epoch
  std::uint32_t attempts = 0;
};

class RateLimiter {
 public:
  RateLimiter(std::chrono::milliseconds window, std::uint32_t max_attempts,
              Clock clock = system_clock());

  // 5 attempts per 900 s.
  static std::shared_ptr<RateLimiter> auth(Clock clock = system_clock());
  // 20 attempts per 60 s.
  static std::shared_ptr<RateLimiter> authenticated_action(Clock clock = system_clock());
  // 60 attempts per 60 s.
  static std::shared_ptr<RateLimiter> api(Clock clock = system_clock());

  // Counts one attempt unless the window is full (then RateLimitExceeded and
  // nothing changes), as one step.
  std::expected<void, AuthError> check_and_increment(std::string_view key);
  // RateLimitExceeded when the key's current window is full; changes nothing.
  std::expected<void, AuthError> check(std::string_view key) const;
  // Counts one attempt without any limit check.
  void record_attempt(std::string_view key);

  // One attempt taken from a key's window before its outcome is known.
  struct Attempt {
    std::uint64_t window_end = 0;
  };
  // Takes an attempt, unless the window is full (then RateLimitExceeded and
  // nothing changes): checking and counting are one step, so parallel
  // requests never take more attempts than the window allows.
  std::expected<Attempt, AuthError> take_attempt(std::string_view key);
  // Gives back an attempt that must not count, as long as the window it was
  // taken from is still the key's; a window left with no attempt is
  // forgotten, as if it had never opened.
  void give_back(std::string_view key, Attempt attempt);
  // Forgets the windows that have ended.
  void cleanup();

  std::size_t size() const;
  std::uint32_t max_attempts() const { return max_attempts_; }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, RateLimitEntry> entries;
  };
  std::uint64_t now() const;
  Shard& shard_of(std::string_view key);
  const Shard& shard_of(std::string_view key) const;

  std::uint64_t window_ms_;
  std::uint32_t max_attempts_;
  Clock clock_;
  std::array<Shard, kShards> shards_;
};

// Calls `cleanup` at once and then every `period`, for as long as it runs.
// Spawn it on the application's executor.
base::Task<void> rate_limit_cleanup_task(std::shared_ptr<RateLimiter> limiter,
                                         std::chrono::milliseconds period);

// The middlewares key a client by client_address with `trusted_proxies`,
// the reverse proxies the operator named (in trusted_proxy_address form).

// In front of the logins: refuses a client whose window is full; counts a
// request only when its answer is not a success (2xx). Each request takes
// its attempt before the handler runs and gives it back on a success, so
// no more requests than the window allows reach the password check, however
// many arrive at once.
base::http::Middleware auth_rate_limit_middleware(std::shared_ptr<RateLimiter> limiter,
                                                  std::vector<std::string> trusted_proxies = {});
// Counts every admitted request per client address.
base::http::Middleware api_rate_limit_middleware(std::shared_ptr<RateLimiter> limiter,
                                                 std::vector<std::string> trusted_proxies = {});
// Counts every admitted request per signed-in user ("user:<id>") when an
// earlier layer attached one, else per address ("ip:<address>").
base::http::Middleware authenticated_action_rate_limit_middleware(
    std::shared_ptr<RateLimiter> limiter, std::vector<std::string> trusted_proxies = {});

}  // namespace quroui::auth
