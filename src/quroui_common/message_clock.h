// The clock that stamps messages: the created_at of every stored message
// row comes from it, so that a conversation's history, listed by
// (created_at, id), keeps the order in which its messages were made even
// when the wall clock is set back.
//
//   row.created_at = common::message_now_ms();
//
// It follows the wall clock (now_ms()) while that runs forward, jumps with
// it when it is set forward, and, once it is set back, goes on from where
// it stood at the pace of the monotonic clock: its stamps then run ahead of
// the wall clock by the amount it went back, for the rest of the process.
// Each stamp is at least one millisecond after the one before, so no two
// stamps of a process are equal. The start-up moves it past the newest
// stored stamp (continue_after), so a restart with the wall clock behind
// the stored rows keeps the order too.
//
// Only message stamps use it: schedules, tokens and expiry keep the wall
// clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

namespace quroui::common {

class MessageClock {
 public:
  // Where the clock reads the time: the wall clock and a monotonic clock,
  // as durations since their epochs. The wall clock is read first.
  struct Source {
    std::function<std::chrono::nanoseconds()> wall;
    std::function<std::chrono::nanoseconds()> steady;
  };
  // The system's clocks (system_clock and steady_clock).
  static Source system_source();

  explicit MessageClock(Source source = system_source());

  // A stamp in milliseconds since the Unix epoch: the wall clock, or more
  // after the wall clock went back (see above), and always more than every
  // stamp answered or noted before.
  std::int64_t now();

  // `stamp` was given to a row by other means (a stamp made from an earlier
  // one): no later answer is `stamp` or less.
  void note(std::int64_t stamp);

  // The start-up's seed: from now on the clock answers more than `stamp`,
  // moving on from there at the monotonic clock's pace when the wall clock
  // stands behind it.
  void continue_after(std::int64_t stamp);

  // The clock as a new process would have it, reading `source` (tests).
  void restart(Source source);

 private:
  // Reads both clocks, keeps the largest lead the wall clock has been seen
  // to have over the monotonic one, and answers the monotonic reading.
  std::chrono::nanoseconds read_locked();
  // The clock without the one-millisecond step: the monotonic reading
  // `steady` plus that lead.
  std::int64_t natural_ms_locked(std::chrono::nanoseconds steady) const;

  std::mutex mu_;
  Source source_;
  std::chrono::nanoseconds lead_ = std::chrono::nanoseconds::min();
  std::int64_t last_ = std::numeric_limits<std::int64_t>::min();
};

// The process-wide clock of message stamps.
MessageClock& message_clock();

// message_clock().now().
std::int64_t message_now_ms();

}  // namespace quroui::common
