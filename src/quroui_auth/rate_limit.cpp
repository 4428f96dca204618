#include "quroui_auth/rate_limit.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "quroui_auth/extract.h"
#include "quroui_auth/middleware.h"

namespace quroui::auth {

RateLimiter::RateLimiter(std::chrono::milliseconds window, std::uint32_t max_attempts, Clock clock)
    : window_ms_(static_cast<std::uint64_t>(window.count())),
      max_attempts_(max_attempts),
      clock_(clock ? std::move(clock) : system_clock()) {}

std::shared_ptr<RateLimiter> RateLimiter::auth(Clock clock) {
  return std::make_shared<RateLimiter>(std::chrono::seconds(900), 5, std::move(clock));
}
std::shared_ptr<RateLimiter> RateLimiter::authenticated_action(Clock clock) {
  return std::make_shared<RateLimiter>(std::chrono::seconds(60), 20, std::move(clock));
}
std::shared_ptr<RateLimiter> RateLimiter::api(Clock clock) {
  return std::make_shared<RateLimiter>(std::chrono::seconds(60), 60, std::move(clock));
}

std::uint64_t RateLimiter::now() const {
  const std::int64_t ms = clock_();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

RateLimiter::Shard& RateLimiter::shard_of(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}
const RateLimiter::Shard& RateLimiter::shard_of(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

std::expected<void, AuthError> RateLimiter::check_and_increment(std::string_view key) {
  auto taken = take_attempt(key);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return {};
}

std::expected<void, AuthError> RateLimiter::check(std::string_view key) const {
  const std::uint64_t t = now();
  const auto& shard = shard_of(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.entries.find(std::string(key));
  if (it != shard.entries.end() && t < it->second.reset_at &&
      it->second.attempts >= max_attempts_) {
    return std::unexpected(AuthError::RateLimitExceeded());
  }
  return {};
}

void RateLimiter::record_attempt(std::string_view key) {
  const std::uint64_t t = now();
  auto& shard = shard_of(key);
  std::unique_lock lock(shard.mu);
  auto [it, inserted] = shard.entries.try_emplace(std::string(key));
  if (!inserted && t < it->second.reset_at) {
    ++it->second.attempts;
  } else {
    it->second = RateLimitEntry{t + window_ms_, 1};
  }
}

std::expected<RateLimiter::Attempt, AuthError> RateLimiter::take_attempt(std::string_view key) {
  const std::uint64_t t = now();
  auto& shard = shard_of(key);
  std::unique_lock lock(shard.mu);
  auto& entry = shard.entries[std::string(key)];
  if (entry.reset_at == 0 || t >= entry.reset_at) entry = RateLimitEntry{t + window_ms_, 0};
  if (entry.attempts >= max_attempts_) return std::unexpected(AuthError::RateLimitExceeded());
  ++entry.attempts;
  return Attempt{entry.reset_at};
}

void RateLimiter::give_back(std::string_view key, Attempt attempt) {
  auto& shard = shard_of(key);
  std::unique_lock lock(shard.mu);
  auto it = shard.entries.find(std::string(key));
  if (it == shard.entries.end() || it->second.reset_at != attempt.window_end ||
      it->second.attempts == 0) {
    return;  // taken from a window that has ended since
  }
  if (--it->second.attempts == 0) shard.entries.erase(it);
}

void RateLimiter::cleanup() {
  const std::uint64_t t = now();
  for (auto& shard : shards_) {
    std::unique_lock lock(shard.mu);
    std::erase_if(shard.entries, [t](const auto& e) { return t >= e.second.reset_at; });
  }
}

std::size_t RateLimiter::size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.entries.size();
  }
  return n;
}

base::Task<void> rate_limit_cleanup_task(std::shared_ptr<RateLimiter> limiter,
                                         std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    limiter->cleanup();
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

namespace {

base::HttpResponse rate_limited() {
  return AuthError::RateLimitExceeded().to_api_error().into_response();
}

bool success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

// A request without any usable client address (no socket peer) is not put
// into one bucket shared by all such clients, which any of them could
// exhaust for the others: it goes through uncounted.

base::http::Middleware auth_rate_limit_middleware(std::shared_ptr<RateLimiter> limiter,
                                                  std::vector<std::string> trusted_proxies) {
  return [limiter = std::move(limiter), trusted_proxies = std::move(trusted_proxies)](
             base::http::Request& req,
             const base::http::Next& next) -> base::Task<base::HttpResponse> {
    const auto key = client_address(req, trusted_proxies);
    std::optional<RateLimiter::Attempt> attempt;
    if (key) {
      auto taken = limiter->take_attempt(*key);
      if (!taken) co_return rate_limited();
      attempt = *taken;
    }
    auto res = co_await next(req);
    if (attempt && success(res.status)) limiter->give_back(*key, *attempt);
    co_return res;
  };
}

base::http::Middleware api_rate_limit_middleware(std::shared_ptr<RateLimiter> limiter,
                                                 std::vector<std::string> trusted_proxies) {
  return [limiter = std::move(limiter), trusted_proxies = std::move(trusted_proxies)](
             base::http::Request& req,
             const base::http::Next& next) -> base::Task<base::HttpResponse> {
    const auto key = client_address(req, trusted_proxies);
    if (key && !limiter->check_and_increment(*key)) co_return rate_limited();
    co_return co_await next(req);
  };
}

base::http::Middleware authenticated_action_rate_limit_middleware(
    std::shared_ptr<RateLimiter> limiter, std::vector<std::string> trusted_proxies) {
  return [limiter = std::move(limiter), trusted_proxies = std::move(trusted_proxies)](
             base::http::Request& req,
             const base::http::Next& next) -> base::Task<base::HttpResponse> {
    std::optional<std::string> key;
    if (const auto* user = req.extension<CurrentUser>()) {
      key = fmt::format("user:{}", user->user_id);
    } else if (auto address = client_address(req, trusted_proxies)) {
      key = fmt::format("ip:{}", *address);
    }
    if (key && !limiter->check_and_increment(*key)) co_return rate_limited();
    co_return co_await next(req);
  };
}

}  // namespace quroui::auth
