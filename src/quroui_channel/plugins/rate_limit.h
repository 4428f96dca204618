// What the Lark and DingTalk clients share when a platform answers that
// calls come too fast: how long to wait before the call is made again, and
// the per-chat order in which a plugin's sends and edits go out.
//
// A rate-limited call waits as the platform tells it (capped), or, when it
// is told nothing, a doubling back-off, and is made again up to a bounded
// number of attempts; the last refusal is the call's failure. While one
// call of a chat waits, the later calls of that chat queue behind it, so a
// reply's edits never overtake one another.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "base/task.h"

namespace quroui::channel::plugins {

struct RateLimitPolicy {
  // Attempts in all, the first included.
  std::uint32_t max_attempts = 4;
  // The waits when the platform names none: 1 s, 2 s, 4 s, ...
  std::chrono::milliseconds first_backoff{1000};
  // A longer wait the platform names is cut to this: a call never holds a
  // chat (or a plugin's stop) for long.
  std::chrono::milliseconds max_wait{20000};
};

// The wait after the `refusals`-th rate-limited answer in a row (from 1):
// the platform's own figure when it gave one, else first_backoff doubled
// per earlier refusal; never above max_wait, never below 100 ms.
std::chrono::milliseconds rate_limit_wait(std::optional<std::chrono::milliseconds> told,
                                          std::uint32_t refusals, const RateLimitPolicy& policy);

// Seconds as a header value gives them ("52"), as milliseconds; nothing
// for a value that is no whole number.
std::optional<std::chrono::milliseconds> seconds_header(std::optional<std::string> value);

// Waits `delay` on the caller's executor.
base::Task<void> rate_limit_sleep(std::chrono::milliseconds delay);

// One FIFO lock per chat id. A chat's lock lives while someone holds or
// waits for it; idle ones are dropped at the next `lock`.
class ChatOrder {
 public:
  struct Hold {
    std::shared_ptr<base::AsyncMutex> mutex;
    base::AsyncMutex::Guard guard;
  };
  base::Task<Hold> lock(std::string chat_id);
  std::size_t chats() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<base::AsyncMutex>, std::less<>> locks_;
};

}  // namespace quroui::channel::plugins
