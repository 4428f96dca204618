// The operations one agent of the session performs on another: a message
// and a shutdown request. Both take a run-scoped wake first, so that nothing
// is written for a team without an active run, and settle it exactly once.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/logging.h"
#include "quroui_team/session.h"

namespace quroui::team {
namespace {
namespace team_agent_ops_impl {

constexpr std::string_view kAgentOpsTarget = "quroui_team::session";

// The first rule that holds decides; `loop_missing` only counts on the
// delivery path, where a pending wake nobody will take is worth reporting.
api_types::TeamSendMessageReason agent_message_queue_reason(
    const api_types::TeamSlotWorkPayload& work, bool loop_missing) {
  using R = api_types::TeamSendMessageReason;
  if (work.runtime_health == api_types::TeamSlotRuntimeHealth::Disconnected)
    return R::TargetDisconnected;
  if (work.runtime_health == api_types::TeamSlotRuntimeHealth::Unhealthy || loop_missing)
    return R::TargetUnhealthy;
  if (work.paused && work.suppressed_wake_count > 0) return R::SuppressedByPause;
  if (work.active_turn_id) return R::BehindActiveTurn;
  if (work.starting_child_count > 0) return R::BehindStartingTurn;
  return R::QueuedForIdle;
}

api_types::TeamSendMessageTargetQueueState agent_message_queue_state(
    const api_types::TeamSlotWorkPayload& work, api_types::TeamSendMessageReason reason) {
  return api_types::TeamSendMessageTargetQueueState{
      .slot_id = work.slot_id,
      .role = work.role,
      .queue_state = reason,
      .pending_wake_count = work.pending_wake_count,
      .starting_child_count = work.starting_child_count,
      .active_turn_id = work.active_turn_id,
      .suppressed_wake_count = work.suppressed_wake_count};
}

TeamError no_work_for_slot(const std::string& slot_id) {
  return TeamError::InvalidRequest("no active team run work for slot " + slot_id);
}

}  // namespace team_agent_ops_impl
}  // namespace

base::Task<TeamResult<AgentMessageQueueResult>> TeamSession::send_agent_message_from_agent(
    std::string from_slot_id, std::string to_slot_id, std::string content) {
  using namespace team_agent_ops_impl;
  const std::string& team_id = parts_.team_id;
  auto getting_target = parts_.roster->get_agent(to_slot_id);
  auto target = co_await std::move(getting_target);
  if (!target) co_return std::unexpected(target.error());
  auto getting_sender = parts_.roster->get_agent(from_slot_id);
  auto sender = co_await std::move(getting_sender);
  if (!sender) co_return std::unexpected(sender.error());

  const TeamRunTargetRole role = run_role_of(target->role);
  auto acquiring =
      parts_.runs->acquire_run_scoped_wake(to_slot_id, role, TeamWakeSource::McpSendMessage);
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return std::unexpected(acquired.error());

  if (!acquired->lease) {
    auto reading = parts_.runs->slot_work_for_slot(to_slot_id);
    auto work = co_await std::move(reading);
    if (!work) co_return std::unexpected(no_work_for_slot(to_slot_id));
    const auto reason = agent_message_queue_reason(work->second, false);
    base::log::info(kAgentOpsTarget, "team_agent_message_wake_suppressed",
                    {{"team_id", team_id},
                     {"team_run_id", work->first},
                     {"caller_slot_id", from_slot_id},
                     {"target_slot_id", to_slot_id},
                     {"target_role", base::wire_name(role)},
                     {"wake_source", "mcp_send_message"},
                     {"suppressed_wake_count", work->second.suppressed_wake_count},
                     {"reason", base::wire_name(reason)}});
    co_return AgentMessageQueueResult{
        .team_run_id = work->first,
        .target = agent_message_queue_state(work->second, reason),
        .delivery = api_types::TeamSendMessageDelivery::WakeSuppressed};
  }
  const TeamRunOperationLease lease = *acquired->lease;

  auto writing = parts_.roster->mailbox()->write(team_id, to_slot_id, from_slot_id, content,
                                                 MailboxMessageType::Message, std::nullopt);
  auto written = co_await std::move(writing);
  if (!written) {
    auto aborting = parts_.runs->abort_operation_lease(lease.lease_id, "mailbox_write_failed");
    (void)co_await std::move(aborting);
    co_return std::unexpected(written.error());
  }

  TeamProjectionRequest request{
      .team_id = team_id,
      .slot_id = to_slot_id,
      .conversation_id = target->conversation_id,
      .content = content,
      .files = {},
      .source = ProjectionFromTeammate{.from_slot_id = from_slot_id,
                                       .from_name = sender->name,
                                       .sender_backend = sender->backend,
                                       .sender_conversation_id = sender->conversation_id},
      .dedupe_key = teammate_dedupe_key(team_id, written->id, target->conversation_id),
      .user_source_visible = false,
      .teammate_source_visible = true,
      .hidden = false,
      .strip_notes = false};
  auto projecting = parts_.projection->project(std::move(request));
  auto projected = co_await std::move(projecting);
  if (!projected) {
    base::log::warn(
        kAgentOpsTarget, "failed to project teammate message (non-fatal)",
        {{"team_id", team_id}, {"slot_id", to_slot_id}, {"error", projected.error().to_string()}});
  }

  // A slot whose agent never attached has no loop and never will in this
  // session: its wake would keep the run open for good. The row stays for
  // the next session start, which gives every slot a loop.
  auto checking = parts_.runs->is_slot_detached(to_slot_id);
  if (co_await std::move(checking)) {
    auto aborting = parts_.runs->abort_operation_lease(lease.lease_id, "target_disconnected");
    (void)co_await std::move(aborting);
    base::log::warn(kAgentOpsTarget,
                    "team agent message kept for a detached slot; no wake recorded",
                    {{"team_id", team_id},
                     {"team_run_id", lease.team_run_id},
                     {"caller_slot_id", from_slot_id},
                     {"target_slot_id", to_slot_id},
                     {"message_id", written->id}});
    co_return AgentMessageQueueResult{
        .team_run_id = lease.team_run_id,
        .target = {.slot_id = to_slot_id,
                   .role = role,
                   .queue_state = api_types::TeamSendMessageReason::TargetDisconnected,
                   .pending_wake_count = 0,
                   .starting_child_count = 0,
                   .active_turn_id = std::nullopt,
                   .suppressed_wake_count = 0},
        .delivery = api_types::TeamSendMessageDelivery::NotRecorded};
  }

  auto committing = parts_.runs->commit_operation_lease(lease.lease_id, written->id);
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(committed.error());

  const bool has_loop = parts_.loops && parts_.loops->has(to_slot_id);
  if (!has_loop) {
    base::log::warn(kAgentOpsTarget,
                    "team wake recorded but event loop is not registered; pending wake retained",
                    {{"team_id", team_id},
                     {"slot_id", to_slot_id},
                     {"target_role", base::wire_name(role)},
                     {"wake_source", "mcp_send_message"}});
    auto marking = parts_.runs->mark_slot_runtime_health(
        to_slot_id, api_types::TeamSlotRuntimeHealth::Unhealthy);
    co_await std::move(marking);
  }

  auto reading = parts_.runs->slot_work_for_slot(to_slot_id);
  auto work = co_await std::move(reading);
  if (!work) co_return std::unexpected(no_work_for_slot(to_slot_id));
  const auto reason = agent_message_queue_reason(work->second, !has_loop);
  base::log::info(kAgentOpsTarget, "team_agent_message_queued",
                  {{"team_id", team_id},
                   {"team_run_id", work->first},
                   {"caller_slot_id", from_slot_id},
                   {"target_slot_id", to_slot_id},
                   {"target_role", base::wire_name(role)},
                   {"wake_source", "mcp_send_message"},
                   {"message_id", written->id},
                   {"slot_pending_wake_count", work->second.pending_wake_count},
                   {"starting_child_count", work->second.starting_child_count},
                   {"active_turn_id", work->second.active_turn_id.value_or("")},
                   {"suppressed_wake_count", work->second.suppressed_wake_count},
                   {"reason", base::wire_name(reason)}});
  if (has_loop) notify_reserved_wake_for_team_work(to_slot_id, lease.role, lease.wake_source);
  co_return AgentMessageQueueResult{.team_run_id = work->first,
                                    .target = agent_message_queue_state(work->second, reason),
                                    .delivery = api_types::TeamSendMessageDelivery::WakeRecorded};
}

base::Task<TeamResult<void>> TeamSession::shutdown_agent(std::string caller_slot_id,
                                                         std::string target_slot_id,
                                                         std::optional<std::string> reason) {
  auto getting_caller = parts_.roster->get_agent(caller_slot_id);
  auto caller = co_await std::move(getting_caller);
  if (!caller) co_return std::unexpected(caller.error());
  if (caller->role != TeammateRole::Lead)
    co_return std::unexpected(TeamError::LeaderOnly("team_shutdown_agent"));
  auto getting_victim = parts_.roster->get_agent(target_slot_id);
  auto victim = co_await std::move(getting_victim);
  if (!victim) co_return std::unexpected(victim.error());
  if (victim->role == TeammateRole::Lead)
    co_return std::unexpected(TeamError::InvalidRequest("cannot shutdown the team lead"));

  auto acquiring = parts_.runs->acquire_run_scoped_wake(target_slot_id, TeamRunTargetRole::Teammate,
                                                        TeamWakeSource::McpShutdownRequest);
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return std::unexpected(acquired.error());
  if (!acquired->lease)
    co_return std::unexpected(TeamError::InvalidRequest("shutdown wake was suppressed"));
  const TeamRunOperationLease lease = *acquired->lease;

  auto requesting =
      parts_.roster->request_shutdown_agent(caller_slot_id, target_slot_id, std::move(reason));
  auto request = co_await std::move(requesting);
  if (!request) {
    auto aborting =
        parts_.runs->abort_operation_lease(lease.lease_id, "shutdown_scheduler_action_failed");
    (void)co_await std::move(aborting);
    co_return std::unexpected(request.error());
  }
  if (request->to_agent_id != target_slot_id) {
    auto aborting =
        parts_.runs->abort_operation_lease(lease.lease_id, "shutdown_mailbox_target_mismatch");
    (void)co_await std::move(aborting);
    co_return std::unexpected(TeamError::InvalidRequest(
        fmt::format("shutdown mailbox target mismatch: expected {}, got {}", target_slot_id,
                    request->to_agent_id)));
  }
  auto committing = parts_.runs->commit_operation_lease(lease.lease_id, request->id);
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(committed.error());
  notify_reserved_wake_for_team_work(target_slot_id, lease.role, lease.wake_source);
  co_return TeamResult<void>{};
}

}  // namespace quroui::team
