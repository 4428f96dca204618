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
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

namespace quroui::db {

class WriteTurn {
 public:
  using Clock = std::chrono::steady_clock;

  WriteTurn() = default;
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

  // Blocks until every caller that came earlier has released its turn, then
  // holds the turn: true. False when `deadline` passes first; the caller has
  // then left the line and holds nothing.
  bool acquire(Clock::time_point deadline);
  // Hands the turn to the next caller in line. Only the holder calls it.
  void release();

  // Callers waiting in acquire().
  std::size_t waiting() const;

 private:
  struct Waiter;

  mutable std::mutex mu_;
  std::deque<Waiter*> line_;  // front: first in line
  bool held_ = false;
};

}  // namespace quroui::db
