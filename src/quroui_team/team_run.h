// The team run: the unit of work of a live team. A run opens when the user
// speaks to the team (or when unread mail left by an earlier session is
// recovered) and ends when no slot has anything left to do, when the user
// cancels it, or when a child turn fails. It tracks which slots must be
// woken (pending wakes), which turns are starting (reservations) or running
// (active child turns), which operations have reserved a wake (open
// leases) and which slots are paused (the wake gate), and it publishes its
// state as the team.run* and team.childTurn* events.
//
// TeamRunManager owns the one current record of a session behind one fair
// asynchronous lock. Every operation holds the lock for its whole step and
// never waits for anything else while holding it. The completion and
// cancellation rules send their events under the lock (so nobody sees the
// run in between); every other operation builds its payload under the lock
// and sends after releasing it, so a "team.runUpdated" built before a
// completion may arrive after "team.runCompleted". A run that ends is
// removed in the same locked step; its terminal status is seen only in the
// final event's payload. Every value handed out is a copy.
//
// Only an active run (accepted or running) takes new wakes, leases, claims
// and slot-work queries. A cancelling run takes no new work but still
// settles its turns, reservations and leases; whatever settles the last of
// them ends it as cancelled.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async_mutex.h"
#include "base/task.h"
#include "quroui_api_types/team.h"
#include "quroui_api_types/team_event.h"
#include "quroui_team/error.h"
#include "quroui_team/events.h"
#include "quroui_team/slot_wake_gate.h"
#include "quroui_team/wake.h"

namespace quroui::team {

using api_types::TeamRunSource;
using api_types::TeamRunStatus;
using api_types::TeamRunTargetRole;
using SlotRuntimeHealth = api_types::TeamSlotRuntimeHealth;

// A child turn running this long (or longer) is slow: shown in the slot's
// work and logged by observe_slow_child_turns at most once per period.
inline constexpr std::uint64_t kSlowChildTurnThresholdMs = 600'000;

// A slot's place in the run, decided in this order.
enum class SlotRunState {
  Busy,     // an active child turn or a starting reservation
  Pending,  // wakes queued
  Paused,   // the gate holds it paused
  Idle,
};
std::string_view to_string(SlotRunState state);

struct PendingWake {
  std::string slot_id;
  // The mailbox message that caused the wake, when there is one.
  std::optional<std::string> trigger_message_id;
  TeamRunTargetRole role = TeamRunTargetRole::Lead;
  TeamWakeSource wake_source = TeamWakeSource::UserMessage;

  friend bool operator==(const PendingWake&, const PendingWake&) = default;
};

// A wake claimed by a slot's loop whose turn has not started yet.
struct StartingChildReservation {
  std::string reservation_id;
  std::string team_run_id;
  std::string slot_id;
  std::string conversation_id;
  std::optional<std::string> trigger_message_id;
  TeamRunTargetRole role = TeamRunTargetRole::Lead;
  // The turn is to be cancelled as soon as it starts.
  bool cancel_requested = false;
  TeamWakeSource wake_source = TeamWakeSource::UserMessage;
};

struct ActiveChildTurn {
  // When the slow monitor last reported the turn.
  std::optional<std::int64_t> slow_reported_at_ms;
  std::string team_run_id;
  std::string slot_id;
  std::string conversation_id;
  std::string turn_id;
  std::int64_t started_at_ms = 0;
  TeamRunTargetRole role = TeamRunTargetRole::Lead;
};

// One reserved wake. The operation that holds it commits it (the wake is
// queued) or aborts it (nothing is queued); until then it keeps the run
// from completing. The run keeps an identical copy while it is open.
struct TeamRunOperationLease {
  std::string lease_id;
  std::string team_run_id;
  std::string slot_id;
  TeamRunTargetRole role = TeamRunTargetRole::Lead;
  // The same call opened the run.
  bool accepted_as_new_run = false;
  TeamWakeSource wake_source = TeamWakeSource::UserMessage;
};
using ActiveOperationLease = TeamRunOperationLease;

// A map keyed by text that is also searched with a string_view.
template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

struct TeamRunRecord {
  std::string team_run_id;
  std::string team_id;
  TeamRunSource source = TeamRunSource::UserMessage;
  bool has_user_intervention = false;
  std::string target_slot_id;
  TeamRunTargetRole target_role = TeamRunTargetRole::Lead;
  TeamRunStatus status = TeamRunStatus::Accepted;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::int64_t> finished_at_ms;
  std::optional<std::int64_t> cancelled_at_ms;
  std::optional<std::string> cancel_reason;
  // At most one running turn per slot.
  TextMap<ActiveChildTurn> active_child_turns;
  // By reservation id.
  TextMap<StartingChildReservation> starting_children;
  // A slot's entry goes when its queue empties.
  TextMap<std::deque<PendingWake>> pending_wakes;
  // Removed when the slot's next wake is claimed.
  TextMap<SlotRuntimeHealth> runtime_health;
  SlotWakeGate wake_gate;
  // By lease id.
  TextMap<ActiveOperationLease> active_operation_leases;

  bool is_active() const {
    return status == TeamRunStatus::Accepted || status == TeamRunStatus::Running;
  }
  SlotRunState slot_run_state(std::string_view slot_id) const;
  // Taken from, in order: the slot's active turn, a reservation naming it,
  // its first pending wake, its gate entry, the run's target; else nothing.
  std::optional<TeamRunTargetRole> role_for_slot(std::string_view slot_id) const;
  std::uint64_t pending_wake_count() const;
  std::uint64_t pending_wake_count_for_slot(std::string_view slot_id) const;
  std::uint64_t starting_child_count_for_slot(std::string_view slot_id) const;
  // A spawn_welcome is queued or leased for the slot.
  bool has_spawn_welcome_for_slot(std::string_view slot_id) const;
  // Nothing queued, starting, running or leased, and no gate entry paused
  // or holding wakes.
  bool is_quiet() const;
  // The public state as it stands, `now_ms` read once by the caller.
  // slot_work lists each slot with run work once, by slot id (byte order),
  // leaving out slots whose role is not known.
  api_types::TeamRunPayload payload(std::int64_t now_ms) const;
  api_types::TeamRunAckResponse ack(std::string accepted_slot_id, TeamRunTargetRole accepted_role,
                                    std::optional<std::string> message_id = std::nullopt) const;
};

// A new accepted record with a fresh id and no work.
TeamRunRecord new_team_run_record(std::string team_id, std::string target_slot_id,
                                  TeamRunTargetRole target_role, TeamRunSource source,
                                  bool has_user_intervention);
// A new lease on the record (fresh id), its copy kept as open.
TeamRunOperationLease new_operation_lease(TeamRunRecord& record, std::string slot_id,
                                          TeamRunTargetRole role, TeamWakeSource source,
                                          bool accepted_as_new_run);
// Queues one wake. A user wake goes behind the user wakes at the head of
// the slot's queue, ahead of every background wake; a background wake goes
// to the back.
void push_pending_wake_locked(TeamRunRecord& record, std::string slot_id, TeamRunTargetRole role,
                              TeamWakeSource source, std::optional<std::string> trigger_message_id);
// Removes and gives the first reservation naming the slot.
std::optional<StartingChildReservation> take_starting_cancel_target_locked(
    TeamRunRecord& record, std::string_view slot_id);
api_types::TeamChildTurnPayload child_payload(std::string team_id, const ActiveChildTurn& turn,
                                              TeamRunStatus status);

// The completion rule, for an active run only: quiet -> completed,
// "team.runCompleted", the final payload returned (the caller removes the
// record); otherwise "team.runUpdated" and nothing. A run in any other
// status gets nothing: a cancelling run reports through the cancellation
// rule.
std::optional<api_types::TeamRunPayload> maybe_complete_locked(TeamRunRecord& record,
                                                               const TeamEventEmitter& events,
                                                               std::int64_t now_ms);
// The cancellation rule, for a cancelling run only: quiet -> cancelled,
// "team.runCancelled", the final payload returned; otherwise
// "team.runUpdated" and nothing.
std::optional<api_types::TeamRunPayload> maybe_cancelled_locked(TeamRunRecord& record,
                                                                const TeamEventEmitter& events,
                                                                std::int64_t now_ms);

// A run-scoped wake: a lease, or nothing when the wake was held back (the
// reason, a snake_case code, says why).
struct RunScopedWakeOutcome {
  std::optional<TeamRunOperationLease> lease;
  std::string suppressed_reason;
  bool acquired() const { return lease.has_value(); }
};

struct UserMessageWake {
  api_types::TeamRunAckResponse ack;
  TeamRunOperationLease lease;
};

struct RecoveryWakeCandidate {
  std::string slot_id;
  std::uint64_t unread_count = 0;
  TeamRunTargetRole role = TeamRunTargetRole::Lead;
};

struct RecoveryBacklogResult {
  std::string team_run_id;
  // The slots that got a wake, in candidate order.
  std::vector<std::string> slot_ids;
};

// What the caller of begin_cancel_child cancels: the slot's running turn,
// or its starting reservation (now marked cancel_requested).
using ChildCancelTarget = std::variant<ActiveChildTurn, StartingChildReservation>;

// The slot had a running turn: the caller cancels it, then calls
// complete_pause_after_child_cancelled. The slot is not paused yet.
struct PauseActiveChild {
  ActiveChildTurn turn;
};
// The slot is paused now. Its starting reservation, if any, stays in the
// run marked cancel_requested (its loop cancels the turn as soon as it
// starts, and the start is tracked); this is a copy for the caller.
struct PausedNow {
  std::optional<StartingChildReservation> reservation;
};
struct PauseSlotResult {
  std::variant<PauseActiveChild, PausedNow> outcome;
  // The caller sends it as "team.runUpdated".
  api_types::TeamRunPayload payload;
};

class TeamRunManager {
 public:
  // Milliseconds since the epoch; the system clock unless a test gives its
  // own.
  using Clock = std::function<std::int64_t()>;

  TeamRunManager(std::string team_id, TeamEventEmitter events, Clock clock = {});

  const std::string& team_id() const { return team_id_; }
  // The emitter the run's own events go through; the session sends the
  // pause's "team.runUpdated" with it.
  const TeamEventEmitter& events() const { return events_; }

  // --- queries ---------------------------------------------------------------

  // The held record's id, whatever its status.
  base::Task<std::optional<std::string>> current_run_id();
  // The id while the run is active.
  base::Task<std::optional<std::string>> active_run_id();
  // A copy of the first wake queued for the slot while the run is active;
  // nothing otherwise.
  base::Task<std::optional<PendingWake>> front_pending_wake(std::string slot_id);
  // Copies of the held run's running turns, by slot id (whatever its
  // status); none without a run.
  base::Task<std::vector<ActiveChildTurn>> active_child_turns();
  // The active run's id and the slot's entry of its payload; nothing
  // without an active run or when the slot has no run work.
  base::Task<std::optional<std::pair<std::string, api_types::TeamSlotWorkPayload>>>
  slot_work_for_slot(std::string slot_id);

  // --- wakes and leases --------------------------------------------------------

  // A user's message to a slot. Joins the active run (the slot resumed if
  // paused, the run marked as having a user intervention, a
  // user_intervention lease; SlotBusy when the slot is Busy; no event), is
  // refused by a cancelling run ("team run {id} is cancelling"), or opens a
  // new run (a user_message lease, accepted_as_new_run, "team.runAccepted").
  base::Task<TeamResult<UserMessageWake>> acquire_user_message_wake(std::string slot_id,
                                                                    TeamRunTargetRole role);
  // A background or user wake of a slot of the active run, decided by the
  // source and the slot's state. A held-back wake is counted by the gate,
  // sends "team.runUpdated" and gives no lease; an accepted one sends
  // nothing until its commit. Refusals: no active run ("no active team run
  // for run-scoped wake", which callers recognise as deferred work), a user
  // wake of a Busy slot (SlotBusy), a spawn welcome of a Busy slot.
  // `wake_intent`: the caller means to wake an idle target with a notice.
  base::Task<TeamResult<RunScopedWakeOutcome>> acquire_run_scoped_wake_with_intent(
      std::string slot_id, TeamRunTargetRole role, TeamWakeSource source, bool wake_intent);
  base::Task<TeamResult<RunScopedWakeOutcome>> acquire_run_scoped_wake(std::string slot_id,
                                                                       TeamRunTargetRole role,
                                                                       TeamWakeSource source);
  // Queues the lease's wake; "team.runUpdated". Each lease settles once:
  // otherwise, or without an active run, "team run operation lease missing:
  // {id}". A lease of a run that has begun cancelling is dropped (nothing
  // queued) and the cancellation rule applied, and the call still fails.
  base::Task<TeamResult<void>> commit_operation_lease(
      std::string lease_id, std::optional<std::string> trigger_message_id);
  // Drops the lease and applies the completion rule at once (an aborted
  // last lease ends an empty run). Failures and a cancelling run as for
  // commit. `reason` is only logged.
  base::Task<TeamResult<void>> abort_operation_lease(std::string lease_id, std::string reason);
  // The slot's loop takes its first pending wake as a starting reservation
  // for the given conversation; "team.runUpdated". Nothing without an
  // active run or a queued wake.
  base::Task<std::optional<StartingChildReservation>> claim_wake_for_turn(
      std::string slot_id, TeamRunTargetRole role, std::string conversation_id);
  // The slot's loop woke and found no unread mail: its first wake is
  // dropped, but only when it is still the wake the loop read before the
  // mailbox (`observed`, none when it read none). A wake committed after
  // that read may be for a row the loop did not see: it stays for the
  // loop's next pass. Then the completion rule is applied.
  // True when the wake was dropped and the slot still has wakes queued.
  // Those were committed for mail an earlier turn has read already (a
  // busy slot's turn reads every row that came in, one wake per row), so
  // nothing will notify the loop for them: it looks again at once, and
  // each such pass drops one, until the queue is empty or holds a wake
  // for mail it has not read.
  base::Task<bool> record_empty_wake_observed(std::string slot_id,
                                              std::optional<PendingWake> observed);
  // After a slot's turn is finalised: a resumed slot's held-back wakes
  // come back as one queued wake (its source given); "team.runUpdated".
  base::Task<std::optional<TeamWakeSource>> release_suppressed_wake_if_resumed(
      std::string slot_id, TeamRunTargetRole role);
  // Unread mail found when a session starts, never an empty list. A
  // cancelling run skips it; an active run gets a recovery_drain wake for
  // each Idle candidate ("team.runUpdated"); otherwise a recovery_drain run
  // opens with a wake for every candidate ("team.runAccepted").
  base::Task<std::optional<RecoveryBacklogResult>> recover_mailbox_backlog(
      std::vector<RecoveryWakeCandidate> candidates);
  // Shown in the slot's work until its next claim; "team.runUpdated".
  base::Task<void> mark_slot_runtime_health(std::string slot_id, SlotRuntimeHealth health);
  // The slot's agent could not be attached, so no loop will ever take its
  // wakes: the queued ones leave the run (they would keep it open for
  // good) and the slot stays detached for the rest of the session. Then
  // the run's end rule
  // ("team.runCompleted" when that was all it waited for, else
  // "team.runUpdated"). Without a run the slot is only marked.
  // `reason` (the agent's own error) is kept for detached_reason.
  base::Task<void> detach_slot(std::string slot_id, std::string reason = {});
  // The slot was detached in this session (detach_slot).
  base::Task<bool> is_slot_detached(std::string slot_id);
  // Why the slot was detached, when it was.
  base::Task<std::optional<std::string>> detached_reason(std::string slot_id);
  // The slot left the team. Whatever of it the run still counts leaves the
  // run's books at once: its running turn ends there as cancelled
  // ("team.childTurnCancelled"), its starting turn, queued and held-back
  // wakes and open leases go. Then the run's end rule: it completes when
  // nothing else is left (or ends cancelled when it was cancelling), and a
  // removed teammate never fails it. For the rest of the session the
  // slot's wakes are refused (AgentNotFound), a start of its turn is
  // stopped and its late reports are ignored.
  base::Task<void> remove_slot(std::string slot_id);
  // The slot is being removed (before its conversation and agent go, which
  // cuts its turn short): from now on a failure of its turn ends the turn
  // as cancelled and never fails the run, its wakes are refused, and its
  // starting turn is dropped. remove_slot completes the removal;
  // keep_slot undoes the mark when the removal did not happen.
  base::Task<void> mark_slot_leaving(std::string slot_id);
  base::Task<void> keep_slot(std::string slot_id);

  // --- child turns -------------------------------------------------------------

  // The reservation's turn started (`turn` built from it with the agent
  // turn's id and the start time). The first start turns the run running
  // ("team.runStarted"), later ones or a start under cancellation send
  // "team.runUpdated"; then "team.childTurnStarted". Gives the turn back
  // when it must be cancelled at once (the run is cancelling or the
  // reservation was marked).
  base::Task<std::optional<ActiveChildTurn>> record_child_started(std::string reservation_id,
                                                                  ActiveChildTurn turn);
  // The slot's turn ended, completed or failed. A failure fails the run
  // ("team.childTurnCompleted", "team.runFailed"); a completion sends
  // "team.childTurnCompleted" and applies the completion rule, all under
  // the lock. A turn id other than the slot's running turn is ignored.
  base::Task<void> record_child_completed(std::string slot_id, std::string turn_id,
                                          TeamRunStatus status);
  // The reservation's turn did not start. Under cancellation (of the run
  // or of the reservation) it is dropped and the run's rule applied;
  // otherwise the run fails ("team.runFailed").
  base::Task<void> record_child_start_failed(std::string reservation_id, std::string error);
  // The turn could not start yet: the wake goes back to the very front of
  // the slot's queue ("team.runUpdated"). A reservation under cancellation
  // is dropped instead and the run's rule applied.
  base::Task<void> retry_child_start_later(std::string reservation_id, std::string error);
  // Fails the held run, whatever its status ("team.runFailed"), for the
  // failed turn of `slot_id`; nothing when that slot was removed.
  base::Task<void> complete_failed(std::string slot_id);
  // The completion rule; the final payload when it ended the run.
  base::Task<std::optional<api_types::TeamRunPayload>> maybe_complete();
  // The turn was cancelled: removed, the cancellation rule applied to a
  // cancelling run, then "team.childTurnCancelled".
  base::Task<void> record_child_cancelled(ActiveChildTurn turn);
  // The cancellation rule; the final payload when it ended the run.
  base::Task<std::optional<api_types::TeamRunPayload>> try_complete_cancelled();
  // Logs every running turn that has reached the slow threshold and was
  // not reported within the last threshold period; "team.runUpdated" when
  // one was. Nothing is cancelled.
  base::Task<void> observe_slow_child_turns(std::int64_t now_ms);

  // --- user control ------------------------------------------------------------

  // The active run starts cancelling: its queue and its gate are emptied
  // and every reservation marked; running turns and open leases stay for
  // the caller to settle. A given slot must be the run's target or have a
  // running or starting turn (AgentNotFound). "team.runUpdated".
  base::Task<TeamResult<void>> begin_cancel(std::optional<std::string> slot_id,
                                            std::optional<std::string> reason);
  // The slot's running turn, or its starting reservation (then marked),
  // both of the run `expected_team_run_id`. Nothing changes for a running
  // turn: the caller cancels it and records it.
  base::Task<TeamResult<ChildCancelTarget>> begin_cancel_child(std::string slot_id,
                                                               std::string expected_team_run_id);
  // Pauses a slot of the active run (reason "user_stop" unless given). A
  // slot with a running turn is only named for cancellation; otherwise its
  // queue is dropped into the gate's held-back count and it is paused. The
  // caller sends "team.runUpdated" with the result's payload.
  base::Task<TeamResult<PauseSlotResult>> pause_slot_work(std::string slot_id,
                                                          std::optional<std::string> reason);
  // The running turn named by pause_slot_work was cancelled: the slot is
  // paused as above and the turn removed; "team.childTurnCancelled", then
  // "team.runUpdated". A run no longer active only loses the turn (the
  // cancellation rule applied when cancelling); nothing is paused.
  base::Task<void> complete_pause_after_child_cancelled(ActiveChildTurn turn,
                                                        std::optional<std::string> reason);

 private:
  // Takes the open lease out of the active run; the refusals of commit and
  // abort (`action`), logged with the caller's reason when it has one.
  TeamResult<ActiveOperationLease> take_open_lease_locked(const std::string& lease_id,
                                                          std::string_view action,
                                                          const std::string* reason);
  // The cancellation rule for a cancelling run, else the completion rule;
  // the record goes when the run ends.
  void apply_end_rule_locked(std::int64_t now);

  std::string team_id_;
  TeamEventEmitter events_;
  Clock clock_;
  base::AsyncMutex mutex_;
  // Guarded by mutex_.
  std::optional<TeamRunRecord> run_;
  // Guarded by mutex_: outlives the runs, not the session.
  std::map<std::string, std::string, std::less<>> detached_slots_;
  // Guarded by mutex_: the slots removed in this session.
  std::set<std::string, std::less<>> removed_slots_;
  // Guarded by mutex_: the slots being removed (mark_slot_leaving).
  std::set<std::string, std::less<>> leaving_slots_;
  bool is_leaving_locked(std::string_view slot_id) const {
    return leaving_slots_.contains(slot_id) || removed_slots_.contains(slot_id);
  }
};

}  // namespace quroui::team
