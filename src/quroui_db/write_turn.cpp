#include "quroui_db/write_turn.h"

#include <algorithm>
#include <condition_variable>

namespace quroui::db {

// One caller in line. It lives on that caller's stack while it waits; the
// releasing holder sets `granted` under the lock and wakes it.
struct WriteTurn::Waiter {
  std::condition_variable wake;
  bool granted = false;
};

bool WriteTurn::acquire(std::chrono::milliseconds patience) {
  std::unique_lock lock(mu_);
  const Clock::time_point arrived = Clock::now();
  if (!held_ && line_.empty()) {
    held_ = true;
    held_since_ = arrived;
    ++turns_;
    return true;
  }
  Waiter me;
  line_.push_back(&me);
  // Each hand-over moves `held_since_` on, and with it this caller's end.
  const auto ends = [&] { return std::max(arrived, held_since_) + patience; };
  while (!me.granted) {
    if (me.wake.wait_until(lock, ends()) == std::cv_status::timeout && !me.granted &&
        Clock::now() >= ends()) {
      line_.erase(std::find(line_.begin(), line_.end(), &me));
      return false;
    }
  }
  return true;
}

void WriteTurn::release() {
  std::vector<std::function<void()>> told;
  {
    std::lock_guard lock(mu_);
    last_release_ = Clock::now();
    // The turn that ends here is turns_; everyone waiting for quiet by it,
    // or for no line at all, is told.
    const bool quiet = line_.empty();
    std::erase_if(quiet_watches_, [&](QuietWatch& w) {
      if (!quiet && w.by_turn > turns_) return false;
      told.push_back(std::move(w.quiet));
      return true;
    });
    if (quiet) {
      held_ = false;
    } else {
      // The turn passes straight to the first in line, so that nobody who
      // arrives meanwhile can take it first.
      Waiter* next = line_.front();
      line_.pop_front();
      next->granted = true;
      held_since_ = last_release_;
      ++turns_;
      next->wake.notify_one();
    }
  }
  for (auto& quiet : told) quiet();
}

void WriteTurn::when_quiet(std::uint64_t turns, std::function<void()> quiet) const {
  {
    std::lock_guard lock(mu_);
    if (held_ || !line_.empty()) {
      // The turn held now is turns_; the one `turns` later ends by then.
      quiet_watches_.push_back(QuietWatch{.by_turn = turns_ + turns, .quiet = std::move(quiet)});
      return;
    }
  }
  quiet();
}

std::size_t WriteTurn::waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

WriteTurn::Traffic WriteTurn::traffic() const {
  std::lock_guard lock(mu_);
  return {.turns = turns_,
          .waiting = line_.size(),
          .held = held_,
          .last_release = last_release_,
          .quiet_watches = quiet_watches_.size()};
}

}  // namespace quroui::db
