// The line of timed runs into one conversation. A conversation takes one
// turn at a time, so runs of jobs due together into it go one after
// another, in the order they were due (runs due at the same moment in the
// order they came), each holding its place at the head until its turn has
// ended:
//
//   auto place = co_await queue.wait_turn(conversation_id, due, deadline);
//   if (!place) ...         // the deadline passed before its turn came
//   ... run, wait for the turn's end ...
//   place->release();       // or let it go out of scope: the next one runs
//
// The line lives in memory only; a restart forgets it (the jobs still due
// fire again at start-up and queue anew). Every member may be called from
// any thread; no lock is held across a suspension.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"

namespace quroui::cron {

class RunQueue {
  struct State;

 public:
  // The head of a conversation's line; the next run waits until it is
  // released (or destroyed). Movable, not copyable.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
    // Lets the next run in; only the first call acts.
    void release();
    // Whether the run had to wait for the head (another run held it or
    // stood before it), rather than taking it at once.
    bool waited() const { return waited_; }

   private:
    friend class RunQueue;
    Place(std::shared_ptr<State> state, std::string conversation_id, bool waited);
    std::shared_ptr<State> state_;
    std::string conversation_id_;
    bool waited_ = false;
  };

  RunQueue();
  ~RunQueue();
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  // Waits until no run holds the conversation's line and no run due before
  // `due` (or due at `due` and queued earlier) waits for it, then takes the
  // head. None when `deadline` passes first; a deadline already passed
  // takes the head only when it is free at once. A cancelled wait gives
  // none too.
  base::Task<std::optional<Place>> wait_turn(std::string conversation_id, std::int64_t due,
                                             std::chrono::steady_clock::time_point deadline);

  // Runs waiting for the conversation, the one at the head not counted.
  std::size_t waiting(std::string_view conversation_id) const;
  // Whether a run holds the conversation's head.
  bool held(std::string_view conversation_id) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quroui::cron
