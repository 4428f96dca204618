#include "quroui_team/task_board.h"

#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/logging.h"
#include "base/record.h"
#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"

namespace quroui::team {

namespace {

constexpr std::string_view kTaskBoardTarget = "quroui_team::task_board";

db::UpdateTaskParams to_params(TaskUpdate change) {
  db::UpdateTaskParams params;
  if (change.status) params.status = std::string(to_string(*change.status));
  params.description = std::move(change.description);
  params.owner = std::move(change.owner);
  if (change.blocked_by) params.blocked_by = base::write_json(*change.blocked_by);
  if (change.metadata) params.metadata = base::dump_compact(*change.metadata);
  return params;
}

}  // namespace

base::Task<TeamResult<TeamTask>> TaskBoard::create_task(std::string team_id, std::string subject,
                                                        std::optional<std::string> description,
                                                        std::optional<std::string> owner,
                                                        std::vector<std::string> blocked_by) {
  // Checked first for the caller's error text; the linked insert checks
  // again inside its transaction.
  for (const std::string& id : blocked_by) {
    auto blocker = co_await repo_->find_task_by_id(team_id, id);
    if (!blocker) co_return std::unexpected(TeamError::Database(std::move(blocker.error())));
    if (!*blocker) co_return std::unexpected(TeamError::BlockedTaskNotFound(id));
  }
  const std::int64_t now = common::now_ms();
  db::models::TeamTaskRow row{.id = common::generate_id(),
                              .team_id = std::move(team_id),
                              .subject = std::move(subject),
                              .description = std::move(description),
                              .status = std::string(to_string(TaskStatus::Pending)),
                              .owner = std::move(owner),
                              .blocked_by = base::write_json(blocked_by),
                              .blocks = "[]",
                              .metadata = std::nullopt,
                              .created_at = now,
                              .updated_at = now};
  auto created = co_await repo_->create_task_linked(row);
  if (!created) co_return std::unexpected(TeamError::Database(std::move(created.error())));
  auto stored = co_await repo_->find_task_by_id(row.team_id, row.id);
  if (!stored) co_return std::unexpected(TeamError::Database(std::move(stored.error())));
  if (!*stored) co_return std::unexpected(TeamError::TaskNotFound(row.id));
  auto task = TeamTask::from_row(**stored);
  if (!task) co_return std::unexpected(TeamError::Json(task.error()));
  base::log::debug(kTaskBoardTarget, "task created",
                   {{"team_id", task->team_id}, {"task_id", task->id}, {"subject", task->subject}});
  co_return std::move(*task);
}

base::Task<TeamResult<TeamTask>> TaskBoard::update_task(std::string team_id, std::string task_id,
                                                        TaskUpdate change) {
  auto found = co_await repo_->find_task_by_id(team_id, task_id);
  if (!found) co_return std::unexpected(TeamError::Database(std::move(found.error())));
  if (!*found) co_return std::unexpected(TeamError::TaskNotFound(task_id));
  const bool completes = change.status == TaskStatus::Completed;
  db::UpdateTaskParams params = to_params(std::move(change));
  if (completes) {
    auto unblocked = co_await check_unblocks(std::move(**found), std::move(params));
    if (!unblocked) co_return std::unexpected(std::move(unblocked.error()));
  } else {
    auto updated = co_await repo_->update_task(task_id, std::move(params));
    if (!updated) co_return std::unexpected(TeamError::Database(std::move(updated.error())));
  }
  auto stored = co_await repo_->find_task_by_id(team_id, task_id);
  if (!stored) co_return std::unexpected(TeamError::Database(std::move(stored.error())));
  if (!*stored) co_return std::unexpected(TeamError::TaskNotFound(task_id));
  auto task = TeamTask::from_row(**stored);
  if (!task) co_return std::unexpected(TeamError::Json(task.error()));
  base::log::debug(kTaskBoardTarget, "task updated", {{"team_id", team_id}, {"task_id", task_id}});
  co_return std::move(*task);
}

base::Task<TeamResult<void>> TaskBoard::check_unblocks(db::models::TeamTaskRow completed,
                                                       db::UpdateTaskParams change) {
  // Refused before anything is stored; the transaction below then works
  // from the list as it is at that moment, which also holds the entries
  // created since `completed` was read.
  if (auto blocks = base::read_json<std::vector<std::string>>(completed.blocks); !blocks) {
    co_return std::unexpected(TeamError::Json(blocks.error()));
  }
  auto unblocked = co_await repo_->update_task_and_unblock(completed.id, std::move(change));
  if (!unblocked) co_return std::unexpected(TeamError::Database(std::move(unblocked.error())));
  for (const std::string& id : *unblocked) {
    base::log::debug(kTaskBoardTarget, "dependency unblocked",
                     {{"completed", completed.id}, {"unblocked", id}});
  }
  co_return TeamResult<void>();
}

base::Task<TeamResult<std::vector<TeamTask>>> TaskBoard::list_tasks(std::string team_id) {
  auto rows = co_await repo_->list_tasks(std::move(team_id));
  if (!rows) co_return std::unexpected(TeamError::Database(std::move(rows.error())));
  std::vector<TeamTask> tasks;
  for (const db::models::TeamTaskRow& row : *rows) {
    if (auto task = TeamTask::from_row(row)) tasks.push_back(std::move(*task));
  }
  co_return tasks;
}

}  // namespace quroui::team
