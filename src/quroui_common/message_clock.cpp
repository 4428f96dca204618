#include "quroui_common/message_clock.h"

#include <algorithm>
#include <utility>

namespace quroui::common {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

// The latest stamp the clock moves past, 2200-01-01T00:00:00Z: a stored
// time beyond it (or before the epoch) is not a time any clock gave, and
// one outside about 1678-2262 would overflow the lead in nanoseconds.
constexpr std::int64_t kLatestSeed = 7'258'118'400'000;

std::int64_t within_range(std::int64_t stamp) {
  return std::clamp<std::int64_t>(stamp, 0, kLatestSeed);
}

}  // namespace

MessageClock::Source MessageClock::system_source() {
  return Source{
      .wall =
          [] {
            return std::chrono::duration_cast<nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch());
          },
      .steady =
          [] {
            return std::chrono::duration_cast<nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
          },
  };
}

MessageClock::MessageClock(Source source) : source_(std::move(source)) {}

nanoseconds MessageClock::read_locked() {
  // The wall clock first: a pause between the two readings then makes the
  // lead seen smaller than the true one, never larger, so while the wall
  // clock is not set the answer is no later than the wall clock read after
  // it (the one-millisecond steps of a burst aside).
  const nanoseconds wall = source_.wall();
  const nanoseconds steady = source_.steady();
  lead_ = std::max(lead_, wall - steady);
  return steady;
}

std::int64_t MessageClock::natural_ms_locked(nanoseconds steady) const {
  return std::chrono::floor<milliseconds>(steady + lead_).count();
}

std::int64_t MessageClock::now() {
  std::lock_guard lock(mu_);
  const std::int64_t natural = natural_ms_locked(read_locked());
  const std::int64_t stamp =
      last_ == std::numeric_limits<std::int64_t>::min() ? natural : std::max(natural, last_ + 1);
  last_ = stamp;
  return stamp;
}

void MessageClock::note(std::int64_t stamp) {
  std::lock_guard lock(mu_);
  last_ = std::max(last_, within_range(stamp));
}

void MessageClock::continue_after(std::int64_t stamp) {
  stamp = within_range(stamp);
  std::lock_guard lock(mu_);
  const nanoseconds steady = read_locked();
  // A lead that puts the clock one millisecond past `stamp` now; from
  // there it runs with the monotonic clock.
  lead_ = std::max(lead_, nanoseconds(milliseconds(stamp + 1)) - steady);
  last_ = std::max(last_, stamp);
}

void MessageClock::restart(Source source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
  lead_ = nanoseconds::min();
  last_ = std::numeric_limits<std::int64_t>::min();
}

MessageClock& message_clock() {
  static MessageClock clock;
  return clock;
}

std::int64_t message_now_ms() { return message_clock().now(); }

}  // namespace quroui::common
