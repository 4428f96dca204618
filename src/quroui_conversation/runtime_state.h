// What is happening to each conversation right now, in memory only: at most
// one claimed turn per conversation, the conversations being deleted or
// cancelled, and the process-wide shutting-down flag. Empty at start-up,
// lost at exit.
//
// One instance is shared by every holder (conversation services, stream
// relay, write gate, scheduled jobs, team adapters, shutdown):
//
//   auto state = std::make_shared<ConversationRuntimeStateService>();
//   auto claim = ConversationRuntimeStateService::try_claim_turn(state, id, turn_id);
//   if (!claim) return std::unexpected(claim.error());   // Busy
//   ...
//   bool was_deleting = claim->release();
//
// Every operation takes the one mutex for a few hash-map operations and
// never waits or does I/O while holding it. The critical sections cannot
// fail (an allocation failure there ends the process), so the state is
// never left half-changed and there is no "poisoned" state to fall back
// from.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/task.h"
#include "quroui_api_types/conversation.h"
#include "quroui_common/enums.h"
#include "quroui_conversation/error.h"

namespace base {
class Wakeup;
}

namespace quroui::conversation {

// The lifecycle of one conversation as the write gate and the turn loop see
// it; a conversation both deleting and cancelling is Deleting.
enum class ConversationLifecycle { Active, Deleting, Cancelling, ShuttingDown };
// "Active", "Deleting", "Cancelling", "ShuttingDown".
std::string_view debug_name(ConversationLifecycle lifecycle);

class ConversationRuntimeStateService;

// What ConversationRuntimeStateService::mark_cancelling_if_turn found.
struct CancellingMark {
  // Whether the mark was set: the named turn was the claimed one.
  bool marked = false;
  // The turn claimed at that moment; absent when none was.
  std::optional<std::string> active_turn_id;
};

// The proof that its holder owns a conversation's single turn. Movable, not
// copyable; destroying an armed claim releases it. It does not keep the
// service alive.
class TurnClaim {
 public:
  TurnClaim(TurnClaim&& other) noexcept;
  TurnClaim& operator=(TurnClaim&& other) noexcept;
  TurnClaim(const TurnClaim&) = delete;
  TurnClaim& operator=(const TurnClaim&) = delete;
  ~TurnClaim();

  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& turn_id() const { return turn_id_; }

  // Gives the turn up: removes the claim (when it is still this turn's) and
  // the conversation's deleting and cancelling marks, and wakes the waiters
  // of wait_until_unclaimed. Answers whether the conversation was marked
  // deleting. Only the first call acts; later ones answer false.
  bool release();
  // release() only when `turn_id` is this claim's turn; otherwise false, and
  // the claim stays armed.
  bool release_for_turn(std::string_view turn_id);

 private:
  friend class ConversationRuntimeStateService;
  TurnClaim(std::string conversation_id, std::string turn_id,
            std::weak_ptr<ConversationRuntimeStateService> state);

  std::string conversation_id_;
  std::string turn_id_;
  std::weak_ptr<ConversationRuntimeStateService> state_;
  bool released_ = false;
};

class ConversationRuntimeStateService {
 public:
  ConversationRuntimeStateService();
  ~ConversationRuntimeStateService();
  ConversationRuntimeStateService(const ConversationRuntimeStateService&) = delete;
  ConversationRuntimeStateService& operator=(const ConversationRuntimeStateService&) = delete;

  // Claims the conversation's single turn. Busy "conversation runtime is
  // shutting down", "conversation {id} is being deleted" or "conversation
  // {id} is already running", checked in that order.
  static ConversationResult<TurnClaim> try_claim_turn(
      const std::shared_ptr<ConversationRuntimeStateService>& self,
      std::string_view conversation_id, std::string_view turn_id);

  // What try_claim_turn_after_announced_end found.
  struct ClaimAttempt {
    ConversationResult<TurnClaim> claim;
    // Refused because a turn holds the conversation, and that turn has
    // announced its completion (mark_completion_announced).
    bool holder_announced = false;
  };
  // try_claim_turn, also answering whether a turn refused for holding the
  // conversation has announced its completion, read in the same critical
  // section as the refusal: a holder that releases right after the refusal
  // cannot make a later look miss the end it announced.
  static ClaimAttempt try_claim_turn_after_announced_end(
      const std::shared_ptr<ConversationRuntimeStateService>& self,
      std::string_view conversation_id, std::string_view turn_id);

  bool is_claimed(std::string_view conversation_id) const;
  std::optional<std::string> active_turn_id_for(std::string_view conversation_id) const;
  bool is_deleting(std::string_view conversation_id) const;
  bool is_cancelling(std::string_view conversation_id) const;
  ConversationLifecycle lifecycle_for(std::string_view conversation_id) const;

  // Marks the conversation deleting and answers whether a turn is claimed
  // for it at that moment.
  bool mark_deleting(std::string_view conversation_id);
  void clear_deleting(std::string_view conversation_id);
  void mark_cancelling(std::string_view conversation_id);
  // Marks the conversation cancelling only while `turn_id` is its claimed
  // turn, the test and the mark in one critical section: a turn released
  // in between can leave no mark behind, so the next turn's writes are
  // not refused for a cancel that was meant for its predecessor.
  CancellingMark mark_cancelling_if_turn(std::string_view conversation_id,
                                         std::string_view turn_id);
  void clear_cancelling(std::string_view conversation_id);
  // Notes that `turn_id`, still the claimed turn, has told the UI it may
  // send again (its turn.completed is going out) while it still winds down
  // (an agent evicted, a process reaped). Gone with the claim.
  void mark_completion_announced(std::string_view conversation_id, std::string_view turn_id);

  // Refuses every later claim; answers the number of turns claimed now.
  std::size_t mark_shutting_down();
  bool is_shutting_down() const;
  // The number of turns claimed now: the stop waits for it to reach zero,
  // so that each running answer has written what it streamed.
  std::size_t active_turn_count() const;

  // The runtime summary: "waiting_confirmation" with pending questions,
  // else "cancelling", else "running" for a running task, else "starting"
  // while a turn is claimed, else "idle"; only "idle" can send.
  api_types::ConversationRuntimeSummary summary_from_parts(
      std::string_view conversation_id, std::optional<common::ConversationStatus> task_status,
      bool has_task, std::uint64_t pending_confirmations) const;

  // Returns once the conversation has no claimed turn. No time limit. A
  // cancelled wait returns early (the caller's cancellation state tells);
  // the caller keeps the service alive while it waits.
  base::Task<void> wait_until_unclaimed(std::string conversation_id);
  // Returns once the turn that holds the conversation, if it has announced
  // its completion (mark_completion_announced), gives the claim back: it
  // is winding down, and what it leaves (a failed agent taken away, the
  // options kept for the next one) is settled then. At once when no such
  // turn holds it; a turn claimed after it is not waited for. A cancelled
  // wait returns early.
  base::Task<void> wait_until_announced_turn_released(std::string conversation_id);

 private:
  friend class TurnClaim;
  bool release_claim(const std::string& conversation_id, const std::string& turn_id);
  // Waits while the conversation is claimed by a turn `still_waiting`
  // (called under the lock with that turn's id) says to wait for.
  base::Task<void> wait_while_held(std::string conversation_id,
                                   std::function<bool(const std::string*)> still_waiting);

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using IdSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> active_turns_;
  IdSet deleting_ids_;
  IdSet cancelling_ids_;
  IdSet announced_ids_;
  bool shutting_down_ = false;
  // Waiters of wait_until_unclaimed; each release wakes them all.
  std::vector<std::shared_ptr<base::Wakeup>> waiters_;
};

}  // namespace quroui::conversation
