#include "quroui_conversation/runtime_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/wakeup.h"

namespace quroui::conversation {

namespace {

constexpr std::string_view kRuntimeStateTarget = "quroui_conversation::runtime_state";

}  // namespace

std::string_view debug_name(ConversationLifecycle lifecycle) {
  switch (lifecycle) {
    case ConversationLifecycle::Active:
      return "Active";
    case ConversationLifecycle::Deleting:
      return "Deleting";
    case ConversationLifecycle::Cancelling:
      return "Cancelling";
    case ConversationLifecycle::ShuttingDown:
      return "ShuttingDown";
  }
  return "Active";
}

// ---------------------------------------------------------------------------
// TurnClaim

TurnClaim::TurnClaim(std::string conversation_id, std::string turn_id,
                     std::weak_ptr<ConversationRuntimeStateService> state)
    : conversation_id_(std::move(conversation_id)),
      turn_id_(std::move(turn_id)),
      state_(std::move(state)) {}

TurnClaim::TurnClaim(TurnClaim&& other) noexcept
    : conversation_id_(std::move(other.conversation_id_)),
      turn_id_(std::move(other.turn_id_)),
      state_(std::move(other.state_)),
      released_(std::exchange(other.released_, true)) {}

TurnClaim& TurnClaim::operator=(TurnClaim&& other) noexcept {
  if (this != &other) {
    // The claim being overwritten is given up first, as its destruction would.
    release();
    conversation_id_ = std::move(other.conversation_id_);
    turn_id_ = std::move(other.turn_id_);
    state_ = std::move(other.state_);
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

TurnClaim::~TurnClaim() { release(); }

bool TurnClaim::release() {
  if (released_) return false;
  released_ = true;
  auto state = state_.lock();
  if (!state) return false;
  return state->release_claim(conversation_id_, turn_id_);
}

bool TurnClaim::release_for_turn(std::string_view turn_id) {
  if (turn_id != turn_id_) return false;
  return release();
}

// ---------------------------------------------------------------------------
// ConversationRuntimeStateService

ConversationRuntimeStateService::ConversationRuntimeStateService() = default;
ConversationRuntimeStateService::~ConversationRuntimeStateService() = default;

ConversationResult<TurnClaim> ConversationRuntimeStateService::try_claim_turn(
    const std::shared_ptr<ConversationRuntimeStateService>& self, std::string_view conversation_id,
    std::string_view turn_id) {
  return try_claim_turn_after_announced_end(self, conversation_id, turn_id).claim;
}

ConversationRuntimeStateService::ClaimAttempt
ConversationRuntimeStateService::try_claim_turn_after_announced_end(
    const std::shared_ptr<ConversationRuntimeStateService>& self, std::string_view conversation_id,
    std::string_view turn_id) {
  enum class Outcome { Claimed, ShuttingDown, Deleting, Running };
  Outcome outcome = Outcome::Claimed;
  std::string active_turn_id;
  bool holder_announced = false;
  {
    std::lock_guard lock(self->mutex_);
    if (self->shutting_down_) {
      outcome = Outcome::ShuttingDown;
    } else if (self->deleting_ids_.contains(conversation_id)) {
      outcome = Outcome::Deleting;
    } else if (auto it = self->active_turns_.find(conversation_id);
               it != self->active_turns_.end()) {
      outcome = Outcome::Running;
      active_turn_id = it->second;
      holder_announced = self->announced_ids_.contains(conversation_id);
    } else {
      self->active_turns_.emplace(std::string(conversation_id), std::string(turn_id));
    }
  }
  // Logged after unlocking: the critical section stays free of output.
  switch (outcome) {
    case Outcome::ShuttingDown:
      base::log::info(kRuntimeStateTarget,
                      "conversation runtime turn claim rejected because runtime is shutting down",
                      {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
      return {std::unexpected(ConversationError::busy("conversation runtime is shutting down"))};
    case Outcome::Deleting:
      base::log::info(kRuntimeStateTarget,
                      "conversation runtime turn claim rejected because conversation is deleting",
                      {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
      return {std::unexpected(ConversationError::busy(
          fmt::format("conversation {} is being deleted", conversation_id)))};
    case Outcome::Running:
      base::log::info(kRuntimeStateTarget, "conversation runtime turn claim rejected",
                      {{"conversation_id", conversation_id},
                       {"turn_id", turn_id},
                       {"active_turn_id", active_turn_id},
                       {"holder_announced", holder_announced}});
      return {std::unexpected(ConversationError::busy(
                  fmt::format("conversation {} is already running", conversation_id))),
              holder_announced};
    case Outcome::Claimed:
      break;
  }
  base::log::info(kRuntimeStateTarget, "conversation runtime turn claimed",
                  {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
  return {TurnClaim(std::string(conversation_id), std::string(turn_id), self)};
}

bool ConversationRuntimeStateService::release_claim(const std::string& conversation_id,
                                                    const std::string& turn_id) {
  bool was_deleting = false;
  std::optional<std::string> other_turn_id;
  std::vector<std::shared_ptr<base::Wakeup>> to_wake;
  {
    std::lock_guard lock(mutex_);
    auto it = active_turns_.find(conversation_id);
    if (it == active_turns_.end()) return false;
    if (it->second != turn_id) {
      other_turn_id = it->second;
    } else {
      active_turns_.erase(it);
      was_deleting = deleting_ids_.erase(conversation_id) > 0;
      cancelling_ids_.erase(conversation_id);
      announced_ids_.erase(conversation_id);
      to_wake.swap(waiters_);
    }
  }
  if (other_turn_id) {
    base::log::info(kRuntimeStateTarget,
                    "conversation runtime turn claim release ignored because turn id mismatched",
                    {{"conversation_id", conversation_id},
                     {"turn_id", turn_id},
                     {"active_turn_id", *other_turn_id}});
    return false;
  }
  base::log::info(
      kRuntimeStateTarget, "conversation runtime turn claim released",
      {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"deleting", was_deleting}});
  for (auto& waiter : to_wake) waiter->notify();
  return was_deleting;
}

bool ConversationRuntimeStateService::is_claimed(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  return active_turns_.contains(conversation_id);
}

std::optional<std::string> ConversationRuntimeStateService::active_turn_id_for(
    std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  auto it = active_turns_.find(conversation_id);
  if (it == active_turns_.end()) return std::nullopt;
  return it->second;
}

bool ConversationRuntimeStateService::is_deleting(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  return deleting_ids_.contains(conversation_id);
}

bool ConversationRuntimeStateService::is_cancelling(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  return cancelling_ids_.contains(conversation_id);
}

ConversationLifecycle ConversationRuntimeStateService::lifecycle_for(
    std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  // Deleting first: a stop keeps the rows of running answers, never those
  // of a conversation on its way out.
  if (deleting_ids_.contains(conversation_id)) return ConversationLifecycle::Deleting;
  if (shutting_down_) return ConversationLifecycle::ShuttingDown;
  if (cancelling_ids_.contains(conversation_id)) return ConversationLifecycle::Cancelling;
  return ConversationLifecycle::Active;
}

bool ConversationRuntimeStateService::mark_deleting(std::string_view conversation_id) {
  bool active = false;
  {
    std::lock_guard lock(mutex_);
    deleting_ids_.emplace(conversation_id);
    active = active_turns_.contains(conversation_id);
  }
  base::log::info(kRuntimeStateTarget, "conversation marked deleting",
                  {{"conversation_id", conversation_id}, {"active", active}});
  return active;
}

void ConversationRuntimeStateService::clear_deleting(std::string_view conversation_id) {
  std::lock_guard lock(mutex_);
  if (auto it = deleting_ids_.find(conversation_id); it != deleting_ids_.end()) {
    deleting_ids_.erase(it);
  }
}

void ConversationRuntimeStateService::mark_cancelling(std::string_view conversation_id) {
  {
    std::lock_guard lock(mutex_);
    cancelling_ids_.emplace(conversation_id);
  }
  base::log::info(kRuntimeStateTarget, "conversation marked cancelling",
                  {{"conversation_id", conversation_id}});
}

CancellingMark ConversationRuntimeStateService::mark_cancelling_if_turn(
    std::string_view conversation_id, std::string_view turn_id) {
  CancellingMark mark;
  {
    std::lock_guard lock(mutex_);
    if (auto it = active_turns_.find(conversation_id); it != active_turns_.end()) {
      mark.active_turn_id = it->second;
      if (it->second == turn_id) {
        cancelling_ids_.emplace(conversation_id);
        mark.marked = true;
      }
    }
  }
  if (mark.marked) {
    base::log::info(kRuntimeStateTarget, "conversation marked cancelling",
                    {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
  }
  return mark;
}

void ConversationRuntimeStateService::clear_cancelling(std::string_view conversation_id) {
  std::lock_guard lock(mutex_);
  if (auto it = cancelling_ids_.find(conversation_id); it != cancelling_ids_.end()) {
    cancelling_ids_.erase(it);
  }
}

bool ConversationRuntimeStateService::is_shutting_down() const {
  std::lock_guard lock(mutex_);
  return shutting_down_;
}

std::size_t ConversationRuntimeStateService::mark_shutting_down() {
  std::size_t active_turn_count = 0;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    active_turn_count = active_turns_.size();
  }
  base::log::info(kRuntimeStateTarget, "conversation runtime marked shutting down",
                  {{"active_turn_count", active_turn_count}});
  return active_turn_count;
}

std::size_t ConversationRuntimeStateService::active_turn_count() const {
  std::lock_guard lock(mutex_);
  return active_turns_.size();
}

api_types::ConversationRuntimeSummary ConversationRuntimeStateService::summary_from_parts(
    std::string_view conversation_id, std::optional<common::ConversationStatus> task_status,
    bool has_task, std::uint64_t pending_confirmations) const {
  using Kind = api_types::ConversationRuntimeStateKind;
  std::optional<std::string> turn_id;
  bool cancelling = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = active_turns_.find(conversation_id); it != active_turns_.end()) {
      turn_id = it->second;
    }
    cancelling = cancelling_ids_.contains(conversation_id);
  }

  api_types::ConversationRuntimeSummary summary;
  if (pending_confirmations > 0) {
    summary.state = Kind::WaitingConfirmation;
  } else if (cancelling) {
    summary.state = Kind::Cancelling;
  } else if (task_status == common::ConversationStatus::Running) {
    summary.state = Kind::Running;
  } else if (turn_id) {
    summary.state = Kind::Starting;
  } else {
    summary.state = Kind::Idle;
  }
  summary.can_send_message = summary.state == Kind::Idle;
  summary.is_processing = !summary.can_send_message;
  summary.has_task = has_task;
  summary.task_status = task_status;
  summary.pending_confirmations = pending_confirmations;
  summary.turn_id = std::move(turn_id);
  return summary;
}

void ConversationRuntimeStateService::mark_completion_announced(std::string_view conversation_id,
                                                                std::string_view turn_id) {
  std::lock_guard lock(mutex_);
  auto it = active_turns_.find(conversation_id);
  if (it != active_turns_.end() && it->second == turn_id) {
    announced_ids_.emplace(conversation_id);
  }
}

base::Task<void> ConversationRuntimeStateService::wait_until_unclaimed(
    std::string conversation_id) {
  auto waiting =
      wait_while_held(std::move(conversation_id), [](const std::string*) { return true; });
  co_await std::move(waiting);
}

base::Task<void> ConversationRuntimeStateService::wait_until_announced_turn_released(
    std::string conversation_id) {
  std::string announced;
  {
    std::lock_guard lock(mutex_);
    auto it = active_turns_.find(conversation_id);
    if (it == active_turns_.end() || !announced_ids_.contains(conversation_id)) co_return;
    announced = it->second;
  }
  auto waiting = wait_while_held(std::move(conversation_id),
                                 [&](const std::string* turn_id) { return *turn_id == announced; });
  co_await std::move(waiting);
}

base::Task<void> ConversationRuntimeStateService::wait_while_held(
    std::string conversation_id, std::function<bool(const std::string*)> still_waiting) {
  for (;;) {
    // The waiter is registered in the same critical section as the test, so
    // a release that comes before the wait still wakes it.
    auto wakeup = std::make_shared<base::Wakeup>();
    {
      std::lock_guard lock(mutex_);
      auto it = active_turns_.find(conversation_id);
      if (it == active_turns_.end() || !still_waiting(&it->second)) co_return;
      waiters_.push_back(wakeup);
    }
    if (!co_await wakeup->wait()) {
      // Cancelled: no release will come for this waiter, so it leaves the
      // list instead of lingering until the next one.
      std::lock_guard lock(mutex_);
      std::erase(waiters_, wakeup);
      co_return;
    }
  }
}

}  // namespace quroui::conversation
