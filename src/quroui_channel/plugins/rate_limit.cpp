#include "quroui_channel/plugins/rate_limit.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <utility>

namespace quroui::channel::plugins {

std::chrono::milliseconds rate_limit_wait(std::optional<std::chrono::milliseconds> told,
                                          std::uint32_t refusals, const RateLimitPolicy& policy) {
  std::chrono::milliseconds wait = policy.first_backoff;
  if (told) {
    wait = *told;
  } else {
    for (std::uint32_t i = 1; i < refusals && wait < policy.max_wait; ++i) wait *= 2;
  }
  return std::clamp(wait, std::chrono::milliseconds(100), policy.max_wait);
}

std::optional<std::chrono::milliseconds> seconds_header(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::uint32_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

base::Task<void> rate_limit_sleep(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

base::Task<ChatOrder::Hold> ChatOrder::lock(std::string chat_id) {
  std::shared_ptr<base::AsyncMutex> mutex;
  {
    std::lock_guard guard(mu_);
    // Only the map holds an idle chat's lock.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
    auto& slot = locks_[chat_id];
    if (!slot) slot = std::make_shared<base::AsyncMutex>();
    mutex = slot;
  }
  auto guard = co_await mutex->lock();
  co_return Hold{std::move(mutex), std::move(guard)};
}

std::size_t ChatOrder::chats() const {
  std::lock_guard guard(mu_);
  return locks_.size();
}

}  // namespace quroui::channel::plugins
