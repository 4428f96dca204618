// The order in which the connections of one pool write to their file.
//
// SQLite lets one connection write at a time. The others wait in the busy
// handler, which only retries after a sleep; it keeps no queue. A writer
// that has waited long sleeps between tries while one that just finished
// a write comes straight back, so under a steady stream of writes the
// longest waiter can lose every try and run out of time while later
// writers go ahead. The connections of a pool therefore line up here
// before they write, first come first served, and only the head of the
// line asks SQLite for the lock: it then waits only for another program
// (or another pool) that holds it.
//
// A caller's patience is measured against the holder ahead of it, not
// against the length of the line: while the turn keeps passing on, the
// line moves and nobody gives up; a caller leaves only when one holder has
// kept the turn for a whole `patience` of its wait (stuck, or slowed past
// the busy timeout). On a loaded machine each write of a busy line takes
// longer, and a line of a few writers can then outlast one busy timeout
// without any of them being stuck.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace quroui::db {

class WriteTurn {
 public:
  using Clock = std::chrono::steady_clock;

  WriteTurn() = default;
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

  // Blocks until every caller that came earlier has released its turn, then
  // holds the turn: true. False when the turn has stayed with one holder
  // for `patience` of this caller's wait; the caller has then left the line
  // and holds nothing. With zero patience, true only when the turn is free.
  bool acquire(std::chrono::milliseconds patience);
  // Hands the turn to the next caller in line. Only the holder calls it.
  void release();

  // Callers waiting in acquire().
  std::size_t waiting() const;

  // How busy the line is, for a writer of the server's own background work
  // that lets the others go first (the row purge): it can tell whether
  // anyone wrote since its own last write, and how long the line has been
  // quiet.
  struct Traffic {
    std::uint64_t turns = 0;           // turns taken since the line was made
    std::size_t waiting = 0;           // callers in acquire()
    bool held = false;                 // someone holds the turn
    Clock::time_point last_release{};  // when the turn was last let go (epoch: never)
    std::size_t quiet_watches = 0;     // when_quiet callers not told yet
  };
  Traffic traffic() const;

  // For a write of the server's own that may come late (it lets the
  // others go first): calls `quiet` once, at a release that leaves nobody
  // in line, or at the release that ends `turns` more turns, whichever
  // comes first; at once when nobody holds the turn or waits for it now.
  // `quiet` runs on the releasing thread, outside the line's lock, so it
  // must only hand the news on (wake a coroutine).
  void when_quiet(std::uint64_t turns, std::function<void()> quiet) const;

 private:
  struct Waiter;
  struct QuietWatch {
    std::uint64_t by_turn = 0;  // called at the release of this turn at the latest
    std::function<void()> quiet;
  };

  mutable std::mutex mu_;
  std::deque<Waiter*> line_;  // front: first in line
  bool held_ = false;
  Clock::time_point held_since_{};  // when the holder took the turn
  std::uint64_t turns_ = 0;
  Clock::time_point last_release_{};
  mutable std::vector<QuietWatch> quiet_watches_;
};

}  // namespace quroui::db
