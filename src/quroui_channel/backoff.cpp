#include "quroui_channel/backoff.h"

#include <algorithm>
#include <utility>

#include "base/within.h"

namespace quroui::channel {

std::chrono::milliseconds reconnect_delay(std::uint32_t failures, const ReconnectPolicy& policy) {
  if (failures <= 1) return std::min(policy.base, policy.cap);
  auto delay = policy.base;
  for (std::uint32_t i = 1; i < failures && delay < policy.cap; ++i) delay *= 2;
  return std::min(delay, policy.cap);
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
