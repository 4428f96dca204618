// The reconnect back-off every platform's receive loop shares: the delay
// after the n-th consecutive failure doubles from a base up to a cap, and
// the loop gives up at a failure limit. The wait itself is injected, so
// that tests count the delays instead of sleeping them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/task.h"
#include "base/watch.h"

namespace quroui::channel {

struct ReconnectPolicy {
  std::chrono::milliseconds base{2000};
  std::chrono::milliseconds cap{30000};
  // The failure that makes the loop stop (without a wait before it); 0:
  // the loop never gives up.
  std::uint32_t max_failures = 10;

  bool gives_up_at(std::uint32_t failures) const {
    return max_failures != 0 && failures >= max_failures;
  }
};

// Lark and DingTalk ask their clients to reconnect without limit: 2 s
// doubling to 30 s, however often.
inline constexpr ReconnectPolicy kEndlessReconnectPolicy{.max_failures = 0};

// The end-to-end tests cannot wait out minutes of back-off: a process
// started with QUROUI_CHANNEL_BACKOFF_CAP_MS (a whole number of
// milliseconds from 1 to 3,600,000) caps every channel back-off at it, the
// receive loops' and the restore's tries alike. Read once; anything else
// than such a number is ignored with a warning.
inline constexpr const char* kChannelBackoffCapEnv = "QUROUI_CHANNEL_BACKOFF_CAP_MS";
std::optional<std::chrono::milliseconds> channel_backoff_cap_setting();
// `policy` with its cap lowered to the setting's, when one is set.
ReconnectPolicy with_backoff_cap_setting(ReconnectPolicy policy);

// min(base × 2^(failures − 1), cap) for failures ≥ 1 (the first failure
// waits `base`).
std::chrono::milliseconds reconnect_delay(std::uint32_t failures, const ReconnectPolicy& policy);

// Waits `delay` unless the loop is told to stop first: true when the whole
// delay passed, false when the stop came.
using ReconnectSleeper = std::function<base::Task<bool>(std::chrono::milliseconds delay)>;

// The real wait: the executor's timer raced against `shutdown` settling
// (published, or its publisher gone).
ReconnectSleeper shutdown_aware_sleeper(base::Watch<bool> shutdown);

}  // namespace quroui::channel
