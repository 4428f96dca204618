#include "quroui_team/team_run.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"

namespace quroui::team {

namespace {

constexpr std::string_view kTeamRunLog = "quroui_team::team_run";

using api_types::TeamChildTurnPayload;
using api_types::TeamRunPayload;
using api_types::TeamSlotWorkPayload;

std::string_view run_role_text(TeamRunTargetRole role) { return base::wire_name(role); }

// Milliseconds from `from` to `to`, 0 when `to` is not later. The
// difference of two signed 64-bit times always fits the unsigned range.
std::uint64_t team_run_elapsed_ms(std::int64_t from, std::int64_t to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
}

TeamError lease_missing_error(const std::string& lease_id) {
  return TeamError::InvalidRequest("team run operation lease missing: " + lease_id);
}

}  // namespace

std::string_view to_string(SlotRunState state) {
  switch (state) {
    case SlotRunState::Busy:
      return "Busy";
    case SlotRunState::Pending:
      return "Pending";
    case SlotRunState::Paused:
      return "Paused";
    case SlotRunState::Idle:
      return "Idle";
  }
  return "Idle";
}

// --- record queries ----------------------------------------------------------

SlotRunState TeamRunRecord::slot_run_state(std::string_view slot_id) const {
  if (active_child_turns.contains(slot_id) || starting_child_count_for_slot(slot_id) > 0) {
    return SlotRunState::Busy;
  }
  if (pending_wake_count_for_slot(slot_id) > 0) return SlotRunState::Pending;
  if (wake_gate.is_paused(slot_id)) return SlotRunState::Paused;
  return SlotRunState::Idle;
}

std::optional<TeamRunTargetRole> TeamRunRecord::role_for_slot(std::string_view slot_id) const {
  if (auto it = active_child_turns.find(slot_id); it != active_child_turns.end()) {
    return it->second.role;
  }
  for (const auto& [id, reservation] : starting_children) {
    if (reservation.slot_id == slot_id) return reservation.role;
  }
  if (auto it = pending_wakes.find(slot_id); it != pending_wakes.end() && !it->second.empty()) {
    return it->second.front().role;
  }
  if (const SlotGateEntry* entry = wake_gate.find(slot_id)) return entry->role;
  if (target_slot_id == slot_id) return target_role;
  return std::nullopt;
}

std::uint64_t TeamRunRecord::pending_wake_count() const {
  std::uint64_t total = 0;
  for (const auto& [slot, queue] : pending_wakes) total += queue.size();
  return total;
}

std::uint64_t TeamRunRecord::pending_wake_count_for_slot(std::string_view slot_id) const {
  auto it = pending_wakes.find(slot_id);
  return it == pending_wakes.end() ? 0 : it->second.size();
}

std::uint64_t TeamRunRecord::starting_child_count_for_slot(std::string_view slot_id) const {
  return static_cast<std::uint64_t>(std::ranges::count_if(
      starting_children, [&](const auto& r) { return r.second.slot_id == slot_id; }));
}

bool TeamRunRecord::has_spawn_welcome_for_slot(std::string_view slot_id) const {
  if (auto it = pending_wakes.find(slot_id); it != pending_wakes.end()) {
    for (const PendingWake& wake : it->second) {
      if (wake.wake_source == TeamWakeSource::SpawnWelcome) return true;
    }
  }
  for (const auto& [id, lease] : active_operation_leases) {
    if (lease.slot_id == slot_id && lease.wake_source == TeamWakeSource::SpawnWelcome) return true;
  }
  return false;
}

bool TeamRunRecord::is_quiet() const {
  return pending_wake_count() == 0 && starting_children.empty() && active_child_turns.empty() &&
         active_operation_leases.empty() && !wake_gate.holds_work();
}

TeamRunPayload TeamRunRecord::payload(std::int64_t now_ms) const {
  TeamRunPayload out{.team_id = team_id,
                     .team_run_id = team_run_id,
                     .source = source,
                     .has_user_intervention = has_user_intervention,
                     .target_slot_id = target_slot_id,
                     .target_role = target_role,
                     .status = status,
                     .active_child_count = active_child_turns.size(),
                     .pending_wake_count = pending_wake_count(),
                     .starting_child_count = starting_children.size(),
                     .slot_work = {}};
  std::vector<std::string_view> slots;
  for (const auto& [slot, queue] : pending_wakes) slots.push_back(slot);
  for (const auto& [id, reservation] : starting_children) slots.push_back(reservation.slot_id);
  for (const auto& [slot, turn] : active_child_turns) slots.push_back(slot);
  for (const auto& [slot, health] : runtime_health) slots.push_back(slot);
  for (const auto& [slot, entry] : wake_gate.entries()) slots.push_back(slot);
  std::ranges::sort(slots);
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());

  for (std::string_view slot : slots) {
    const std::optional<TeamRunTargetRole> role = role_for_slot(slot);
    if (!role) continue;
    const SlotGateEntry* gate = wake_gate.find(slot);
    TeamSlotWorkPayload work{.slot_id = std::string(slot),
                             .role = *role,
                             .pending_wake_count = pending_wake_count_for_slot(slot),
                             .starting_child_count = starting_child_count_for_slot(slot),
                             .paused = gate != nullptr && gate->paused,
                             .suppressed_wake_count = gate ? gate->suppressed_wake_count : 0};
    if (auto it = active_child_turns.find(slot); it != active_child_turns.end()) {
      const ActiveChildTurn& turn = it->second;
      // A reported turn shows its age at the report until the next one.
      const std::uint64_t elapsed =
          team_run_elapsed_ms(turn.started_at_ms, turn.slow_reported_at_ms.value_or(now_ms));
      work.active_turn_id = turn.turn_id;
      work.active_turn_started_at_ms = turn.started_at_ms;
      work.active_turn_elapsed_ms = elapsed;
      work.active_turn_slow = elapsed >= kSlowChildTurnThresholdMs;
      work.active_turn_slow_threshold_ms = kSlowChildTurnThresholdMs;
    }
    if (auto it = runtime_health.find(slot); it != runtime_health.end()) {
      work.runtime_health = it->second;
    }
    out.slot_work.push_back(std::move(work));
  }
  return out;
}

api_types::TeamRunAckResponse TeamRunRecord::ack(std::string accepted_slot_id,
                                                 TeamRunTargetRole accepted_role,
                                                 std::optional<std::string> message_id) const {
  return {.team_run_id = team_run_id,
          .team_id = team_id,
          .source = source,
          .has_user_intervention = has_user_intervention,
          .target_slot_id = target_slot_id,
          .target_role = target_role,
          .accepted_slot_id = std::move(accepted_slot_id),
          .accepted_role = accepted_role,
          .status = status,
          .message_id = std::move(message_id)};
}

// --- record building -----------------------------------------------------------

TeamRunRecord new_team_run_record(std::string team_id, std::string target_slot_id,
                                  TeamRunTargetRole target_role, TeamRunSource source,
                                  bool has_user_intervention) {
  TeamRunRecord record;
  record.team_run_id = common::generate_id();
  record.team_id = std::move(team_id);
  record.source = source;
  record.has_user_intervention = has_user_intervention;
  record.target_slot_id = std::move(target_slot_id);
  record.target_role = target_role;
  return record;
}

TeamRunOperationLease new_operation_lease(TeamRunRecord& record, std::string slot_id,
                                          TeamRunTargetRole role, TeamWakeSource source,
                                          bool accepted_as_new_run) {
  TeamRunOperationLease lease{.lease_id = common::generate_id(),
                              .team_run_id = record.team_run_id,
                              .slot_id = std::move(slot_id),
                              .role = role,
                              .accepted_as_new_run = accepted_as_new_run,
                              .wake_source = source};
  record.active_operation_leases.emplace(lease.lease_id, lease);
  return lease;
}

void push_pending_wake_locked(TeamRunRecord& record, std::string slot_id, TeamRunTargetRole role,
                              TeamWakeSource source,
                              std::optional<std::string> trigger_message_id) {
  std::deque<PendingWake>& queue = record.pending_wakes[slot_id];
  PendingWake wake{.slot_id = std::move(slot_id),
                   .trigger_message_id = std::move(trigger_message_id),
                   .role = role,
                   .wake_source = source};
  if (!is_user_wake_source(source)) {
    queue.push_back(std::move(wake));
    return;
  }
  auto pos = std::ranges::find_if_not(
      queue, [](const PendingWake& w) { return is_user_wake_source(w.wake_source); });
  queue.insert(pos, std::move(wake));
}

std::optional<StartingChildReservation> take_starting_cancel_target_locked(
    TeamRunRecord& record, std::string_view slot_id) {
  for (auto it = record.starting_children.begin(); it != record.starting_children.end(); ++it) {
    if (it->second.slot_id == slot_id) {
      StartingChildReservation taken = std::move(it->second);
      record.starting_children.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

TeamChildTurnPayload child_payload(std::string team_id, const ActiveChildTurn& turn,
                                   TeamRunStatus status) {
  return {.team_id = std::move(team_id),
          .team_run_id = turn.team_run_id,
          .slot_id = turn.slot_id,
          .role = turn.role,
          .conversation_id = turn.conversation_id,
          .turn_id = turn.turn_id,
          .status = status};
}

namespace {

void log_run_line(std::string_view message, const TeamRunPayload& p) {
  base::log::info(kTeamRunLog, message,
                  {{"team_id", p.team_id},
                   {"team_run_id", p.team_run_id},
                   {"target_slot_id", p.target_slot_id},
                   {"target_role", run_role_text(p.target_role)},
                   {"active_child_count", p.active_child_count},
                   {"pending_wake_count", p.pending_wake_count},
                   {"starting_child_count", p.starting_child_count}});
}

}  // namespace

std::optional<TeamRunPayload> maybe_complete_locked(TeamRunRecord& record,
                                                    const TeamEventEmitter& events,
                                                    std::int64_t now_ms) {
  if (!record.is_active()) return std::nullopt;
  if (!record.is_quiet()) {
    events.broadcast_team_run(api_types::kTeamRunUpdatedEvent, record.payload(now_ms));
    return std::nullopt;
  }
  record.status = TeamRunStatus::Completed;
  record.finished_at_ms = now_ms;
  TeamRunPayload payload = record.payload(now_ms);
  log_run_line("team_run completed", payload);
  events.broadcast_team_run(api_types::kTeamRunCompletedEvent, payload);
  return payload;
}

std::optional<TeamRunPayload> maybe_cancelled_locked(TeamRunRecord& record,
                                                     const TeamEventEmitter& events,
                                                     std::int64_t now_ms) {
  if (record.status != TeamRunStatus::Cancelling) return std::nullopt;
  if (!record.is_quiet()) {
    events.broadcast_team_run(api_types::kTeamRunUpdatedEvent, record.payload(now_ms));
    return std::nullopt;
  }
  record.status = TeamRunStatus::Cancelled;
  record.cancelled_at_ms = now_ms;
  TeamRunPayload payload = record.payload(now_ms);
  log_run_line("team_run cancelled", payload);
  events.broadcast_team_run(api_types::kTeamRunCancelledEvent, payload);
  return payload;
}

// --- the manager ---------------------------------------------------------------

TeamRunManager::TeamRunManager(std::string team_id, TeamEventEmitter events, Clock clock)
    : team_id_(std::move(team_id)), events_(std::move(events)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return common::now_ms(); };
}

base::Task<std::optional<std::string>> TeamRunManager::current_run_id() {
  auto guard = co_await mutex_.lock();
  if (!run_) co_return std::nullopt;
  co_return run_->team_run_id;
}

base::Task<std::vector<ActiveChildTurn>> TeamRunManager::active_child_turns() {
  auto guard = co_await mutex_.lock();
  std::vector<ActiveChildTurn> turns;
  if (!run_) co_return turns;
  for (const auto& [slot, turn] : run_->active_child_turns) turns.push_back(turn);
  co_return turns;
}

base::Task<std::optional<std::string>> TeamRunManager::active_run_id() {
  auto guard = co_await mutex_.lock();
  if (!run_ || !run_->is_active()) co_return std::nullopt;
  co_return run_->team_run_id;
}

base::Task<std::optional<PendingWake>> TeamRunManager::front_pending_wake(std::string slot_id) {
  auto guard = co_await mutex_.lock();
  if (!run_ || !run_->is_active()) co_return std::nullopt;
  auto it = run_->pending_wakes.find(slot_id);
  if (it == run_->pending_wakes.end() || it->second.empty()) co_return std::nullopt;
  co_return it->second.front();
}

base::Task<std::optional<std::pair<std::string, TeamSlotWorkPayload>>>
TeamRunManager::slot_work_for_slot(std::string slot_id) {
  auto guard = co_await mutex_.lock();
  if (!run_ || !run_->is_active()) co_return std::nullopt;
  TeamRunPayload payload = run_->payload(clock_());
  for (TeamSlotWorkPayload& work : payload.slot_work) {
    if (work.slot_id == slot_id) {
      co_return std::pair<std::string, TeamSlotWorkPayload>(run_->team_run_id, std::move(work));
    }
  }
  co_return std::nullopt;
}

// --- wakes and leases ----------------------------------------------------------

namespace {

void log_lease_acquired(const std::string& team_id, const TeamRunOperationLease& lease) {
  base::log::info(kTeamRunLog, "team_run operation lease acquired",
                  {{"team_id", team_id},
                   {"team_run_id", lease.team_run_id},
                   {"lease_id", lease.lease_id},
                   {"slot_id", lease.slot_id},
                   {"wake_source", to_string(lease.wake_source)},
                   {"accepted_as_new_run", lease.accepted_as_new_run}});
}

// The decision of the wake table for one source and slot state: empty for
// acquire, else the suppression reason; `refusal` set for a refused wake.
struct WakeDecision {
  std::string_view suppress_reason;
  std::optional<TeamError> refusal;
};

WakeDecision decide_run_scoped_wake(const TeamRunRecord& record, const std::string& slot_id,
                                    TeamWakeSource source, bool wake_intent) {
  const SlotRunState state = record.slot_run_state(slot_id);
  switch (source) {
    case TeamWakeSource::UserMessage:
    case TeamWakeSource::UserIntervention:
      if (state == SlotRunState::Busy) return {.refusal = TeamError::SlotBusy(slot_id)};
      return {};
    case TeamWakeSource::McpSendMessage:
      if (state == SlotRunState::Paused) return {.suppress_reason = "paused_slot_background_wake"};
      return {};
    case TeamWakeSource::McpShutdownRequest:
      return {};
    case TeamWakeSource::SpawnWelcome:
      // The duplicate check comes first: a welcome already waiting for a
      // slot that is busy by now is still only a duplicate.
      if (record.has_spawn_welcome_for_slot(slot_id)) {
        return {.suppress_reason = "duplicate_spawn_welcome"};
      }
      if (state == SlotRunState::Busy) {
        return {.refusal = TeamError::InvalidRequest("spawn welcome target is already busy")};
      }
      if (state == SlotRunState::Pending)
        return {.suppress_reason = "spawn_welcome_already_pending"};
      return {};
    case TeamWakeSource::IdleNotification:
    case TeamWakeSource::InterruptedNotification:
      if (state != SlotRunState::Idle)
        return {.suppress_reason = "background_notification_deduped"};
      if (!wake_intent) return {.suppress_reason = "background_notification_without_wake_target"};
      return {};
    case TeamWakeSource::SpawnAttachFailure:
    case TeamWakeSource::CrashNotification:
    case TeamWakeSource::InactivityTimeout:
    case TeamWakeSource::ShutdownRejected:
    case TeamWakeSource::RecoveryDrain:
      if (state == SlotRunState::Paused) return {.suppress_reason = "paused_slot_recovery_wake"};
      return {};
  }
  return {};
}

}  // namespace

base::Task<TeamResult<UserMessageWake>> TeamRunManager::acquire_user_message_wake(
    std::string slot_id, TeamRunTargetRole role) {
  auto guard = co_await mutex_.lock();
  if (is_leaving_locked(slot_id)) {
    co_return std::unexpected(TeamError::AgentNotFound(std::move(slot_id)));
  }
  if (run_ && run_->is_active()) {
    if (run_->slot_run_state(slot_id) == SlotRunState::Busy) {
      base::log::info(kTeamRunLog, "team_run user wake acquire rejected because slot is busy",
                      {{"team_id", team_id_},
                       {"team_run_id", run_->team_run_id},
                       {"slot_id", slot_id},
                       {"role", run_role_text(role)}});
      co_return std::unexpected(TeamError::SlotBusy(std::move(slot_id)));
    }
    run_->wake_gate.before_wake(slot_id, TeamWakeSource::UserIntervention);
    run_->has_user_intervention = true;
    TeamRunOperationLease lease =
        new_operation_lease(*run_, slot_id, role, TeamWakeSource::UserIntervention, false);
    api_types::TeamRunAckResponse ack = run_->ack(std::move(slot_id), role);
    guard.unlock();
    log_lease_acquired(team_id_, lease);
    co_return UserMessageWake{.ack = std::move(ack), .lease = std::move(lease)};
  }
  if (run_ && run_->status == TeamRunStatus::Cancelling) {
    co_return std::unexpected(
        TeamError::InvalidRequest("team run " + run_->team_run_id + " is cancelling"));
  }
  // No run, or a finished record still held: a new run replaces it.
  TeamRunRecord record =
      new_team_run_record(team_id_, slot_id, role, TeamRunSource::UserMessage, true);
  TeamRunOperationLease lease =
      new_operation_lease(record, slot_id, role, TeamWakeSource::UserMessage, true);
  api_types::TeamRunAckResponse ack = record.ack(std::move(slot_id), role);
  TeamRunPayload payload = record.payload(clock_());
  run_ = std::move(record);
  guard.unlock();
  base::log::info(kTeamRunLog, "team_run accepted",
                  {{"team_id", team_id_},
                   {"team_run_id", payload.team_run_id},
                   {"target_slot_id", payload.target_slot_id},
                   {"target_role", run_role_text(payload.target_role)}});
  log_lease_acquired(team_id_, lease);
  events_.broadcast_team_run(api_types::kTeamRunAcceptedEvent, payload);
  co_return UserMessageWake{.ack = std::move(ack), .lease = std::move(lease)};
}

base::Task<TeamResult<RunScopedWakeOutcome>> TeamRunManager::acquire_run_scoped_wake(
    std::string slot_id, TeamRunTargetRole role, TeamWakeSource source) {
  co_return co_await acquire_run_scoped_wake_with_intent(std::move(slot_id), role, source, false);
}

base::Task<TeamResult<RunScopedWakeOutcome>> TeamRunManager::acquire_run_scoped_wake_with_intent(
    std::string slot_id, TeamRunTargetRole role, TeamWakeSource source, bool wake_intent) {
  auto guard = co_await mutex_.lock();
  if (is_leaving_locked(slot_id)) {
    co_return std::unexpected(TeamError::AgentNotFound(std::move(slot_id)));
  }
  if (!run_ || !run_->is_active()) {
    guard.unlock();
    base::log::warn(kTeamRunLog, "team_run wake acquire rejected because no active run exists",
                    {{"team_id", team_id_},
                     {"slot_id", slot_id},
                     {"role", run_role_text(role)},
                     {"wake_source", to_string(source)}});
    co_return std::unexpected(TeamError::InvalidRequest("no active team run for run-scoped wake"));
  }
  WakeDecision decision = decide_run_scoped_wake(*run_, slot_id, source, wake_intent);
  if (decision.refusal) co_return std::unexpected(std::move(*decision.refusal));
  if (!decision.suppress_reason.empty()) {
    const SlotRunState state = run_->slot_run_state(slot_id);
    run_->wake_gate.before_wake(slot_id, source);
    TeamRunPayload payload = run_->payload(clock_());
    guard.unlock();
    base::log::debug(kTeamRunLog, "team_run wake acquire suppressed",
                     {{"team_id", team_id_},
                      {"team_run_id", payload.team_run_id},
                      {"slot_id", slot_id},
                      {"wake_source", to_string(source)},
                      {"slot_state", to_string(state)},
                      {"reason", decision.suppress_reason}});
    events_.broadcast_team_run(api_types::kTeamRunUpdatedEvent, payload);
    co_return RunScopedWakeOutcome{.lease = std::nullopt,
                                   .suppressed_reason = std::string(decision.suppress_reason)};
  }
  // The gate's answer does not matter here: a user wake resumes the slot,
  // and a background wake of a gated slot is counted for the release.
  run_->wake_gate.before_wake(slot_id, source);
  TeamRunOperationLease lease = new_operation_lease(*run_, std::move(slot_id), role, source, false);
  guard.unlock();
  log_lease_acquired(team_id_, lease);
  co_return RunScopedWakeOutcome{.lease = std::move(lease), .suppressed_reason = {}};
}

TeamResult<ActiveOperationLease> TeamRunManager::take_open_lease_locked(const std::string& lease_id,
                                                                        std::string_view action,
                                                                        const std::string* reason) {
  auto refuse = [&](std::string_view why) {
    const std::string message =
        "team_run operation lease " + std::string(action) + " failed because " + std::string(why);
    const std::string run_id = run_ ? run_->team_run_id : std::string();
    if (reason) {
      base::log::error(kTeamRunLog, message,
                       {{"team_id", team_id_},
                        {"team_run_id", run_id},
                        {"lease_id", lease_id},
                        {"reason", *reason}});
    } else {
      base::log::error(kTeamRunLog, message,
                       {{"team_id", team_id_}, {"team_run_id", run_id}, {"lease_id", lease_id}});
    }
    return std::unexpected(lease_missing_error(lease_id));
  };
  if (!run_ || !run_->is_active()) {
    // A lease still open when its run began cancelling would otherwise
    // never settle, and the run would stay cancelling for good: it is
    // dropped here, nothing queued, and the cancellation rule may end the
    // run. The caller still learns that its lease is gone.
    if (run_ && run_->status == TeamRunStatus::Cancelling &&
        run_->active_operation_leases.erase(lease_id) > 0) {
      if (maybe_cancelled_locked(*run_, events_, clock_())) run_.reset();
    }
    return refuse("no active run exists");
  }
  auto it = run_->active_operation_leases.find(lease_id);
  if (it == run_->active_operation_leases.end()) return refuse("lease is missing");
  ActiveOperationLease lease = std::move(it->second);
  run_->active_operation_leases.erase(it);
  return lease;
}

base::Task<TeamResult<void>> TeamRunManager::commit_operation_lease(
    std::string lease_id, std::optional<std::string> trigger_message_id) {
  auto guard = co_await mutex_.lock();
  TeamResult<ActiveOperationLease> taken = take_open_lease_locked(lease_id, "commit", nullptr);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  ActiveOperationLease lease = std::move(*taken);
  push_pending_wake_locked(*run_, lease.slot_id, lease.role, lease.wake_source,
                           std::move(trigger_message_id));
  TeamRunPayload payload = run_->payload(clock_());
  const std::uint64_t open_leases = run_->active_operation_leases.size();
  guard.unlock();
  base::log::info(kTeamRunLog, "team_run operation lease committed",
                  {{"team_id", team_id_},
                   {"team_run_id", payload.team_run_id},
                   {"lease_id", lease.lease_id},
                   {"slot_id", lease.slot_id},
                   {"wake_source", to_string(lease.wake_source)},
                   {"pending_wake_count", payload.pending_wake_count},
                   {"active_operation_lease_count", open_leases}});
  events_.broadcast_team_run(api_types::kTeamRunUpdatedEvent, payload);
  co_return TeamResult<void>{};
}

base::Task<TeamResult<void>> TeamRunManager::abort_operation_lease(std::string lease_id,
                                                                   std::string reason) {
  auto guard = co_await mutex_.lock();
  TeamResult<ActiveOperationLease> taken = take_open_lease_locked(lease_id, "abort", &reason);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  const ActiveOperationLease lease = std::move(*taken);
  base::log::warn(kTeamRunLog, "team_run operation lease aborted",
                  {{"team_id", team_id_},
                   {"team_run_id", lease.team_run_id},
                   {"lease_id", lease.lease_id},
                   {"slot_id", lease.slot_id},
                   {"wake_source", to_string(lease.wake_source)},
                   {"reason", reason},
                   {"active_operation_lease_count", run_->active_operation_leases.size()}});
  // The aborted lease may have been all that kept the run open; the rule
  // sends "team.runUpdated" itself when work remains.
  if (maybe_complete_locked(*run_, events_, clock_())) run_.reset();
  co_return TeamResult<void>{};
}

base::Task<std::optional<StartingChildReservation>> TeamRunManager::claim_wake_for_turn(
    std::string slot_id, TeamRunTargetRole role, std::string conversation_id) {
  auto guard = co_await mutex_.lock();
  if (!run_ || !run_->is_active()) co_return std::nullopt;
  TeamRunRecord& run = *run_;
  auto queue = run.pending_wakes.find(slot_id);
  if (queue == run.pending_wakes.end() || queue->second.empty()) {
    base::log::warn(kTeamRunLog,
                    "team_run reservation claim ignored because no pending wake exists for slot",
                    {{"team_id", team_id_},
                     {"team_run_id", run.team_run_id},
                     {"slot_id", slot_id},
                     {"role", run_role_text(role)},
                     {"pending_wake_count", run.pending_wake_count()}});
    co_return std::nullopt;
  }
  PendingWake wake = std::move(queue->second.front());
  queue->second.pop_front();
  if (queue->second.empty()) run.pending_wakes.erase(queue);
  run.runtime_health.erase(slot_id);
  if (wake.slot_id != slot_id) {
    base::log::warn(kTeamRunLog, "team_run reservation claimed with slot mismatch",
                    {{"team_id", team_id_},
                     {"team_run_id", run.team_run_id},
                     {"expected_slot_id", slot_id},
                     {"actual_slot_id", wake.slot_id},
                     {"wake_source", to_string(wake.wake_source)}});
  }
  if (wake.role != role) {
    base::log::warn(kTeamRunLog, "team_run reservation claimed with role mismatch",
                    {{"team_id", team_id_},
                     {"team_run_id", run.team_run_id},
                     {"slot_id", slot_id},
                     {"expected_role", run_role_text(role)},
                     {"actual_role", run_role_text(wake.role)},
                     {"wake_source", to_string(wake.wake_source)}});
  }
  StartingChildReservation reservation{.reservation_id = common::generate_id(),
                                       .team_run_id = run.team_run_id,
                                       .slot_id = std::move(wake.slot_id),
                                       .conversation_id = std::move(conversation_id),
                                       .trigger_message_id = std::move(wake.trigger_message_id),
                                       .role = role,
                                       .cancel_requested = false,
                                       .wake_source = wake.wake_source};
  run.starting_children.emplace(reservation.reservation_id, reservation);
  TeamRunPayload payload = run.payload(clock_());
  const std::uint64_t slot_pending = run.pending_wake_count_for_slot(reservation.slot_id);
  guard.unlock();
  base::log::info(kTeamRunLog, "team_run reservation claimed",
                  {{"team_id", team_id_},
                   {"team_run_id", payload.team_run_id},
                   {"reservation_id", reservation.reservation_id},
                   {"slot_id", reservation.slot_id},
                   {"role", run_role_text(role)},
                   {"wake_source", to_string(reservation.wake_source)},
                   {"slot_pending_wake_count", slot_pending},
                   {"pending_wake_count", payload.pending_wake_count},
                   {"starting_child_count", payload.starting_child_count},
                   {"active_child_count", payload.active_child_count}});
  events_.broadcast_team_run(api_types::kTeamRunUpdatedEvent, payload);
  co_return reservation;
}

base::Task<bool> TeamRunManager::record_empty_wake_observed(std::string slot_id,
                                                            std::optional<PendingWake> observed) {
  auto guard = co_await mutex_.lock();
  if (!run_) co_return false;
  TeamRunRecord& run = *run_;
  std::optional<TeamWakeSource> consumed;
  if (auto queue = run.pending_wakes.find(slot_id); queue != run.pending_wakes.end()) {
    if (observed && !queue->second.empty() && queue->second.front() == *observed) {
      consumed = queue->second.front().wake_source;
      queue->second.pop_front();
    }
    if (queue->second.empty()) run.pending_wakes.erase(queue);
  }
  base::log::debug(kTeamRunLog, "team_run empty mailbox wake observed",
                   {{"team_id", team_id_},
                    {"team_run_id", run.team_run_id},
                    {"slot_id", slot_id},
                    {"consumed_wake_source", consumed ? to_string(*consumed) : ""},
                    {"slot_pending_wake_count", run.pending_wake_count_for_slot(slot_id)},
                    {"pending_wake_count", run.pending_wake_count()},
                    {"starting_child_count", run.starting_children.size()},
                    {"active_child_count", run.active_child_turns.size()}});
  const bool more_queued = consumed && run.pending_wake_count_for_slot(slot_id) > 0;
  apply_end_rule_locked(clock_());
  co_return more_queued;
}

base::Task<std::optional<TeamWakeSource>> TeamRunManager::release_suppressed_wake_if_resumed(
    std::string slot_id, TeamRunTargetRole role) {
  auto guard = co_await mutex_.lock();
  if (!run_ || !run_->is_active()) co_return std::nullopt;
  const SlotGateEntry* entry = run_->wake_gate.find(slot_id);
  const std::uint64_t suppressed = entry ? entry->suppressed_wake_count : 0;
  const std::optional<TeamWakeSource> source =
      run_->wake_gate.release_suppressed_if_resumed(slot_id);
  if (!source) co_return std::nullopt;
  push_pending_wake_locked(*run_, slot_id, role, *source, std::nullopt);
  TeamRunPayload payload = run_->payload(clock_());
  const std::uint64_t slot_pending = run_->pending_wake_count_for_slot(slot_id);
  guard.unlock();
  base::log::info(kTeamRunLog, "team suppressed wake released",
                  {{"team_id", team_id_},
                   {"team_run_id", payload.team_run_id},
                   {"slot_id", slot_id},
                   {"role", run_role_text(role)},
                   {"released_wake_source", to_string(*source)},
                   {"pending_wake_count", payload.pending_wake_count},
                   {"slot_pending_wake_count", slot_pending},
                   {"suppressed_wake_count", suppressed}});
  events_.broadcast_team_run(api_types::kTeamRunUpdatedEvent, payload);
  co_return source;
}

base::Task<std::optional<RecoveryBacklogResult>> TeamRunManager::recover_mailbox_backlog(
    std::vector<RecoveryWakeCandidate> candidates) {
  constexpr std::string_view kSource = "recovery_drain";
  if (candidates.empty()) co_return std::nullopt;
  auto guard = co_await mutex_.lock();
  if (run_ && run_->status == TeamRunStatus::Cancelling) {
    const std::string run_id = run_->team_run_id;
    guard.unlock();
    base::log::warn(kTeamRunLog, "team recovery backlog skipped",
                    {{"team_id", team_id_},
                     {"team_run_id", run_id},
                     {"source", kSource},
                     {"candidate_count", candidates.size()},
                     {"reason", "active_run_cancelling"}});
    co_return std::nullopt;
  }
  if (run_ && run_->is_active()) {
    RecoveryBacklogResult result{.team_run_id = run_->team_run_id, .slot_ids = {}};
    for (RecoveryWakeCandidate& candidate : candidates) {
      const SlotRunState state = run_->slot_run_state(candidate.slot_id);
      if (state != SlotRunState::Idle) {
        base::log::debug(kTeamRunLog, "team recovery backlog wake skipped",
                         {{"team_id", team_id_},
                          {"team_run_id", result.team_run_id},
                          {"slot_id", candidate.slot_id},
                          {"source", kSource},
                          {"unread_count", candidate.unread_count},
                          {"slot_state", to_string(state)},
                          {"reason", "slot_already_has_run_work"}});
        continue;
      }
      push_pending_wake_locked(*run_, candidate.slot_id, candidate.role,
                               TeamWakeSource::RecoveryDrain, std::nullopt);
      result.slot_ids.push_back(std::move(candidate.slot_id));
    }
    if (result.slot_ids.empty()) co_return std::nullopt;
    TeamRunPayload payload = run_->payload(clock_());
    guard.unlock();
    base::log::info(kTeamRunLog, "team recovery backlog attached to active run",
                    {{"team_id", team_id_},
                     {"team_run_id", result.team_run_id},
                     {"source", kSource},
                     {"slot_count", result.slot_ids.size()},
                     {"pending_wake_count", payload.pending_wake_count},
                     {"reason", "attached_to_active_run"}});
    events_.broadcast_team_run(api_types::kTeamRunUpdatedEvent, payload);
    co_return result;
  }
  TeamRunRecord record =
      new_team_run_record(team_id_, candidates.front().slot_id, candidates.front().role,
                          TeamRunSource::RecoveryDrain, false);
  RecoveryBacklogResult result{.team_run_id = record.team_run_id, .slot_ids = {}};
  for (RecoveryWakeCandidate& candidate : candidates) {
    push_pending_wake_locked(record, candidate.slot_id, candidate.role,
                             TeamWakeSource::RecoveryDrain, std::nullopt);
    result.slot_ids.push_back(std::move(candidate.slot_id));
  }
  TeamRunPayload payload = record.payload(clock_());
  run_ = std::move(record);
  guard.unlock();
  base::log::info(kTeamRunLog, "team recovery drain accepted",
                  {{"team_id", team_id_},
                   {"team_run_id", result.team_run_id},
                   {"source", kSource},
                   {"slot_count", result.slot_ids.size()},
                   {"pending_wake_count", payload.pending_wake_count},
                   {"reason", "orphan_mailbox_backlog"}});
  events_.broadcast_team_run(api_types::kTeamRunAcceptedEvent, payload);
  co_return result;
}

base::Task<void> TeamRunManager::mark_slot_runtime_health(std::string slot_id,
                                                          SlotRuntimeHealth health) {
  auto guard = co_await mutex_.lock();
  if (!run_ || !run_->is_active()) co_return;
  run_->runtime_health.insert_or_assign(std::move(slot_id), health);
  TeamRunPayload payload = run_->payload(clock_());
  guard.unlock();
  events_.broadcast_team_run(api_types::kTeamRunUpdatedEvent, payload);
}

base::Task<void> TeamRunManager::detach_slot(std::string slot_id, std::string reason) {
  auto guard = co_await mutex_.lock();
  detached_slots_.insert_or_assign(slot_id, std::move(reason));
  if (!run_) {
    guard.unlock();
    base::log::info(kTeamRunLog, "team_run slot detached without a run",
                    {{"team_id", team_id_}, {"slot_id", slot_id}});
    co_return;
  }
  std::uint64_t dropped = 0;
  if (auto queue = run_->pending_wakes.find(slot_id); queue != run_->pending_wakes.end()) {
    dropped = queue->second.size();
    run_->pending_wakes.erase(queue);
  }
  base::log::warn(kTeamRunLog, "team_run slot detached; its pending wakes left the run",
                  {{"team_id", team_id_},
                   {"team_run_id", run_->team_run_id},
                   {"slot_id", slot_id},
                   {"dropped_wake_count", dropped},
                   {"pending_wake_count", run_->pending_wake_count()}});
  apply_end_rule_locked(clock_());
}

base::Task<bool> TeamRunManager::is_slot_detached(std::string slot_id) {
  auto guard = co_await mutex_.lock();
  co_return detached_slots_.contains(slot_id);
}

base::Task<std::optional<std::string>> TeamRunManager::detached_reason(std::string slot_id) {
  auto guard = co_await mutex_.lock();
  auto it = detached_slots_.find(slot_id);
  if (it == detached_slots_.end()) co_return std::nullopt;
  co_return it->second;
}

base::Task<void> TeamRunManager::mark_slot_leaving(std::string slot_id) {
  auto guard = co_await mutex_.lock();
  leaving_slots_.insert(std::move(slot_id));
}

base::Task<void> TeamRunManager::keep_slot(std::string slot_id) {
  auto guard = co_await mutex_.lock();
  if (auto it = leaving_slots_.find(slot_id); it != leaving_slots_.end()) leaving_slots_.erase(it);
}

base::Task<void> TeamRunManager::remove_slot(std::string slot_id) {
  auto guard = co_await mutex_.lock();
  removed_slots_.insert(slot_id);
  leaving_slots_.erase(slot_id);
  if (!run_) co_return;
  TeamRunRecord& run = *run_;
  std::optional<ActiveChildTurn> turn;
  if (auto it = run.active_child_turns.find(slot_id); it != run.active_child_turns.end()) {
    turn = std::move(it->second);
    run.active_child_turns.erase(it);
  }
  const std::size_t starting = std::erase_if(
      run.starting_children, [&](const auto& entry) { return entry.second.slot_id == slot_id; });
  std::uint64_t dropped = 0;
  if (auto queue = run.pending_wakes.find(slot_id); queue != run.pending_wakes.end()) {
    dropped = queue->second.size();
    run.pending_wakes.erase(queue);
  }
  const std::size_t leases = std::erase_if(run.active_operation_leases, [&](const auto& entry) {
    return entry.second.slot_id == slot_id;
  });
  run.wake_gate.forget(slot_id);
  if (auto health = run.runtime_health.find(slot_id); health != run.runtime_health.end()) {
    run.runtime_health.erase(health);
  }
  base::log::info(kTeamRunLog, "team_run slot removed; its work left the run",
                  {{"team_id", team_id_},
                   {"team_run_id", run.team_run_id},
                   {"slot_id", slot_id},
                   {"active_turn_id", turn ? turn->turn_id : std::string()},
                   {"dropped_starting_count", starting},
                   {"dropped_wake_count", dropped},
                   {"dropped_lease_count", leases},
                   {"active_child_count", run.active_child_turns.size()},
                   {"pending_wake_count", run.pending_wake_count()}});
  // Under the lock, so that the turn's end comes before the run's.
  if (turn) {
    events_.broadcast_child_turn(api_types::kTeamChildTurnCancelledEvent,
                                 child_payload(team_id_, *turn, TeamRunStatus::Cancelled));
  }
  apply_end_rule_locked(clock_());
}

// --- child turns ---------------------------------------------------------------

namespace {

// The counts of a log line, without building the whole payload.
struct TeamRunCounts {
  std::uint64_t active_child_count = 0;
  std::uint64_t pending_wake_count = 0;
  std::uint64_t starting_child_count = 0;
};
TeamRunCounts team_run_counts(const TeamRunRecord& run) {
  return {.active_child_count = run.active_child_turns.size(),
          .pending_wake_count = run.pending_wake_count(),
          .starting_child_count = run.starting_children.size()};
}

void log_child_turn(std::string_view level_message, bool warn, const std::string& team_id,
                    const ActiveChildTurn& turn, const TeamRunCounts& counts) {
  const std::initializer_list<base::log::Field> fields = {
      {"team_id", team_id},
      {"team_run_id", turn.team_run_id},
      {"slot_id", turn.slot_id},
      {"role", run_role_text(turn.role)},
      {"conversation_id", turn.conversation_id},
      {"turn_id", turn.turn_id},
      {"active_child_count", counts.active_child_count},
      {"pending_wake_count", counts.pending_wake_count},
      {"starting_child_count", counts.starting_child_count}};
  if (warn) {
    base::log::warn(kTeamRunLog, level_message, fields);
  } else {
    base::log::info(kTeamRunLog, level_message, fields);
  }
}

// Removes the slot's running turn when it is `turn_id`: a report about an
// older turn of the slot leaves the newer one in place.
std::optional<ActiveChildTurn> take_active_turn(TeamRunRecord& run, const std::string& slot_id,
                                                std::string_view turn_id) {
  auto it = run.active_child_turns.find(slot_id);
  if (it == run.active_child_turns.end() || it->second.turn_id != turn_id) return std::nullopt;
  ActiveChildTurn turn = std::move(it->second);
  run.active_child_turns.erase(it);
  return turn;
}

}  // namespace

base::Task<std::optional<ActiveChildTurn>> TeamRunManager::record_child_started(
    std::string reservation_id, ActiveChildTurn turn) {
  auto guard = co_await mutex_.lock();
  auto ignored = [&](std::string_view message) {
    base::log::warn(kTeamRunLog, message,
                    {{"team_id", team_id_},
                     {"team_run_id", turn.team_run_id},
                     {"reservation_id", reservation_id},
                     {"slot_id", turn.slot_id},
                     {"turn_id", turn.turn_id}});
  };
  if (is_leaving_locked(turn.slot_id)) {
    // A removed slot's turn is stopped before its agent is prompted.
    guard.unlock();
    ignored("team_run child start of a removed slot stopped");
    co_return turn;
  }
  if (!run_) {
    guard.unlock();
    ignored("team_run child start ignored because no run is active");
    co_return std::nullopt;
  }
  TeamRunRecord& run = *run_;
  auto it = run.starting_children.find(reservation_id);
  if (it == run.starting_children.end()) {
    guard.unlock();
    ignored("team_run child start ignored because reservation is missing");
    co_return std::nullopt;
  }
  const StartingChildReservation reservation = std::move(it->second);
  run.starting_children.erase(it);
  if (turn.team_run_id != run.team_run_id) {
    const std::string expected = run.team_run_id;
    guard.unlock();
    base::log::warn(kTeamRunLog, "team_run child start ignored because run id mismatched",
                    {{"team_id", team_id_},
                     {"expected_team_run_id", expected},
                     {"actual_team_run_id", turn.team_run_id},
                     {"reservation_id", reservation_id},
                     {"slot_id", turn.slot_id},
                     {"turn_id", turn.turn_id}});
    co_return std::nullopt;
  }
  const bool cancelling = run.status == TeamRunStatus::Cancelling || reservation.cancel_requested;
  const std::int64_t now = clock_();
  const bool first = !run.started_at_ms.has_value();
  if (first) run.started_at_ms = now;
  if (!cancelling) run.status = TeamRunStatus::Running;
  run.active_child_turns.insert_or_assign(turn.slot_id, turn);
  TeamRunPayload payload = run.payload(now);
  TeamChildTurnPayload child = child_payload(team_id_, turn, TeamRunStatus::Running);
  guard.unlock();
  if (first && !cancelling) {
    log_run_line("team_run started", payload);
    events_.broadcast_team_run(api_types::kTeamRunStartedEvent, payload);
  } else {
    events_.broadcast_team_run(api_types::kTeamRunUpdatedEvent, payload);
  }
  base::log::info(kTeamRunLog, "team_child_turn started",
                  {{"team_id", team_id_},
                   {"team_run_id", turn.team_run_id},
                   {"reservation_id", reservation_id},
                   {"slot_id", turn.slot_id},
                   {"role", run_role_text(turn.role)},
                   {"conversation_id", turn.conversation_id},
                   {"turn_id", turn.turn_id},
                   {"cancelling", cancelling},
                   {"active_child_count", payload.active_child_count},
                   {"pending_wake_count", payload.pending_wake_count},
                   {"starting_child_count", payload.starting_child_count}});
  events_.broadcast_child_turn(api_types::kTeamChildTurnStartedEvent, child);
  if (cancelling) co_return turn;
  co_return std::nullopt;
}

base::Task<void> TeamRunManager::record_child_completed(std::string slot_id, std::string turn_id,
                                                        TeamRunStatus status) {
  auto guard = co_await mutex_.lock();
  if (!run_) co_return;
  std::optional<ActiveChildTurn> turn = take_active_turn(*run_, slot_id, turn_id);
  if (!turn) co_return;
  const std::int64_t now = clock_();
  if (status == TeamRunStatus::Failed && is_leaving_locked(slot_id)) {
    // The removal cut the turn short: it ends as cancelled, and the run by
    // its end rule.
    log_child_turn("team_child_turn cancelled", false, team_id_, *turn, team_run_counts(*run_));
    events_.broadcast_child_turn(api_types::kTeamChildTurnCancelledEvent,
                                 child_payload(team_id_, *turn, TeamRunStatus::Cancelled));
    apply_end_rule_locked(now);
    co_return;
  }
  if (status == TeamRunStatus::Failed) {
    const TeamRunCounts counts = team_run_counts(*run_);
    log_child_turn("team_child_turn failed", true, team_id_, *turn, counts);
    run_->status = TeamRunStatus::Failed;
    run_->finished_at_ms = now;
    TeamRunPayload payload = run_->payload(now);
    run_.reset();
    guard.unlock();
    events_.broadcast_child_turn(api_types::kTeamChildTurnCompletedEvent,
                                 child_payload(team_id_, *turn, TeamRunStatus::Failed));
    base::log::warn(kTeamRunLog, "team_run failed",
                    {{"team_id", team_id_},
                     {"team_run_id", payload.team_run_id},
                     {"target_slot_id", payload.target_slot_id},
                     {"target_role", run_role_text(payload.target_role)},
                     {"active_child_count", payload.active_child_count},
                     {"pending_wake_count", payload.pending_wake_count},
                     {"starting_child_count", payload.starting_child_count}});
    events_.broadcast_team_run(api_types::kTeamRunFailedEvent, payload);
    co_return;
  }
  log_child_turn("team_child_turn completed", false, team_id_, *turn, team_run_counts(*run_));
  // Under the lock, so that the child's end and the run's end (or its
  // update) leave in this order.
  events_.broadcast_child_turn(api_types::kTeamChildTurnCompletedEvent,
                               child_payload(team_id_, *turn, TeamRunStatus::Completed));
  // A turn that ends on its own while its run is cancelling may be what the
  // cancellation waits for.
  apply_end_rule_locked(now);
}

namespace {

// Removes the reservation from the run.
std::optional<StartingChildReservation> take_reservation(TeamRunRecord& run,
                                                         const std::string& reservation_id) {
  auto it = run.starting_children.find(reservation_id);
  if (it == run.starting_children.end()) return std::nullopt;
  StartingChildReservation taken = std::move(it->second);
  run.starting_children.erase(it);
  return taken;
}

// The run failed because a turn could not start, or complete_failed.
void fail_run_locked(TeamRunRecord& run, std::int64_t now) {
  run.status = TeamRunStatus::Failed;
  run.finished_at_ms = now;
}

}  // namespace

void TeamRunManager::apply_end_rule_locked(std::int64_t now) {
  const bool ended = run_->status == TeamRunStatus::Cancelling
                         ? maybe_cancelled_locked(*run_, events_, now).has_value()
                         : maybe_complete_locked(*run_, events_, now).has_value();
  if (ended) run_.reset();
}

base::Task<void> TeamRunManager::record_child_start_failed(std::string reservation_id,
                                                           std::string error) {
  auto guard = co_await mutex_.lock();
  std::optional<StartingChildReservation> reservation =
      run_ ? take_reservation(*run_, reservation_id) : std::nullopt;
  if (!reservation) {
    guard.unlock();
    base::log::warn(kTeamRunLog,
                    "team_run reservation start failure ignored because reservation is missing",
                    {{"team_id", team_id_}, {"reservation_id", reservation_id}, {"error", error}});
    co_return;
  }
  const std::int64_t now = clock_();
  if (run_->status == TeamRunStatus::Cancelling || reservation->cancel_requested ||
      is_leaving_locked(reservation->slot_id)) {
    // The start was to be stopped anyway: no failure. A marked reservation
    // of an active run (a paused slot, a cancelled child) may have been
    // its last work.
    apply_end_rule_locked(now);
    co_return;
  }
  const TeamRunCounts counts = team_run_counts(*run_);
  base::log::warn(kTeamRunLog, "team_run reservation failed before start",
                  {{"team_id", team_id_},
                   {"team_run_id", reservation->team_run_id},
                   {"reservation_id", reservation_id},
                   {"slot_id", reservation->slot_id},
                   {"error", error},
                   {"active_child_count", counts.active_child_count},
                   {"pending_wake_count", counts.pending_wake_count},
                   {"starting_child_count", counts.starting_child_count}});
  fail_run_locked(*run_, now);
  TeamRunPayload payload = run_->payload(now);
  run_.reset();
  guard.unlock();
  events_.broadcast_team_run(api_types::kTeamRunFailedEvent, payload);
}

base::Task<void> TeamRunManager::retry_child_start_later(std::string reservation_id,
                                                         std::string error) {
  auto guard = co_await mutex_.lock();
  // A held run is active or cancelling: an ended one is never kept.
  std::optional<StartingChildReservation> reservation =
      run_ ? take_reservation(*run_, reservation_id) : std::nullopt;
  if (!reservation) {
    guard.unlock();
    base::log::warn(kTeamRunLog,
                    "team_run reservation retry ignored because reservation is missing",
                    {{"team_id", team_id_}, {"reservation_id", reservation_id}, {"error", error}});
    co_return;
  }
  const std::int64_t now = clock_();
  if (run_->status == TeamRunStatus::Cancelling || reservation->cancel_requested ||
      is_leaving_locked(reservation->slot_id)) {
    // Requeueing would start a turn nobody wants; dropping it releases
    // what the cancellation (or the pause) is waiting for.
    apply_end_rule_locked(now);
    co_return;
  }
  std::deque<PendingWake>& queue = run_->pending_wakes[reservation->slot_id];
  queue.push_front(PendingWake{.slot_id = reservation->slot_id,
                               .trigger_message_id = std::move(reservation->trigger_message_id),
                               .role = reservation->role,
                               .wake_source = reservation->wake_source});
  TeamRunPayload payload = run_->payload(now);
  const std::uint64_t slot_pending = queue.size();
  guard.unlock();
  base::log::info(kTeamRunLog, "team_run reservation deferred for retry",
                  {{"team_id", team_id_},
                   {"team_run_id", payload.team_run_id},
                   {"reservation_id", reservation_id},
                   {"slot_id", reservation->slot_id},
                   {"error", error},
                   {"slot_pending_wake_count", slot_pending},
                   {"pending_wake_count", payload.pending_wake_count},
                   {"starting_child_count", payload.starting_child_count},
                   {"active_child_count", payload.active_child_count}});
  events_.broadcast_team_run(api_types::kTeamRunUpdatedEvent, payload);
}

base::Task<void> TeamRunManager::complete_failed(std::string slot_id) {
  auto guard = co_await mutex_.lock();
  if (!run_) co_return;
  if (is_leaving_locked(slot_id)) {
    guard.unlock();
    base::log::info(kTeamRunLog, "team_run failure of a removed slot ignored",
                    {{"team_id", team_id_}, {"slot_id", slot_id}});
    co_return;
  }
  const std::int64_t now = clock_();
  fail_run_locked(*run_, now);
  TeamRunPayload payload = run_->payload(now);
  run_.reset();
  guard.unlock();
  base::log::warn(kTeamRunLog, "team_run failed",
                  {{"team_id", team_id_},
                   {"team_run_id", payload.team_run_id},
                   {"active_child_count", payload.active_child_count},
                   {"pending_wake_count", payload.pending_wake_count},
                   {"starting_child_count", payload.starting_child_count}});
  events_.broadcast_team_run(api_types::kTeamRunFailedEvent, payload);
}

base::Task<std::optional<TeamRunPayload>> TeamRunManager::maybe_complete() {
  auto guard = co_await mutex_.lock();
  if (!run_) co_return std::nullopt;
  std::optional<TeamRunPayload> ended = maybe_complete_locked(*run_, events_, clock_());
  if (ended) run_.reset();
  co_return ended;
}

base::Task<void> TeamRunManager::record_child_cancelled(ActiveChildTurn turn) {
  auto guard = co_await mutex_.lock();
  if (!run_) co_return;
  // A removed slot's turn already ended in the books with its removal.
  if (!take_active_turn(*run_, turn.slot_id, turn.turn_id) &&
      removed_slots_.contains(turn.slot_id)) {
    co_return;
  }
  const std::int64_t now = clock_();
  const TeamRunCounts counts = team_run_counts(*run_);
  if (run_->status == TeamRunStatus::Cancelling && maybe_cancelled_locked(*run_, events_, now)) {
    run_.reset();
  }
  guard.unlock();
  log_child_turn("team_child_turn cancelled", false, team_id_, turn, counts);
  events_.broadcast_child_turn(api_types::kTeamChildTurnCancelledEvent,
                               child_payload(team_id_, turn, TeamRunStatus::Cancelled));
}

base::Task<std::optional<TeamRunPayload>> TeamRunManager::try_complete_cancelled() {
  auto guard = co_await mutex_.lock();
  if (!run_) co_return std::nullopt;
  std::optional<TeamRunPayload> ended = maybe_cancelled_locked(*run_, events_, clock_());
  if (ended) run_.reset();
  co_return ended;
}

base::Task<void> TeamRunManager::observe_slow_child_turns(std::int64_t now_ms) {
  auto guard = co_await mutex_.lock();
  if (!run_ || !run_->is_active() || run_->active_child_turns.empty()) co_return;
  bool reported = false;
  for (auto& [slot, turn] : run_->active_child_turns) {
    const std::uint64_t elapsed = team_run_elapsed_ms(turn.started_at_ms, now_ms);
    if (elapsed < kSlowChildTurnThresholdMs) continue;
    if (turn.slow_reported_at_ms &&
        team_run_elapsed_ms(*turn.slow_reported_at_ms, now_ms) < kSlowChildTurnThresholdMs) {
      continue;
    }
    turn.slow_reported_at_ms = now_ms;
    reported = true;
    base::log::info(kTeamRunLog, "team_child_turn slow",
                    {{"team_id", team_id_},
                     {"team_run_id", turn.team_run_id},
                     {"slot_id", turn.slot_id},
                     {"role", run_role_text(turn.role)},
                     {"conversation_id", turn.conversation_id},
                     {"turn_id", turn.turn_id},
                     {"elapsed_ms", elapsed},
                     {"slow_threshold_ms", kSlowChildTurnThresholdMs}});
  }
  if (!reported) co_return;
  // Sent before the lock is released: a pass runs beside the user's own
  // operations, and a payload sent after the release could follow, and
  // undo on the UI, the event of a cancel that took the lock in between
  // (a "running" run shown again while it is cancelling).
  events_.broadcast_team_run(api_types::kTeamRunUpdatedEvent, run_->payload(now_ms));
}

// --- user control ----------------------------------------------------------------

base::Task<TeamResult<void>> TeamRunManager::begin_cancel(std::optional<std::string> slot_id,
                                                          std::optional<std::string> reason) {
  auto guard = co_await mutex_.lock();
  if (!run_ || !run_->is_active()) {
    co_return std::unexpected(TeamError::InvalidRequest("no active team run to cancel"));
  }
  TeamRunRecord& run = *run_;
  if (slot_id && *slot_id != run.target_slot_id && !run.active_child_turns.contains(*slot_id) &&
      run.starting_child_count_for_slot(*slot_id) == 0) {
    co_return std::unexpected(TeamError::AgentNotFound(std::move(*slot_id)));
  }
  run.status = TeamRunStatus::Cancelling;
  run.cancel_reason = std::move(reason);
  run.pending_wakes.clear();
  run.wake_gate.clear();
  for (auto& [id, reservation] : run.starting_children) reservation.cancel_requested = true;
  TeamRunPayload payload = run.payload(clock_());
  guard.unlock();
  base::log::info(kTeamRunLog, "team_run cancel requested",
                  {{"team_id", team_id_},
                   {"team_run_id", payload.team_run_id},
                   {"target_slot_id", payload.target_slot_id},
                   {"active_child_count", payload.active_child_count},
                   {"starting_child_count", payload.starting_child_count},
                   {"pending_wake_count", payload.pending_wake_count}});
  events_.broadcast_team_run(api_types::kTeamRunUpdatedEvent, payload);
  co_return TeamResult<void>{};
}

base::Task<TeamResult<ChildCancelTarget>> TeamRunManager::begin_cancel_child(
    std::string slot_id, std::string expected_team_run_id) {
  auto guard = co_await mutex_.lock();
  if (!run_ || !run_->is_active()) {
    co_return std::unexpected(TeamError::InvalidRequest("no active team run"));
  }
  TeamRunRecord& run = *run_;
  const std::uint64_t active = run.active_child_turns.size();
  const std::uint64_t pending = run.pending_wake_count();
  const std::uint64_t starting = run.starting_children.size();
  if (auto it = run.active_child_turns.find(slot_id); it != run.active_child_turns.end()) {
    if (it->second.team_run_id != expected_team_run_id) {
      co_return std::unexpected(TeamError::InvalidRequest(
          "agent " + slot_id + " is not active in team run " + expected_team_run_id));
    }
    ActiveChildTurn turn = it->second;
    guard.unlock();
    base::log::info(kTeamRunLog, "team_run child cancel requested",
                    {{"team_id", team_id_},
                     {"team_run_id", turn.team_run_id},
                     {"slot_id", slot_id},
                     {"turn_id", turn.turn_id},
                     {"state", "active"},
                     {"active_child_count", active},
                     {"pending_wake_count", pending},
                     {"starting_child_count", starting}});
    co_return ChildCancelTarget{std::move(turn)};
  }
  for (auto& [id, reservation] : run.starting_children) {
    if (reservation.slot_id != slot_id) continue;
    if (reservation.team_run_id != expected_team_run_id) {
      co_return std::unexpected(TeamError::InvalidRequest(
          "agent " + slot_id + " is not starting in team run " + expected_team_run_id));
    }
    reservation.cancel_requested = true;
    StartingChildReservation target = reservation;
    guard.unlock();
    base::log::info(kTeamRunLog, "team_run child cancel requested",
                    {{"team_id", team_id_},
                     {"team_run_id", target.team_run_id},
                     {"slot_id", slot_id},
                     {"reservation_id", target.reservation_id},
                     {"state", "starting"},
                     {"active_child_count", active},
                     {"pending_wake_count", pending},
                     {"starting_child_count", starting}});
    co_return ChildCancelTarget{std::move(target)};
  }
  co_return std::unexpected(
      TeamError::InvalidRequest("agent " + slot_id + " has no active or starting child turn"));
}

namespace {

// Pauses the slot: its queued wakes go into the gate as held back.
// Answers how many there were.
std::uint64_t pause_slot_locked(TeamRunRecord& run, const std::string& slot_id, std::string reason,
                                TeamRunTargetRole role, std::int64_t now) {
  std::uint64_t dropped = 0;
  if (auto queue = run.pending_wakes.find(slot_id); queue != run.pending_wakes.end()) {
    dropped = queue->second.size();
    run.pending_wakes.erase(queue);
  }
  run.wake_gate.pause(slot_id, std::move(reason), role, now);
  run.wake_gate.add_suppressed(slot_id, dropped);
  return dropped;
}

}  // namespace

base::Task<TeamResult<PauseSlotResult>> TeamRunManager::pause_slot_work(
    std::string slot_id, std::optional<std::string> reason) {
  auto guard = co_await mutex_.lock();
  if (!run_ || !run_->is_active()) {
    co_return std::unexpected(TeamError::InvalidRequest("no active team run to pause"));
  }
  TeamRunRecord& run = *run_;
  const std::optional<TeamRunTargetRole> role = run.role_for_slot(slot_id);
  if (!role) co_return std::unexpected(TeamError::AgentNotFound(std::move(slot_id)));
  std::string why = reason.value_or("user_stop");
  const std::int64_t now = clock_();
  if (auto it = run.active_child_turns.find(slot_id); it != run.active_child_turns.end()) {
    ActiveChildTurn turn = it->second;
    TeamRunPayload payload = run.payload(now);
    guard.unlock();
    base::log::info(kTeamRunLog, "team slot pause requested for active child",
                    {{"team_id", team_id_},
                     {"team_run_id", payload.team_run_id},
                     {"slot_id", slot_id},
                     {"active_turn_id", turn.turn_id},
                     {"reason", why}});
    co_return PauseSlotResult{.outcome = PauseActiveChild{std::move(turn)},
                              .payload = std::move(payload)};
  }
  const std::uint64_t dropped = pause_slot_locked(run, slot_id, why, *role, now);
  // A starting turn stays tracked: its loop cancels it as soon as it
  // starts, and its start (or its failure) settles the reservation.
  std::optional<StartingChildReservation> starting;
  for (auto& [id, reservation] : run.starting_children) {
    if (reservation.slot_id != slot_id) continue;
    reservation.cancel_requested = true;
    starting = reservation;
    break;
  }
  TeamRunPayload payload = run.payload(now);
  guard.unlock();
  base::log::info(kTeamRunLog, "team slot paused",
                  {{"team_id", team_id_},
                   {"team_run_id", payload.team_run_id},
                   {"slot_id", slot_id},
                   {"active_turn_id", ""},
                   {"pending_wake_count", dropped},
                   {"reason", why}});
  co_return PauseSlotResult{.outcome = PausedNow{std::move(starting)},
                            .payload = std::move(payload)};
}

base::Task<void> TeamRunManager::complete_pause_after_child_cancelled(
    ActiveChildTurn turn, std::optional<std::string> reason) {
  auto guard = co_await mutex_.lock();
  if (!run_) co_return;
  const std::int64_t now = clock_();
  take_active_turn(*run_, turn.slot_id, turn.turn_id);
  std::optional<TeamRunPayload> update;
  if (run_->is_active()) {
    std::string why = reason.value_or("user_stop");
    const std::uint64_t dropped = pause_slot_locked(*run_, turn.slot_id, why, turn.role, now);
    base::log::info(kTeamRunLog, "team slot paused",
                    {{"team_id", team_id_},
                     {"team_run_id", run_->team_run_id},
                     {"slot_id", turn.slot_id},
                     {"role", run_role_text(turn.role)},
                     {"conversation_id", turn.conversation_id},
                     {"turn_id", turn.turn_id},
                     {"pending_wake_count", dropped},
                     {"reason", why}});
    update = run_->payload(now);
  }
  const TeamRunCounts counts = team_run_counts(*run_);
  // A run that began cancelling meanwhile is not paused into: the turn is
  // only settled, and may have been the cancellation's last wait.
  if (run_->status == TeamRunStatus::Cancelling && maybe_cancelled_locked(*run_, events_, now)) {
    run_.reset();
  }
  guard.unlock();
  log_child_turn("team_child_turn cancelled", false, team_id_, turn, counts);
  events_.broadcast_child_turn(api_types::kTeamChildTurnCancelledEvent,
                               child_payload(team_id_, turn, TeamRunStatus::Cancelled));
  if (update) events_.broadcast_team_run(api_types::kTeamRunUpdatedEvent, *update);
}

}  // namespace quroui::team
