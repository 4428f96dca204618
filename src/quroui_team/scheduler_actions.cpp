// The scheduler actions of TeammateManager (declared in roster.h).
#include "quroui_team/scheduler_actions.h"

#include <string_view>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "quroui_team/roster.h"

namespace quroui::team {

namespace {

constexpr std::string_view kActionsTarget = "quroui_team::scheduler::actions";

// The tool's status text compared byte for byte with the wire texts; no
// trimming or case folding, and an unknown text changes nothing.
std::optional<TaskStatus> action_task_status(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return base::from_wire_name<TaskStatus>(*text);
}

}  // namespace

base::Task<TeamResult<void>> TeammateManager::handle_send_message(
    std::string actor, SchedulerAction::SendMessage message) {
  std::vector<std::string> recipients;
  if (message.to == SchedulerAction::kBroadcastTarget) {
    auto guard = co_await slots_mutex_.lock();
    for (const auto& [id, slot] : slots_) {
      if (id != actor) recipients.push_back(id);
    }
  } else {
    recipients.push_back(std::move(message.to));
  }
  for (std::string& to : recipients) {
    auto written = co_await mailbox_->write(team_id_, std::move(to), actor, message.content,
                                            MailboxMessageType::Message, std::nullopt);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return TeamResult<void>();
}

base::Task<TeamResult<std::optional<std::string>>> TeammateManager::execute_action(
    std::string actor, SchedulerAction action) {
  using Answer = TeamResult<std::optional<std::string>>;
  // One branch per alternative rather than a visitor: the branches await,
  // and a visiting lambda would have to be a coroutine of its own.
  if (auto* send = std::get_if<SchedulerAction::SendMessage>(&action.value)) {
    auto sent = co_await handle_send_message(std::move(actor), std::move(*send));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return Answer(std::nullopt);
  }
  if (auto* create = std::get_if<SchedulerAction::CreateTask>(&action.value)) {
    auto created = co_await task_board_->create_task(
        team_id_, std::move(create->subject), std::move(create->description),
        std::move(create->owner), std::move(create->blocked_by));
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return Answer(std::nullopt);
  }
  if (auto* update = std::get_if<SchedulerAction::UpdateTask>(&action.value)) {
    TaskUpdate change{.status = action_task_status(update->status),
                      .description = std::move(update->description),
                      .owner = std::move(update->owner),
                      .blocked_by = std::move(update->blocked_by),
                      .metadata = std::nullopt};
    auto updated =
        co_await task_board_->update_task(team_id_, std::move(update->task_id), std::move(change));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    co_return Answer(std::nullopt);
  }
  if (auto* spawn = std::get_if<SchedulerAction::SpawnAgent>(&action.value)) {
    base::log::debug(kActionsTarget, "spawn_agent action — requires TeamSession to complete",
                     {{"team_id", team_id_},
                      {"from", actor},
                      {"name", spawn->name},
                      {"role", spawn->role},
                      {"backend", spawn->backend}});
    co_return Answer(std::nullopt);
  }
  if (auto* idle = std::get_if<SchedulerAction::MarkIdle>(&action.value)) {
    co_return co_await mark_idle(std::move(actor), std::move(idle->summary));
  }
  if (auto* shutdown = std::get_if<SchedulerAction::ShutdownRequest>(&action.value)) {
    auto requested = co_await request_shutdown_agent(std::move(actor), std::move(shutdown->slot_id),
                                                     std::move(shutdown->reason));
    if (!requested) co_return std::unexpected(std::move(requested.error()));
    co_return Answer(std::nullopt);
  }
  auto& rename = std::get<SchedulerAction::RenameAgent>(action.value);
  auto renamed = co_await rename_agent(std::move(rename.slot_id), std::move(rename.new_name));
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  co_return Answer(std::nullopt);
}

base::Task<TeamResult<std::optional<std::string>>> TeammateManager::finalize_turn(
    std::string slot_id, std::vector<SchedulerAction> actions) {
  for (SchedulerAction& action : actions) {
    auto done = co_await execute_action(slot_id, std::move(action));
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return co_await mark_idle(std::move(slot_id), std::nullopt);
}

base::Task<TeamResult<MailboxMessage>> TeammateManager::request_shutdown_agent(
    std::string requester_slot_id, std::string target_slot_id, std::optional<std::string> reason) {
  {
    auto guard = co_await slots_mutex_.lock();
    auto it = slots_.find(requester_slot_id);
    if (it == slots_.end()) {
      co_return std::unexpected(TeamError::AgentNotFound(std::move(requester_slot_id)));
    }
    if (it->second.agent.role != TeammateRole::Lead) {
      co_return std::unexpected(TeamError::InvalidRequest("only lead can shutdown agents"));
    }
  }
  {
    auto guard = co_await slots_mutex_.lock();
    auto it = slots_.find(target_slot_id);
    if (it == slots_.end()) {
      co_return std::unexpected(TeamError::AgentNotFound(std::move(target_slot_id)));
    }
    if (it->second.agent.role == TeammateRole::Lead) {
      co_return std::unexpected(TeamError::InvalidRequest("cannot shutdown the team lead"));
    }
  }
  std::string content = reason.value_or("shutdown requested");
  co_return co_await mailbox_->write(team_id_, std::move(target_slot_id),
                                     std::move(requester_slot_id), std::move(content),
                                     MailboxMessageType::ShutdownRequest, std::nullopt);
}

}  // namespace quroui::team
