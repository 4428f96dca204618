// The user's operations on a live team and the notices they leave for the
// lead. Every run change goes through the run manager's own locked steps;
// nothing here holds its lock across the mailbox, the projection or a port.
#include <fmt/format.h>

#include <utility>
#include <variant>
#include <vector>

#include "base/logging.h"
#include "quroui_team/session.h"

namespace quroui::team {
namespace {
namespace team_user_ops_impl {

constexpr std::string_view kUserOpsTarget = "quroui_team::session";
constexpr std::string_view kInterruptedSummary = "Interrupted by user";
constexpr std::string_view kNoRunForWake = "no active team run for run-scoped wake";

}  // namespace team_user_ops_impl
}  // namespace

base::Task<AgentTurnResult<void>> TeamSession::ask_turn_to_stop(ActiveChildTurn turn) {
  if (!parts_.cancels) co_return AgentTurnResult<void>{};
  auto cancelling =
      parts_.cancels->cancel_agent_turn(parts_.user_id, turn.conversation_id, turn.turn_id);
  co_return co_await std::move(cancelling);
}

base::Task<TeamResult<api_types::TeamRunAckResponse>> TeamSession::send_message(
    UserTeamMessage message) {
  auto finding = parts_.roster->find_lead_slot_id();
  std::optional<std::string> lead = co_await std::move(finding);
  if (!lead) co_return std::unexpected(TeamError::AgentNotFound("no lead agent in team"));
  auto getting = parts_.roster->get_agent(*lead);
  auto agent = co_await std::move(getting);
  if (!agent) co_return std::unexpected(agent.error());
  auto delivering = deliver_user_message(agent->slot_id, TeamRunTargetRole::Lead,
                                         agent->conversation_id, std::move(message), true);
  co_return co_await std::move(delivering);
}

base::Task<TeamResult<api_types::TeamRunAckResponse>> TeamSession::send_message_to_agent(
    std::string slot_id, UserTeamMessage message) {
  using namespace team_user_ops_impl;
  auto getting = parts_.roster->get_agent(slot_id);
  auto agent = co_await std::move(getting);
  if (!agent) co_return std::unexpected(agent.error());
  auto delivering = deliver_user_message(agent->slot_id, run_role_of(agent->role),
                                         agent->conversation_id, std::move(message), false);
  co_return co_await std::move(delivering);
}

base::Task<TeamResult<api_types::TeamRunAckResponse>> TeamSession::deliver_user_message(
    std::string slot_id, TeamRunTargetRole role, std::string conversation_id,
    UserTeamMessage message, bool to_leader) {
  using namespace team_user_ops_impl;
  const std::string& team_id = parts_.team_id;
  // A slot whose agent could not start has no loop in this session: the
  // message would wait for good. The user learns why instead.
  auto asking = parts_.runs->detached_reason(slot_id);
  if (auto reason = co_await std::move(asking)) {
    std::string text = "agent " + slot_id + " could not start in this session";
    if (!reason->empty()) text += ": " + *reason;
    co_return std::unexpected(TeamError::InvalidRequest(std::move(text)));
  }
  auto acquiring = parts_.runs->acquire_user_message_wake(slot_id, role);
  auto wake = co_await std::move(acquiring);
  if (!wake) co_return std::unexpected(wake.error());

  auto writing = parts_.roster->mailbox()->write_with_files(
      team_id, slot_id, std::string(kUserSender), message.content, MailboxMessageType::Message,
      std::nullopt, message.files);
  auto written = co_await std::move(writing);
  if (!written) {
    auto aborting =
        parts_.runs->abort_operation_lease(wake->lease.lease_id, "mailbox_write_failed");
    (void)co_await std::move(aborting);
    co_return std::unexpected(written.error());
  }
  api_types::TeamRunAckResponse ack = std::move(wake->ack);
  ack.message_id = written->id;

  auto projecting = parts_.projection->project(TeamProjectionRequest::user_visible(
      team_id, slot_id, conversation_id, std::move(message.content),
      message.files.value_or(std::vector<std::string>{})));
  auto projected = co_await std::move(projecting);
  if (!projected) {
    base::log::warn(kUserOpsTarget,
                    to_leader ? "failed to project user right bubble for leader (non-fatal)"
                              : "failed to project user right bubble (non-fatal)",
                    {{"team_id", team_id},
                     {"slot_id", slot_id},
                     {"conversation_id", conversation_id},
                     {"error", projected.error().to_string()}});
  }

  auto committing = parts_.runs->commit_operation_lease(wake->lease.lease_id, written->id);
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(committed.error());
  notify_reserved_wake_for_team_work(slot_id, wake->lease.role, wake->lease.wake_source);
  co_return ack;
}

base::Task<TeamResult<void>> TeamSession::cancel_run(std::string team_run_id,
                                                     std::optional<std::string> target_slot_id,
                                                     std::optional<std::string> reason) {
  using namespace team_user_ops_impl;
  const std::string& team_id = parts_.team_id;
  auto reading = parts_.runs->current_run_id();
  std::optional<std::string> current = co_await std::move(reading);
  if (!current)
    co_return std::unexpected(TeamError::InvalidRequest("no active team run to cancel"));
  if (*current != team_run_id) {
    co_return std::unexpected(
        TeamError::InvalidRequest("team run " + team_run_id + " is not active"));
  }
  auto beginning = parts_.runs->begin_cancel(std::move(target_slot_id), std::move(reason));
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(begun.error());

  // The drain comes first so that no slot is woken again for mail of the
  // cancelled run; a failed drain still stops the turns below, or the run
  // would stay cancelling and refuse every later message.
  auto listing = parts_.roster->list_agents();
  const std::vector<TeamAgent> agents = co_await std::move(listing);
  std::vector<std::string> slot_ids;
  for (const auto& agent : agents) slot_ids.push_back(agent.slot_id);
  auto draining = parts_.roster->mailbox()->mark_all_unread_for_agents_read(team_id, slot_ids);
  auto drained = co_await std::move(draining);
  std::optional<TeamError> drain_error;
  std::size_t marked = 0;
  if (drained) {
    marked = *drained;
    base::log::info(kUserOpsTarget, "team_run cancel drained unread mailbox rows",
                    {{"team_id", team_id},
                     {"team_run_id", team_run_id},
                     {"agent_count", agents.size()},
                     {"marked_unread", marked}});
  } else {
    drain_error = drained.error();
    base::log::warn(kUserOpsTarget, "team_run cancel mailbox drain failed",
                    {{"team_id", team_id},
                     {"team_run_id", team_run_id},
                     {"error", drained.error().to_string()}});
  }

  auto copying = parts_.runs->active_child_turns();
  const std::vector<ActiveChildTurn> turns = co_await std::move(copying);
  for (const auto& turn : turns) {
    auto stopping = ask_turn_to_stop(turn);
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
      base::log::warn(kUserOpsTarget, "team_run cancel child turn failed (continuing)",
                      {{"team_id", team_id},
                       {"team_run_id", team_run_id},
                       {"slot_id", turn.slot_id},
                       {"turn_id", turn.turn_id},
                       {"error", stopped.error().to_string()}});
    }
    auto recording = parts_.runs->record_child_cancelled(turn);
    co_await std::move(recording);
  }

  auto completing = parts_.runs->try_complete_cancelled();
  auto final_payload = co_await std::move(completing);
  // The last turn's record may have ended the run already.
  bool ended = final_payload.has_value();
  if (!ended) {
    auto rereading = parts_.runs->current_run_id();
    const std::optional<std::string> held = co_await std::move(rereading);
    ended = held != team_run_id;
  }
  if (ended) {
    if (!final_payload) final_payload.emplace();
    base::log::info(kUserOpsTarget, "team_run cancel completed",
                    {{"team_id", team_id},
                     {"team_run_id", team_run_id},
                     {"active_child_count", final_payload->active_child_count},
                     {"starting_child_count", final_payload->starting_child_count},
                     {"pending_wake_count", final_payload->pending_wake_count},
                     {"marked_unread", marked}});
  } else {
    base::log::info(kUserOpsTarget, "team_run cancel completion pending",
                    {{"team_id", team_id},
                     {"team_run_id", team_run_id},
                     {"active_child_count", turns.size()},
                     {"marked_unread", marked}});
  }
  if (drain_error) co_return std::unexpected(std::move(*drain_error));
  co_return TeamResult<void>{};
}

base::Task<TeamResult<void>> TeamSession::cancel_child_turn(std::string team_run_id,
                                                            std::string slot_id,
                                                            std::optional<std::string> reason) {
  using namespace team_user_ops_impl;
  auto beginning = parts_.runs->begin_cancel_child(slot_id, team_run_id);
  auto target = co_await std::move(beginning);
  if (!target) co_return std::unexpected(target.error());

  if (auto* starting = std::get_if<StartingChildReservation>(&*target)) {
    if (starting->role == TeamRunTargetRole::Teammate) {
      auto telling = notify_leader_child_interrupted(slot_id, reason);
      auto told = co_await std::move(telling);
      if (!told) co_return std::unexpected(told.error());
    }
    auto settling = parts_.runs->try_complete_cancelled();
    (void)co_await std::move(settling);
    co_return TeamResult<void>{};
  }

  const ActiveChildTurn turn = std::get<ActiveChildTurn>(*target);
  auto stopping = ask_turn_to_stop(turn);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(TeamError::InvalidRequest(stopped.error().to_string()));
  auto recording = parts_.runs->record_child_cancelled(turn);
  co_await std::move(recording);
  if (turn.role == TeamRunTargetRole::Teammate) {
    auto telling = notify_leader_child_interrupted(slot_id, std::move(reason));
    auto told = co_await std::move(telling);
    if (!told) co_return std::unexpected(told.error());
    co_return TeamResult<void>{};
  }
  auto completing = parts_.runs->maybe_complete();
  (void)co_await std::move(completing);
  co_return TeamResult<void>{};
}

base::Task<TeamResult<void>> TeamSession::pause_slot_work(std::string team_run_id,
                                                          std::string slot_id,
                                                          std::optional<std::string> reason) {
  using namespace team_user_ops_impl;
  const std::string& team_id = parts_.team_id;
  auto reading = parts_.runs->current_run_id();
  std::optional<std::string> current = co_await std::move(reading);
  if (!current) co_return std::unexpected(TeamError::InvalidRequest("no active team run to pause"));
  if (*current != team_run_id) {
    co_return std::unexpected(TeamError::InvalidRequest(
        "agent " + slot_id + " is not active in team run " + team_run_id));
  }
  auto pausing = parts_.runs->pause_slot_work(slot_id, reason);
  auto paused = co_await std::move(pausing);
  if (!paused) co_return std::unexpected(paused.error());

  bool tell_lead = false;
  if (auto* now = std::get_if<PausedNow>(&paused->outcome)) {
    parts_.runs->events().broadcast_team_run(api_types::kTeamRunUpdatedEvent, paused->payload);
    tell_lead = now->reservation && now->reservation->role == TeamRunTargetRole::Teammate;
  } else {
    const ActiveChildTurn turn = std::get<PauseActiveChild>(paused->outcome).turn;
    auto stopping = ask_turn_to_stop(turn);
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
      base::log::warn(kUserOpsTarget, "team slot pause child turn cancel failed",
                      {{"team_id", team_id},
                       {"team_run_id", team_run_id},
                       {"slot_id", slot_id},
                       {"turn_id", turn.turn_id},
                       {"error", stopped.error().to_string()}});
      co_return std::unexpected(TeamError::InvalidRequest(stopped.error().to_string()));
    }
    auto completing = parts_.runs->complete_pause_after_child_cancelled(turn, reason);
    co_await std::move(completing);
    tell_lead = turn.role == TeamRunTargetRole::Teammate;
  }
  if (!tell_lead) co_return TeamResult<void>{};
  auto telling = notify_leader_child_interrupted(slot_id, std::move(reason));
  co_return co_await std::move(telling);
}

base::Task<TeamResult<void>> TeamSession::wake_leader_after_recovery_message(
    std::string source_slot_id, TeamWakeSource source) {
  using namespace team_user_ops_impl;
  const std::string& team_id = parts_.team_id;
  auto finding = parts_.roster->find_lead_slot_id();
  std::optional<std::string> lead = co_await std::move(finding);
  if (!lead) co_return std::unexpected(TeamError::AgentNotFound("lead"));
  auto acquiring = parts_.runs->acquire_run_scoped_wake(*lead, TeamRunTargetRole::Lead, source);
  auto wake = co_await std::move(acquiring);
  if (!wake) {
    const TeamError& error = wake.error();
    if (error.kind() == TeamError::Kind::InvalidRequest && error.text() == kNoRunForWake) {
      base::log::info(kUserOpsTarget,
                      "leader recovery message deferred because no active team run exists",
                      {{"team_id", team_id},
                       {"slot_id", *lead},
                       {"source_slot_id", source_slot_id},
                       {"wake_source", base::wire_name(source)},
                       {"wake_policy", "deferred_mailbox_only"}});
      co_return TeamResult<void>{};
    }
    co_return std::unexpected(error);
  }
  if (!wake->lease) co_return TeamResult<void>{};
  auto committing = parts_.runs->commit_operation_lease(wake->lease->lease_id, std::nullopt);
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(committed.error());
  notify_reserved_wake_for_team_work(*lead, TeamRunTargetRole::Lead, source);
  co_return TeamResult<void>{};
}

base::Task<TeamResult<void>> TeamSession::notify_leader_child_interrupted(
    std::string slot_id, std::optional<std::string> notice) {
  using namespace team_user_ops_impl;
  auto finding = parts_.roster->find_lead_slot_id();
  std::optional<std::string> lead = co_await std::move(finding);
  if (!lead) co_return TeamResult<void>{};
  std::string content =
      notice ? std::move(*notice) : fmt::format("Agent {} was interrupted by the user.", slot_id);
  auto writing = parts_.roster->mailbox()->write_with_files(
      parts_.team_id, *lead, slot_id, std::move(content), MailboxMessageType::Message,
      std::string(kInterruptedSummary), std::nullopt);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  auto waking = wake_leader_after_recovery_message(std::move(slot_id),
                                                   TeamWakeSource::InterruptedNotification);
  co_return co_await std::move(waking);
}

}  // namespace quroui::team
