#include "quroui_cron/run_queue.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/wakeup.h"
#include "base/within.h"

namespace quroui::cron {

struct RunQueue::State {
  struct Waiter {
    std::int64_t due = 0;
    std::uint64_t seq = 0;
    std::shared_ptr<base::Wakeup> wake;
  };
  // One conversation's line: whether a run holds the head, and the runs
  // waiting, in due order (then in the order they came).
  struct Line {
    bool held = false;
    std::vector<Waiter> waiting;
  };

  mutable std::mutex mu;
  std::unordered_map<std::string, Line> lines;
  std::uint64_t next_seq = 0;

  // Under `mu`. Wakeup::notify only posts, so nobody runs inside the lock.
  static void wake_first(Line& line) {
    if (!line.held && !line.waiting.empty()) line.waiting.front().wake->notify();
  }

  void release(const std::string& conversation_id) {
    std::lock_guard lock(mu);
    auto it = lines.find(conversation_id);
    if (it == lines.end()) return;
    it->second.held = false;
    if (it->second.waiting.empty()) {
      lines.erase(it);
    } else {
      wake_first(it->second);
    }
  }
};

RunQueue::Place::Place(std::shared_ptr<State> state, std::string conversation_id, bool waited)
    : state_(std::move(state)), conversation_id_(std::move(conversation_id)), waited_(waited) {}

RunQueue::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)),
      conversation_id_(std::move(other.conversation_id_)),
      waited_(other.waited_) {}

RunQueue::Place& RunQueue::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    conversation_id_ = std::move(other.conversation_id_);
    waited_ = other.waited_;
  }
  return *this;
}

RunQueue::Place::~Place() { release(); }

void RunQueue::Place::release() {
  if (auto state = std::exchange(state_, nullptr)) state->release(conversation_id_);
}

RunQueue::RunQueue() : state_(std::make_shared<State>()) {}

RunQueue::~RunQueue() = default;

base::Task<std::optional<RunQueue::Place>> RunQueue::wait_turn(
    std::string conversation_id, std::int64_t due, std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<State> state = state_;
  auto wake = std::make_shared<base::Wakeup>();
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(state->mu);
    seq = state->next_seq++;
    auto& waiting = state->lines[conversation_id].waiting;
    const auto before = [](const State::Waiter& a, const State::Waiter& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    };
    State::Waiter me{.due = due, .seq = seq, .wake = wake};
    waiting.insert(std::upper_bound(waiting.begin(), waiting.end(), me, before), std::move(me));
  }
  bool waited = false;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      auto& line = state->lines[conversation_id];
      if (!line.held && line.waiting.front().seq == seq) {
        line.waiting.erase(line.waiting.begin());
        line.held = true;
        break;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<bool> woken;
    waited = true;
    if (left > std::chrono::milliseconds(0)) woken = co_await base::within(wake->wait(), left);
    if (woken && *woken) continue;
    // Out of time (or cancelled): leave the line, and hand the head on when
    // this run stood first at a free head.
    {
      std::lock_guard lock(state->mu);
      auto it = state->lines.find(conversation_id);
      auto& waiting = it->second.waiting;
      waiting.erase(std::find_if(waiting.begin(), waiting.end(),
                                 [seq](const State::Waiter& w) { return w.seq == seq; }));
      if (waiting.empty() && !it->second.held) {
        state->lines.erase(it);
      } else {
        State::wake_first(it->second);
      }
    }
    co_return std::nullopt;
  }
  co_return Place(state, std::move(conversation_id), waited);
}

std::size_t RunQueue::waiting(std::string_view conversation_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->lines.find(std::string(conversation_id));
  return it == state_->lines.end() ? 0 : it->second.waiting.size();
}

bool RunQueue::held(std::string_view conversation_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->lines.find(std::string(conversation_id));
  return it != state_->lines.end() && it->second.held;
}

}  // namespace quroui::cron
