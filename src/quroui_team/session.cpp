#include "quroui_team/session.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/timestamp.h"

namespace quroui::team {
namespace {
namespace team_session_impl {

constexpr std::string_view kEventLoopTarget = "quroui_team::event_loop";
constexpr std::string_view kSessionTarget = "quroui_team::session";
constexpr std::string_view kMirrorUserSender = "user";

TeamRunTargetRole target_role(TeammateRole role) { return run_role_of(role); }

base::Task<void> pause_for(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace team_session_impl
}  // namespace

bool TeamSession::spawn_event_loop(const std::string& slot_id) {
  std::weak_ptr<TeamSession> weak = weak_from_this();
  return parts_.loops->spawn(parts_.team_id, slot_id,
                             [weak, slot_id](EventLoopHandles handles) -> base::Task<void> {
                               auto self = weak.lock();
                               if (!self) co_return;
                               auto running = self->run_event_loop(slot_id, std::move(handles));
                               self.reset();
                               co_await std::move(running);
                             });
}

void TeamSession::notify_reserved_wake_for_team_work(const std::string& slot_id,
                                                     TeamRunTargetRole role,
                                                     TeamWakeSource source) {
  using namespace team_session_impl;
  const std::initializer_list<base::log::Field> fields{{"team_id", parts_.team_id},
                                                       {"slot_id", slot_id},
                                                       {"target_role", base::wire_name(role)},
                                                       {"wake_source", base::wire_name(source)}};
  // The committed wake stays pending either way: a loop that starts later
  // finds it in its first pass.
  if (!parts_.loops->has(slot_id)) {
    base::log::warn(kSessionTarget,
                    "team reserved wake notification skipped because event loop is not registered",
                    fields);
    return;
  }
  parts_.loops->notify(slot_id);
  base::log::info(kSessionTarget, "team reserved wake notified", fields);
}

base::Task<TeamResult<std::optional<WakeInput>>> TeamSession::compute_wake_input(
    std::string slot_id) {
  auto computing = team::compute_wake_input(
      WakeInputSources{parts_.roster, parts_.runs, parts_.team_name, parts_.catalogue},
      std::move(slot_id));
  co_return co_await std::move(computing);
}

// The loop holds the session only while it works: a session that is gone
// ends its loops at their next wake.
base::Task<void> TeamSession::run_event_loop(std::string slot_id, EventLoopHandles handles) {
  using namespace team_session_impl;
  const std::string team_id = parts_.team_id;
  std::weak_ptr<TeamSession> weak = weak_from_this();
  base::log::info(kEventLoopTarget, "agent event loop started",
                  {{"team_id", team_id}, {"slot_id", slot_id}});
  for (;;) {
    auto waiting = handles.wakeup->wait();
    const bool woken = co_await std::move(waiting);
    if (handles.shutdown->requested() || !woken) {
      base::log::info(kEventLoopTarget, "agent event loop shutting down",
                      {{"team_id", team_id}, {"slot_id", slot_id}});
      co_return;
    }
    // Passes follow each other without a wake while turns keep running, so
    // rows that came in during a turn are served next.
    for (;;) {
      if (handles.shutdown->requested()) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      auto computing = self->compute_wake_input(slot_id);
      auto input = co_await std::move(computing);
      if (!input) {
        base::log::warn(
            kEventLoopTarget, "event loop: compute_wake_input failed",
            {{"team_id", team_id}, {"slot_id", slot_id}, {"error", input.error().to_string()}});
        self.reset();
        auto pausing = pause_for(std::chrono::seconds(1));
        co_await std::move(pausing);
        break;
      }
      if (!*input) break;
      if (!(*input)->has_unread) {
        // Wakes left behind for mail already read are dropped one pass
        // each: no notification is coming for them.
        auto recording =
            self->parts_.runs->record_empty_wake_observed(slot_id, (*input)->front_wake);
        if (co_await std::move(recording)) continue;
        break;
      }
      WakeInput taken = std::move(**input);
      auto executing = self->execute_turn(slot_id, taken);
      auto result = co_await std::move(executing);
      if (!result) break;
      auto settling = self->finalize_turn(slot_id, std::move(*result), std::move(taken));
      co_await std::move(settling);
    }
  }
}

base::Task<void> TeamSession::mirror_unread_to_conversation(std::string slot_id, WakeInput input) {
  using namespace team_session_impl;
  auto listing = parts_.roster->list_agents();
  const std::vector<TeamAgent> agents = co_await std::move(listing);
  const bool several = input.messages.size() > 1;
  for (const auto& message : input.messages) {
    if (message.from_agent_id == kMirrorUserSender ||
        message.type == MailboxMessageType::IdleNotification) {
      continue;
    }
    const TeamAgent* sender = nullptr;
    for (const auto& agent : agents) {
      if (agent.slot_id == message.from_agent_id) sender = &agent;
    }
    const std::string label = sender ? sender->name : message.from_agent_id;
    TeamProjectionRequest request{
        .team_id = parts_.team_id,
        .slot_id = slot_id,
        .conversation_id = input.conversation_id,
        .content = several ? fmt::format("[{}] {}", label, message.content) : message.content,
        .files = message.files.value_or(std::vector<std::string>{}),
        .source = ProjectionFromTeammate{.from_slot_id = message.from_agent_id,
                                         .from_name = label,
                                         .sender_backend = std::nullopt,
                                         .sender_conversation_id = std::nullopt},
        .dedupe_key = teammate_dedupe_key(parts_.team_id, message.id, input.conversation_id),
        .user_source_visible = false,
        .teammate_source_visible = true,
        .hidden = false,
        .strip_notes = false};
    if (sender) {
      auto& from = std::get<ProjectionFromTeammate>(request.source);
      from.sender_backend = sender->backend;
      from.sender_conversation_id = sender->conversation_id;
    }
    auto projecting = parts_.projection->project(std::move(request));
    auto projected = co_await std::move(projecting);
    if (!projected) {
      base::log::warn(kSessionTarget,
                      "mirror_unread_to_conversation: projection failed (non-fatal)",
                      {{"team_id", parts_.team_id},
                       {"conversation_id", input.conversation_id},
                       {"from", message.from_agent_id},
                       {"error", projected.error().to_string()}});
    }
  }
}

base::Task<std::optional<SlotTurnResult>> TeamSession::execute_turn(std::string slot_id,
                                                                    WakeInput input) {
  using namespace team_session_impl;
  using Result = std::optional<SlotTurnResult>;
  const std::string& team_id = parts_.team_id;
  const std::string run_id_text = input.team_run_id.value_or("");

  // 1. The oldest wake of the slot becomes this turn's reservation.
  std::optional<StartingChildReservation> reservation;
  if (input.team_run_id) {
    auto claiming =
        parts_.runs->claim_wake_for_turn(slot_id, target_role(input.role), input.conversation_id);
    reservation = co_await std::move(claiming);
    if (!reservation) {
      base::log::warn(kEventLoopTarget,
                      "event loop: team run wake skipped because reservation could not be claimed",
                      {{"team_id", team_id},
                       {"team_run_id", run_id_text},
                       {"slot_id", slot_id},
                       {"conversation_id", input.conversation_id}});
      auto idling = parts_.roster->set_status(slot_id, TeammateStatus::Idle);
      auto idled = co_await std::move(idling);
      if (!idled) {
        base::log::warn(
            kEventLoopTarget,
            "event loop: failed to roll back status after reservation claim failure",
            {{"team_id", team_id}, {"slot_id", slot_id}, {"error", idled.error().to_string()}});
      }
      auto restoring = parts_.roster->restore_system_prompt_due(slot_id);
      co_await std::move(restoring);
      co_return Result(std::nullopt);
    }
    if (input.wake_source) {
      base::log::info(kEventLoopTarget, "team priority wake claimed",
                      {{"team_id", team_id},
                       {"team_run_id", run_id_text},
                       {"slot_id", slot_id},
                       {"wake_source", base::wire_name(*input.wake_source)},
                       {"trigger_message_id", input.trigger_message_id.value_or("")}});
    }
  }

  // 2, 3. Show the rows, mark the slot working.
  auto mirroring = mirror_unread_to_conversation(slot_id, input);
  co_await std::move(mirroring);
  auto working = parts_.roster->set_status(slot_id, TeammateStatus::Working);
  (void)co_await std::move(working);

  // 4. The turn. The hook records the start before the agent is built; a
  // start the run no longer wants (it is cancelling, or the reservation was
  // marked) stops the turn there, so no agent is prompted.
  auto child_started = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> ids;
  std::vector<std::string> files;
  for (const auto& message : input.messages) {
    ids.push_back(message.id);
    if (message.files) files.insert(files.end(), message.files->begin(), message.files->end());
  }
  AgentTurnRequest request{.team_id = team_id,
                           .slot_id = slot_id,
                           .conversation_id = input.conversation_id,
                           .user_id = parts_.user_id,
                           .content = input.content,
                           .files = std::move(files),
                           .mailbox_message_ids = ids,
                           .unread_count = input.messages.size(),
                           .team_run_id = input.team_run_id,
                           .on_turn_started = nullptr,
                           .role = input.role};
  if (reservation) {
    request.on_turn_started = std::make_shared<const AgentTurnStartedCallback>(
        [runs = parts_.runs, child_started, reservation_id = reservation->reservation_id](
            AgentTurnStarted started) -> base::Task<TurnStartAnswer> {
          child_started->store(true);
          ActiveChildTurn turn{.slow_reported_at_ms = std::nullopt,
                               .team_run_id = started.team_run_id,
                               .slot_id = started.slot_id,
                               .conversation_id = started.conversation_id,
                               .turn_id = started.turn_id,
                               .started_at_ms = common::now_ms(),
                               .role = target_role(started.role)};
          auto recording = runs->record_child_started(reservation_id, std::move(turn));
          std::optional<ActiveChildTurn> to_cancel = co_await std::move(recording);
          if (!to_cancel) co_return TurnStartAnswer::GoOn;
          auto cancelling = runs->record_child_cancelled(std::move(*to_cancel));
          co_await std::move(cancelling);
          auto settling = runs->try_complete_cancelled();
          (void)co_await std::move(settling);
          co_return TurnStartAnswer::Stop;
        });
  }
  base::log::info(kEventLoopTarget, "event loop: agent turn port call started",
                  {{"team_id", team_id},
                   {"team_run_id", run_id_text},
                   {"slot_id", slot_id},
                   {"conversation_id", input.conversation_id}});
  auto running = parts_.turns->run_agent_turn(std::move(request));
  auto answered = co_await std::move(running);

  if (answered) {
    base::log::info(kEventLoopTarget, "event loop: agent turn port call completed",
                    {{"team_id", team_id},
                     {"team_run_id", run_id_text},
                     {"slot_id", slot_id},
                     {"conversation_id", input.conversation_id},
                     {"turn_id", answered->turn_id},
                     {"outcome", to_string(answered->status)}});
    if (answered->stopped_before_start) {
      // The run ended while the turn waited: nothing ran, the rows stay
      // unread and the prompt is still owed.
      auto idling = parts_.roster->set_status(slot_id, TeammateStatus::Idle);
      (void)co_await std::move(idling);
      auto restoring = parts_.roster->restore_system_prompt_due(slot_id);
      co_await std::move(restoring);
      co_return Result(std::nullopt);
    }
    // The hook never ran, so the reservation would hold the run open for
    // ever: it settles as a start failure. The agent was never prompted, so
    // the prompt stays owed, and the turn counts as failed: the run ends with
    // it and an idle notice would misreport it.
    const bool never_started = reservation && !child_started->load();
    if (never_started) {
      auto failing = parts_.runs->record_child_start_failed(
          reservation->reservation_id, "agent turn ended without reporting its start");
      co_await std::move(failing);
      auto restoring = parts_.roster->restore_system_prompt_due(slot_id);
      co_await std::move(restoring);
    }
    if (!ids.empty()) {
      auto marking = parts_.roster->mailbox()->mark_read_batch(ids);
      auto marked = co_await std::move(marking);
      if (!marked) {
        base::log::warn(
            kEventLoopTarget, "event loop: mark_read_batch failed (non-fatal)",
            {{"team_id", team_id}, {"slot_id", slot_id}, {"error", marked.error().to_string()}});
      }
    }
    co_return Result(SlotTurnResult{
        .team_run_id = input.team_run_id,
        .turn_id = answered->turn_id,
        .succeeded = !never_started && answered->status == AgentTurnStatus::Completed});
  }

  const AgentTurnExecutionError& error = answered.error();
  base::log::warn(kEventLoopTarget, "event loop: agent turn port call failed",
                  {{"team_id", team_id},
                   {"team_run_id", run_id_text},
                   {"slot_id", slot_id},
                   {"conversation_id", input.conversation_id},
                   {"error", error.text()},
                   {"outcome", "failed"}});
  const SlotTurnResult failed{
      .team_run_id = input.team_run_id, .turn_id = std::nullopt, .succeeded = false};
  if (!reservation) co_return Result(failed);
  if (child_started->load()) {
    auto failing = parts_.runs->complete_failed(slot_id);
    co_await std::move(failing);
    co_return Result(failed);
  }
  auto restoring = parts_.roster->restore_system_prompt_due(slot_id);
  co_await std::move(restoring);
  if (is_retryable_start_skip(error)) {
    auto deferring =
        parts_.runs->retry_child_start_later(reservation->reservation_id, error.to_string());
    co_await std::move(deferring);
    auto idling = parts_.roster->set_status(slot_id, TeammateStatus::Idle);
    (void)co_await std::move(idling);
    co_return Result(std::nullopt);
  }
  auto failing =
      parts_.runs->record_child_start_failed(reservation->reservation_id, error.to_string());
  co_await std::move(failing);
  co_return Result(failed);
}

base::Task<void> TeamSession::finalize_turn(std::string slot_id, SlotTurnResult result,
                                            WakeInput input) {
  using namespace team_session_impl;
  const std::string& team_id = parts_.team_id;
  if (!result.succeeded) {
    // The failed child ends the run; the slot shows the failure and no idle
    // notice misreports it.
    auto erroring = parts_.roster->set_status(slot_id, TeammateStatus::Error);
    (void)co_await std::move(erroring);
  } else {
    auto idling = parts_.roster->mark_idle(slot_id, std::nullopt);
    auto lead = co_await std::move(idling);
    if (!lead) {
      base::log::warn(
          kEventLoopTarget, "event loop: finalize_turn failed",
          {{"team_id", team_id}, {"slot_id", slot_id}, {"error", lead.error().to_string()}});
    } else if (*lead && **lead != slot_id) {
      const std::string lead_slot = **lead;
      auto getting = parts_.roster->get_agent(lead_slot);
      auto lead_agent = co_await std::move(getting);
      if (lead_agent) {
        const TeamRunTargetRole role = target_role(lead_agent->role);
        auto acquiring = parts_.runs->acquire_run_scoped_wake_with_intent(
            lead_slot, role, TeamWakeSource::IdleNotification, true);
        auto wake = co_await std::move(acquiring);
        std::optional<std::string> failure;
        if (!wake) {
          failure = wake.error().to_string();
        } else if (wake->lease) {
          auto committing =
              parts_.runs->commit_operation_lease(wake->lease->lease_id, std::nullopt);
          auto committed = co_await std::move(committing);
          if (!committed) {
            failure = committed.error().to_string();
          } else {
            notify_reserved_wake_for_team_work(lead_slot, role, TeamWakeSource::IdleNotification);
          }
        }
        if (failure) {
          base::log::warn(kEventLoopTarget,
                          "event loop: failed to wake leader after teammate finalize",
                          {{"team_id", team_id},
                           {"slot_id", slot_id},
                           {"wake_target", lead_slot},
                           {"error", *failure}});
        }
      }
    }
  }

  if (result.team_run_id && result.turn_id) {
    auto ending = parts_.runs->record_child_completed(
        slot_id, *result.turn_id,
        result.succeeded ? TeamRunStatus::Completed : TeamRunStatus::Failed);
    co_await std::move(ending);
  }
  auto completing = parts_.runs->maybe_complete();
  (void)co_await std::move(completing);

  if (input.wake_source == TeamWakeSource::UserMessage ||
      input.wake_source == TeamWakeSource::UserIntervention) {
    auto releasing =
        parts_.runs->release_suppressed_wake_if_resumed(slot_id, target_role(input.role));
    auto released = co_await std::move(releasing);
    if (released) parts_.loops->notify(slot_id);
  }
}

api_types::TeamMcpStdioConfig TeamSession::mcp_stdio_config(const std::string& slot_id) const {
  api_types::TeamMcpStdioConfig config{.team_id = parts_.team_id,
                                       .port = 0,
                                       .token = "",
                                       .slot_id = slot_id,
                                       .binary_path = base::utf8_lossy(parts_.binary_path)};
  if (parts_.mcp_server) {
    config.port = parts_.mcp_server->tcp_port();
    if (auto token = parts_.mcp_server->slot_token(slot_id)) {
      config.token = std::move(*token);
    } else if (auto issued = parts_.mcp_server->issue_slot_token(slot_id)) {
      config.token = std::move(*issued);
    }
  }
  return config;
}

base::Task<TeamResult<void>> TeamSession::try_start_recovery_drain(std::string reason) {
  using namespace team_session_impl;
  const std::string& team_id = parts_.team_id;
  if (recovery_scanned_.exchange(true)) {
    base::log::debug(kSessionTarget,
                     "team recovery scan skipped because it already ran for this session lifecycle",
                     {{"team_id", team_id}, {"reason", reason}});
    co_return TeamResult<void>{};
  }
  auto listing = parts_.roster->list_agents();
  const std::vector<TeamAgent> agents = co_await std::move(listing);
  std::vector<RecoveryWakeCandidate> candidates;
  std::uint64_t unread_total = 0;
  std::size_t missing = 0;
  for (const auto& agent : agents) {
    if (!parts_.loops->has(agent.slot_id)) {
      ++missing;
      continue;
    }
    auto peeking = parts_.roster->mailbox()->peek_unread(team_id, agent.slot_id);
    auto unread = co_await std::move(peeking);
    if (!unread) co_return std::unexpected(unread.error());
    std::uint64_t count = 0;
    for (const auto& message : *unread) {
      if (message.from_agent_id != agent.slot_id) ++count;
    }
    if (count == 0) continue;
    unread_total += count;
    candidates.push_back(
        {.slot_id = agent.slot_id, .unread_count = count, .role = target_role(agent.role)});
  }
  if (missing > 0) {
    base::log::warn(kSessionTarget,
                    "team recovery scan found slots without event loops; unread work is retained",
                    {{"team_id", team_id},
                     {"reason", reason},
                     {"missing_event_loop_count", missing},
                     {"unread_count", unread_total}});
  }
  if (candidates.empty()) {
    base::log::debug(kSessionTarget, "team recovery scan found no recoverable mailbox backlog",
                     {{"team_id", team_id}, {"reason", reason}});
    co_return TeamResult<void>{};
  }
  const std::size_t candidate_count = candidates.size();
  auto recovering = parts_.runs->recover_mailbox_backlog(std::move(candidates));
  auto recovered = co_await std::move(recovering);
  if (!recovered) {
    base::log::warn(kSessionTarget,
                    "team recovery scan retained unread mailbox backlog without recording wakes",
                    {{"team_id", team_id},
                     {"source", "recovery_drain"},
                     {"unread_count", unread_total},
                     {"reason", reason}});
    co_return TeamResult<void>{};
  }
  base::log::info(kSessionTarget, "team recovery scan recorded TeamRun wakes",
                  {{"team_id", team_id},
                   {"team_run_id", recovered->team_run_id},
                   {"source", "recovery_drain"},
                   {"slot_count", candidate_count},
                   {"pending_wake_count", recovered->slot_ids.size()},
                   {"reason", reason}});
  for (const auto& slot_id : recovered->slot_ids) parts_.loops->notify(slot_id);
  co_return TeamResult<void>{};
}

void TeamSession::stop() {
  using namespace team_session_impl;
  base::log::info(kSessionTarget, "TeamSession stopping", {{"team_id", parts_.team_id}});
  if (parts_.mcp_server) parts_.mcp_server->stop();
}

}  // namespace quroui::team
