#include "quroui_channel/backoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "base/within.h"

namespace quroui::channel {

std::chrono::milliseconds reconnect_delay(std::uint32_t failures, const ReconnectPolicy& policy) {
  if (failures <= 1) return std::min(policy.base, policy.cap);
  auto delay = policy.base;
  for (std::uint32_t i = 1; i < failures && delay < policy.cap; ++i) delay *= 2;
  return std::min(delay, policy.cap);
}

std::optional<std::chrono::milliseconds> channel_backoff_cap_setting() {
  static const std::optional<std::chrono::milliseconds> cap =
      []() -> std::optional<std::chrono::milliseconds> {
    const char* env = std::getenv(kChannelBackoffCapEnv);
    if (env == nullptr || *env == '\0') return std::nullopt;
    const std::string_view text(env);
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc{} || end != text.data() + text.size() || ms < 1 || ms > 3'600'000) {
      base::log::warn("quroui_channel::backoff",
                      fmt::format("{} is not a number of milliseconds from 1 to 3600000; "
                                  "using the default back-off",
                                  kChannelBackoffCapEnv));
      return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
  }();
  return cap;
}

ReconnectPolicy with_backoff_cap_setting(ReconnectPolicy policy) {
  if (const auto cap = channel_backoff_cap_setting()) policy.cap = std::min(policy.cap, *cap);
  return policy;
}

namespace {

// A plain coroutine with owned arguments, so that the frame does not point
// into the std::function that made it.
base::Task<bool> reconnect_sleep_unless_stopped(base::Watch<bool> shutdown,
                                                std::chrono::milliseconds delay) {
  if (shutdown.settled()) co_return false;
  auto stop = shutdown.wait();
  auto raced = co_await base::within(std::move(stop), delay);
  co_return !raced.has_value();
}

}  // namespace

ReconnectSleeper shutdown_aware_sleeper(base::Watch<bool> shutdown) {
  return [shutdown = std::move(shutdown)](std::chrono::milliseconds delay) {
    return reconnect_sleep_unless_stopped(shutdown, delay);
  };
}

}  // namespace quroui::channel
