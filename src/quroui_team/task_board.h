// The team's task board: entries in `team_tasks` that wait for one
// another. `blocked_by` names the tasks an entry waits for, `blocks` those
// waiting for it; the board keeps the two in step when an entry is created
// and when one is completed, each in one write transaction, and at no other
// time (replacing `blocked_by` through an update tells nobody).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quroui_db/repository/team_repository.h"
#include "quroui_team/error.h"
#include "quroui_team/types.h"

namespace quroui::team {

// A change of an entry; an absent field is left as it is.
struct TaskUpdate {
  std::optional<TaskStatus> status = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> owner = std::nullopt;
  // Replaces the whole list.
  std::optional<std::vector<std::string>> blocked_by = std::nullopt;
  std::optional<base::Json> metadata = std::nullopt;
};

class TaskBoard {
 public:
  explicit TaskBoard(std::shared_ptr<db::ITeamRepository> repo) : repo_(std::move(repo)) {}

  // A new pending entry waiting for `blocked_by` (duplicates kept), each
  // of which gets it in its `blocks` list. A blocker that is not a task of
  // the team is BlockedTaskNotFound with its id, and nothing is stored. A
  // blocker already completed is not waited for.
  base::Task<TeamResult<TeamTask>> create_task(std::string team_id, std::string subject,
                                               std::optional<std::string> description,
                                               std::optional<std::string> owner,
                                               std::vector<std::string> blocked_by);
  // Applies the change and answers the entry as stored afterwards;
  // TaskNotFound when the team has no such task. Setting the status to
  // completed (again or for the first time) also runs check_unblocks, in
  // the same transaction: a failure there stores nothing.
  base::Task<TeamResult<TeamTask>> update_task(std::string team_id, std::string task_id,
                                               TaskUpdate change);
  // Stores `change` (the status change that completes the task) and
  // removes the task's id from the `blocked_by` list of every entry its
  // `blocks` list names, in one transaction. An unreadable `blocks` text is
  // Json and a missing dependant Database NotFound; either stores nothing.
  base::Task<TeamResult<void>> check_unblocks(db::models::TeamTaskRow completed,
                                              db::UpdateTaskParams change);
  // The team's entries, oldest first; rows that do not read are left out.
  base::Task<TeamResult<std::vector<TeamTask>>> list_tasks(std::string team_id);

 private:
  std::shared_ptr<db::ITeamRepository> repo_;
};

}  // namespace quroui::team
