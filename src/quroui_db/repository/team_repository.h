// Storage of teams of agents: the `teams` rows, the messages between the
// agents of a team (`mailbox`) and the team's task board (`team_tasks`).
//
// Ids, creation times, message types, task statuses and JSON texts come from
// the caller; the repository only stamps `updated_at` on its updates. Lists
// come oldest first (`created_at` ascending).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/team.h"

namespace quroui::db {

// Changes of update_team, applied in field order. An absent field leaves its
// column as it is; no column can be set back to NULL through it.
struct UpdateTeamParams {
  std::optional<std::string> name;
  std::optional<std::string> workspace;
  // The JSON text of the team's agent list, already serialised.
  std::optional<std::string> agents;
  std::optional<std::string> lead_agent_id;
};

// Changes of update_task, applied in field order. An absent field leaves its
// column as it is. `subject` and `blocks` cannot be changed here (`blocks`
// changes only through append_to_blocks).
struct UpdateTaskParams {
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  // JSON text of an array of task ids.
  std::optional<std::string> blocked_by;
  std::optional<std::string> metadata;
};

class ITeamRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~ITeamRepository() = default;

  // --- teams ---
  virtual Result<void> create_team(models::TeamRow team) = 0;
  virtual Result<std::vector<models::TeamRow>> list_teams() = 0;
  virtual Result<std::vector<models::TeamRow>> list_teams_by_user(std::string user_id) = 0;
  virtual Result<std::optional<models::TeamRow>> get_team(std::string id) = 0;
  // No field present: succeeds without touching the database. Otherwise
  // NotFound "team {id}" when no row has the id.
  virtual Result<void> update_team(std::string id, UpdateTeamParams params) = 0;
  // Removes the team together with its mailbox and its tasks, all or
  // nothing. NotFound "team {id}" (and nothing removed) when no team row has
  // the id.
  virtual Result<void> delete_team(std::string id) = 0;

  // --- mailbox ---
  virtual Result<void> write_message(models::MailboxMessageRow message) = 0;
  // The recipient's unread messages, oldest first, as they were before the
  // call (`read` false), and marks exactly those read, atomically: of two
  // concurrent calls for one recipient no message reaches both.
  virtual Result<std::vector<models::MailboxMessageRow>> read_unread_and_mark(
      std::string team_id, std::string to_agent_id) = 0;
  // The recipient's unread messages, oldest first; marks nothing.
  virtual Result<std::vector<models::MailboxMessageRow>> peek_unread(std::string team_id,
                                                                     std::string to_agent_id) = 0;
  // Marks the messages read, in statements of at most 500 ids each (no
  // transaction spans them); unknown ids are ignored.
  virtual Result<void> mark_read_batch(std::vector<std::string> ids) = 0;
  // Every message of the recipient, read or not, oldest first; with a
  // limit, only the `limit` oldest.
  virtual Result<std::vector<models::MailboxMessageRow>> get_history(
      std::string team_id, std::string to_agent_id, std::optional<std::int64_t> limit) = 0;
  virtual Result<void> delete_mailbox_by_team(std::string team_id) = 0;

  // --- tasks ---
  virtual Result<void> create_task(models::TeamTaskRow task) = 0;
  // The task only when it belongs to that team.
  virtual Result<std::optional<models::TeamTaskRow>> find_task_by_id(std::string team_id,
                                                                     std::string task_id) = 0;
  // No field present: succeeds without touching the database. Otherwise
  // NotFound "task {id}" when no row has the id.
  virtual Result<void> update_task(std::string task_id, UpdateTaskParams params) = 0;
  // Every task of the team, "deleted" ones included.
  virtual Result<std::vector<models::TeamTaskRow>> list_tasks(std::string team_id) = 0;
  // Adds `blocked_id` to the task's `blocks` list unless it is there already;
  // rewrites the list in compact form and moves `updated_at` in any case.
  // A stored text that is not a JSON array of strings counts as empty.
  // NotFound "task {id}" when no task has the id.
  virtual Result<void> append_to_blocks(std::string task_id, std::string blocked_id) = 0;
  // Drops every occurrence of `blocker_id` from the task's `blocked_by` list;
  // otherwise as append_to_blocks.
  virtual Result<void> remove_from_blocked_by(std::string task_id, std::string blocker_id) = 0;
  // Inserts the task and appends its id to the `blocks` list of every task
  // named in its `blocked_by` text, in one write transaction, so that a
  // failure stores nothing. Each of those ids must name a task of the same
  // team (NotFound "task {id}" otherwise). A blocker already "completed" is
  // dropped from the stored `blocked_by` and not linked: its completion,
  // which clears the list, may have run just before. The stored list is
  // compact; duplicates of the others are kept.
  virtual Result<void> create_task_linked(models::TeamTaskRow task) = 0;
  // update_task, then the task's id dropped from the `blocked_by` list of
  // every task in its `blocks` list as stored at that moment, in one write
  // transaction. Answers those dependants' ids in list order. NotFound
  // "task {id}" (nothing stored) when the task or a dependant is missing.
  virtual Result<std::vector<std::string>> update_task_and_unblock(std::string task_id,
                                                                   UpdateTaskParams params) = 0;
  virtual Result<void> delete_tasks_by_team(std::string team_id) = 0;
};

class SqliteTeamRepository final : public ITeamRepository {
 public:
  explicit SqliteTeamRepository(Database db) : db_(std::move(db)) {}

  Result<void> create_team(models::TeamRow team) override;
  Result<std::vector<models::TeamRow>> list_teams() override;
  Result<std::vector<models::TeamRow>> list_teams_by_user(std::string user_id) override;
  Result<std::optional<models::TeamRow>> get_team(std::string id) override;
  Result<void> update_team(std::string id, UpdateTeamParams params) override;
  Result<void> delete_team(std::string id) override;

  Result<void> write_message(models::MailboxMessageRow message) override;
  Result<std::vector<models::MailboxMessageRow>> read_unread_and_mark(
      std::string team_id, std::string to_agent_id) override;
  Result<std::vector<models::MailboxMessageRow>> peek_unread(std::string team_id,
                                                             std::string to_agent_id) override;
  Result<void> mark_read_batch(std::vector<std::string> ids) override;
  Result<std::vector<models::MailboxMessageRow>> get_history(
      std::string team_id, std::string to_agent_id, std::optional<std::int64_t> limit) override;
  Result<void> delete_mailbox_by_team(std::string team_id) override;

  Result<void> create_task(models::TeamTaskRow task) override;
  Result<std::optional<models::TeamTaskRow>> find_task_by_id(std::string team_id,
                                                             std::string task_id) override;
  Result<void> update_task(std::string task_id, UpdateTaskParams params) override;
  Result<std::vector<models::TeamTaskRow>> list_tasks(std::string team_id) override;
  Result<void> append_to_blocks(std::string task_id, std::string blocked_id) override;
  Result<void> remove_from_blocked_by(std::string task_id, std::string blocker_id) override;
  Result<void> create_task_linked(models::TeamTaskRow task) override;
  Result<std::vector<std::string>> update_task_and_unblock(std::string task_id,
                                                           UpdateTaskParams params) override;
  Result<void> delete_tasks_by_team(std::string team_id) override;

 private:
  Database db_;
};

}  // namespace quroui::db
