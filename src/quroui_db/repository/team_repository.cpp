#include "quroui_db/repository/team_repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/repository/statement_parts.h"

namespace quroui::db {

namespace {

using models::MailboxMessageRow;
using models::TeamRow;
using models::TeamTaskRow;
using repo_support::query_failed;

constexpr std::string_view kMailboxColumns =
    "id, team_id, to_agent_id, from_agent_id, type, content, summary, files, read, created_at";

constexpr std::string_view kSelectUnread =
    "SELECT id, team_id, to_agent_id, from_agent_id, type, content, summary, files, read, "
    "created_at FROM mailbox WHERE team_id = ? AND to_agent_id = ? AND read = 0 "
    "ORDER BY created_at ASC";

// The task status whose dependants are no longer blocked by it.
constexpr std::string_view kCompletedStatus = "completed";

// Ids bound per statement by mark_read_batch.
constexpr std::size_t kMarkReadChunk = 500;

std::string team_not_found(std::string_view id) { return fmt::format("team {}", id); }
std::string task_not_found(std::string_view id) { return fmt::format("task {}", id); }

// Runs an UPDATE assembled from `set` ("UPDATE <table> SET {} WHERE id = ?"
// with `updated_at` appended) and reports whether a row changed.
std::expected<bool, DbError> run_partial_update(Connection& c, std::string_view table,
                                                repo_support::SetList set, const std::string& id) {
  set.add("updated_at = ?", common::now_ms());
  std::string sql = fmt::format("UPDATE {} SET {} WHERE id = ?", table, set.joined());
  set.values().emplace_back(id);
  auto changed = repo_support::execute_values(c, sql, set.values());
  if (!changed) return query_failed(std::move(changed.error()));
  return *changed > 0;
}

// A dependency list column read as a JSON array of strings. Anything else
// (malformed text, another JSON type, a non-string element) counts as empty.
std::vector<std::string> parse_id_list(std::string_view text) {
  std::vector<std::string> ids;
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->value.is_array()) return ids;
  for (const base::Json& element : parsed->value) {
    if (!element.is_string()) return {};
    ids.push_back(element.get<std::string>());
  }
  return ids;
}

enum class ListEdit { kAppendToBlocks, kRemoveFromBlockedBy };

// One element edit of a dependency list, inside the caller's transaction.
std::expected<void, DbError> edit_task_list(Connection& c, ListEdit edit,
                                            const std::string& task_id, const std::string& item) {
  auto task = c.fetch_optional<TeamTaskRow>("SELECT * FROM team_tasks WHERE id = ?", task_id);
  if (!task) return query_failed(std::move(task.error()));
  if (!*task) return std::unexpected(DbError::NotFound(task_not_found(task_id)));

  const bool append = edit == ListEdit::kAppendToBlocks;
  std::vector<std::string> ids = parse_id_list(append ? (*task)->blocks : (*task)->blocked_by);
  if (append) {
    if (std::find(ids.begin(), ids.end(), item) == ids.end()) ids.push_back(item);
  } else {
    std::erase(ids, item);
  }

  std::string text;
  try {
    text = base::Json(ids).dump();
  } catch (const base::Json::exception&) {
    // Only a new id can fail here (stored elements were parsed as valid
    // UTF-8). Writing "[]" instead would drop the list, so nothing is
    // written.
    return std::unexpected(
        DbError::Init(fmt::format("task {}: the id to add is not valid UTF-8", task_id)));
  }
  constexpr std::string_view kSetBlocks =
      "UPDATE team_tasks SET blocks = ?, updated_at = ? WHERE id = ?";
  constexpr std::string_view kSetBlockedBy =
      "UPDATE team_tasks SET blocked_by = ?, updated_at = ? WHERE id = ?";
  auto updated = c.execute(append ? kSetBlocks : kSetBlockedBy, text, common::now_ms(), task_id);
  if (!updated) return query_failed(std::move(updated.error()));
  return {};
}

std::expected<void, DbError> insert_task(Connection& c, const TeamTaskRow& t) {
  auto r = c.execute(
      "INSERT INTO team_tasks (id, team_id, subject, description, status, owner, blocked_by, "
      "blocks, metadata, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      t.id, t.team_id, t.subject, t.description, t.status, t.owner, t.blocked_by, t.blocks,
      t.metadata, t.created_at, t.updated_at);
  if (!r) return query_failed(std::move(r.error()));
  return {};
}

repo_support::SetList task_set_list(UpdateTaskParams params) {
  repo_support::SetList set;
  if (params.status) set.add("status = ?", std::move(*params.status));
  if (params.description) set.add("description = ?", std::move(*params.description));
  if (params.owner) set.add("owner = ?", std::move(*params.owner));
  if (params.blocked_by) set.add("blocked_by = ?", std::move(*params.blocked_by));
  if (params.metadata) set.add("metadata = ?", std::move(*params.metadata));
  return set;
}

}  // namespace

// --- teams ------------------------------------------------------------------------

ITeamRepository::Result<void> SqliteTeamRepository::create_team(TeamRow team) {
  auto job = [team = std::move(team)](Connection& c) -> std::expected<void, DbError> {
    auto r = c.execute(
        "INSERT INTO teams (id, user_id, name, workspace, workspace_mode, agents, lead_agent_id, "
        "session_mode, agents_version, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        team.id, team.user_id, team.name, team.workspace, team.workspace_mode, team.agents,
        team.lead_agent_id, team.session_mode, team.agents_version, team.created_at,
        team.updated_at);
    if (!r) return query_failed(std::move(r.error()));
    return {};
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<std::vector<TeamRow>> SqliteTeamRepository::list_teams() {
  auto job = [](Connection& c) -> std::expected<std::vector<TeamRow>, DbError> {
    auto rows = c.fetch_all<TeamRow>("SELECT * FROM teams ORDER BY created_at ASC");
    if (!rows) return query_failed(std::move(rows.error()));
    return std::move(*rows);
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<std::vector<TeamRow>> SqliteTeamRepository::list_teams_by_user(
    std::string user_id) {
  auto job = [user_id = std::move(user_id)](
                 Connection& c) -> std::expected<std::vector<TeamRow>, DbError> {
    auto rows = c.fetch_all<TeamRow>(
        "SELECT * FROM teams WHERE user_id = ? ORDER BY created_at ASC", user_id);
    if (!rows) return query_failed(std::move(rows.error()));
    return std::move(*rows);
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<std::optional<TeamRow>> SqliteTeamRepository::get_team(std::string id) {
  auto job = [id = std::move(id)](Connection& c) -> std::expected<std::optional<TeamRow>, DbError> {
    auto row = c.fetch_optional<TeamRow>("SELECT * FROM teams WHERE id = ?", id);
    if (!row) return query_failed(std::move(row.error()));
    return std::move(*row);
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<void> SqliteTeamRepository::update_team(std::string id,
                                                                UpdateTeamParams params) {
  repo_support::SetList set;
  if (params.name) set.add("name = ?", std::move(*params.name));
  if (params.workspace) set.add("workspace = ?", std::move(*params.workspace));
  if (params.agents) set.add("agents = ?", std::move(*params.agents));
  if (params.lead_agent_id) set.add("lead_agent_id = ?", std::move(*params.lead_agent_id));
  if (set.empty()) co_return std::expected<void, DbError>();
  auto job = [id = std::move(id),
              set = std::move(set)](Connection& c) mutable -> std::expected<void, DbError> {
    auto changed = run_partial_update(c, "teams", std::move(set), id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (!*changed) return std::unexpected(DbError::NotFound(team_not_found(id)));
    return {};
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<void> SqliteTeamRepository::delete_team(std::string id) {
  // The mailbox and the tasks are tied to the team by id only; removing them
  // in the same transaction leaves nothing orphaned when a step fails.
  auto job = [id = std::move(id)](Connection& c) -> std::expected<void, DbError> {
    auto removed = c.execute("DELETE FROM teams WHERE id = ?", id);
    if (!removed) return query_failed(std::move(removed.error()));
    if (*removed == 0) return std::unexpected(DbError::NotFound(team_not_found(id)));
    if (auto r = c.execute("DELETE FROM mailbox WHERE team_id = ?", id); !r) {
      return query_failed(std::move(r.error()));
    }
    if (auto r = c.execute("DELETE FROM team_tasks WHERE team_id = ?", id); !r) {
      return query_failed(std::move(r.error()));
    }
    return {};
  };
  co_return co_await db_.write_transaction(std::move(job));
}

// --- mailbox ----------------------------------------------------------------------

ITeamRepository::Result<void> SqliteTeamRepository::write_message(MailboxMessageRow message) {
  auto job = [m = std::move(message)](Connection& c) -> std::expected<void, DbError> {
    auto r = c.execute(
        "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, summary, "
        "files, read, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        m.id, m.team_id, m.to_agent_id, m.from_agent_id, m.type, m.content, m.summary, m.files,
        m.read, m.created_at);
    if (!r) return query_failed(std::move(r.error()));
    return {};
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<std::vector<MailboxMessageRow>> SqliteTeamRepository::read_unread_and_mark(
    std::string team_id, std::string to_agent_id) {
  // BEGIN IMMEDIATE takes the write lock before the read: a second caller
  // waits and then sees the messages already marked, instead of reading the
  // same snapshot and failing (or winning) on its update.
  auto job = [team_id = std::move(team_id), to = std::move(to_agent_id)](
                 Connection& c) -> std::expected<std::vector<MailboxMessageRow>, DbError> {
    if (auto r = c.execute_batch("PRAGMA read_uncommitted = false"); !r) {
      return query_failed(std::move(r.error()));
    }
    auto rows = c.fetch_all<MailboxMessageRow>(kSelectUnread, team_id, to);
    if (!rows) return query_failed(std::move(rows.error()));
    if (!rows->empty()) {
      // The same condition as the select: inside the transaction it marks
      // exactly the rows returned.
      auto marked = c.execute(
          "UPDATE mailbox SET read = 1 WHERE team_id = ? AND to_agent_id = ? AND read = 0", team_id,
          to);
      if (!marked) return query_failed(std::move(marked.error()));
    }
    return std::move(*rows);
  };
  co_return co_await db_.write_transaction(std::move(job));
}

ITeamRepository::Result<std::vector<MailboxMessageRow>> SqliteTeamRepository::peek_unread(
    std::string team_id, std::string to_agent_id) {
  auto job = [team_id = std::move(team_id), to = std::move(to_agent_id)](
                 Connection& c) -> std::expected<std::vector<MailboxMessageRow>, DbError> {
    auto rows = c.fetch_all<MailboxMessageRow>(kSelectUnread, team_id, to);
    if (!rows) return query_failed(std::move(rows.error()));
    return std::move(*rows);
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<void> SqliteTeamRepository::mark_read_batch(std::vector<std::string> ids) {
  if (ids.empty()) co_return std::expected<void, DbError>();
  auto job = [ids = std::move(ids)](Connection& c) -> std::expected<void, DbError> {
    std::span<const std::string> rest(ids);
    while (!rest.empty()) {
      auto chunk = rest.first(std::min(kMarkReadChunk, rest.size()));
      rest = rest.subspan(chunk.size());
      std::string sql = fmt::format("UPDATE mailbox SET read = 1 WHERE id IN ({})",
                                    repo_support::placeholders(chunk.size(), ","));
      auto stmt = c.prepare(sql);
      if (!stmt) return query_failed(std::move(stmt.error()));
      int index = 1;
      for (const std::string& id : chunk) stmt->bind(index++, id);
      if (auto r = stmt->run(); !r) return query_failed(std::move(r.error()));
    }
    return {};
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<std::vector<MailboxMessageRow>> SqliteTeamRepository::get_history(
    std::string team_id, std::string to_agent_id, std::optional<std::int64_t> limit) {
  auto job = [team_id = std::move(team_id), to = std::move(to_agent_id),
              limit](Connection& c) -> std::expected<std::vector<MailboxMessageRow>, DbError> {
    static const std::string kAll = fmt::format(
        "SELECT {} FROM mailbox WHERE team_id = ? AND to_agent_id = ? ORDER BY created_at ASC",
        kMailboxColumns);
    static const std::string kLimited = kAll + " LIMIT ?";
    auto rows = limit ? c.fetch_all<MailboxMessageRow>(kLimited, team_id, to, *limit)
                      : c.fetch_all<MailboxMessageRow>(kAll, team_id, to);
    if (!rows) return query_failed(std::move(rows.error()));
    return std::move(*rows);
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<void> SqliteTeamRepository::delete_mailbox_by_team(std::string team_id) {
  auto job = [team_id = std::move(team_id)](Connection& c) -> std::expected<void, DbError> {
    if (auto r = c.execute("DELETE FROM mailbox WHERE team_id = ?", team_id); !r) {
      return query_failed(std::move(r.error()));
    }
    return {};
  };
  co_return co_await db_.run(std::move(job));
}

// --- tasks ------------------------------------------------------------------------

ITeamRepository::Result<void> SqliteTeamRepository::create_task(TeamTaskRow task) {
  auto job = [t = std::move(task)](Connection& c) -> std::expected<void, DbError> {
    return insert_task(c, t);
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<void> SqliteTeamRepository::create_task_linked(TeamTaskRow task) {
  auto job = [t = std::move(task)](Connection& c) mutable -> std::expected<void, DbError> {
    std::vector<std::string> waiting_for;
    std::vector<std::string> to_link;
    for (std::string& id : parse_id_list(t.blocked_by)) {
      auto blocker = c.fetch_optional<TeamTaskRow>(
          "SELECT * FROM team_tasks WHERE team_id = ? AND id = ?", t.team_id, id);
      if (!blocker) return query_failed(std::move(blocker.error()));
      if (!*blocker) return std::unexpected(DbError::NotFound(task_not_found(id)));
      if ((*blocker)->status == kCompletedStatus) continue;
      if (std::find(to_link.begin(), to_link.end(), id) == to_link.end()) to_link.push_back(id);
      waiting_for.push_back(std::move(id));
    }
    t.blocked_by = base::dump_compact(base::Json(waiting_for));
    if (auto inserted = insert_task(c, t); !inserted) return inserted;
    for (const std::string& id : to_link) {
      if (auto r = edit_task_list(c, ListEdit::kAppendToBlocks, id, t.id); !r) return r;
    }
    return {};
  };
  co_return co_await db_.write_transaction(std::move(job));
}

ITeamRepository::Result<std::vector<std::string>> SqliteTeamRepository::update_task_and_unblock(
    std::string task_id, UpdateTaskParams params) {
  auto job = [id = std::move(task_id), set = task_set_list(std::move(params))](
                 Connection& c) mutable -> std::expected<std::vector<std::string>, DbError> {
    if (!set.empty()) {
      auto changed = run_partial_update(c, "team_tasks", std::move(set), id);
      if (!changed) return std::unexpected(std::move(changed.error()));
    }
    auto task = c.fetch_optional<TeamTaskRow>("SELECT * FROM team_tasks WHERE id = ?", id);
    if (!task) return query_failed(std::move(task.error()));
    if (!*task) return std::unexpected(DbError::NotFound(task_not_found(id)));
    std::vector<std::string> dependants = parse_id_list((*task)->blocks);
    for (const std::string& dependant : dependants) {
      if (auto r = edit_task_list(c, ListEdit::kRemoveFromBlockedBy, dependant, id); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return dependants;
  };
  co_return co_await db_.write_transaction(std::move(job));
}

ITeamRepository::Result<std::optional<TeamTaskRow>> SqliteTeamRepository::find_task_by_id(
    std::string team_id, std::string task_id) {
  auto job = [team_id = std::move(team_id), task_id = std::move(task_id)](
                 Connection& c) -> std::expected<std::optional<TeamTaskRow>, DbError> {
    auto row = c.fetch_optional<TeamTaskRow>(
        "SELECT * FROM team_tasks WHERE team_id = ? AND id = ?", team_id, task_id);
    if (!row) return query_failed(std::move(row.error()));
    return std::move(*row);
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<void> SqliteTeamRepository::update_task(std::string task_id,
                                                                UpdateTaskParams params) {
  repo_support::SetList set = task_set_list(std::move(params));
  if (set.empty()) co_return std::expected<void, DbError>();
  auto job = [id = std::move(task_id),
              set = std::move(set)](Connection& c) mutable -> std::expected<void, DbError> {
    auto changed = run_partial_update(c, "team_tasks", std::move(set), id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (!*changed) return std::unexpected(DbError::NotFound(task_not_found(id)));
    return {};
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<std::vector<TeamTaskRow>> SqliteTeamRepository::list_tasks(
    std::string team_id) {
  auto job = [team_id = std::move(team_id)](
                 Connection& c) -> std::expected<std::vector<TeamTaskRow>, DbError> {
    auto rows = c.fetch_all<TeamTaskRow>(
        "SELECT * FROM team_tasks WHERE team_id = ? ORDER BY created_at ASC", team_id);
    if (!rows) return query_failed(std::move(rows.error()));
    return std::move(*rows);
  };
  co_return co_await db_.run(std::move(job));
}

ITeamRepository::Result<void> SqliteTeamRepository::append_to_blocks(std::string task_id,
                                                                     std::string blocked_id) {
  auto job = [task_id = std::move(task_id),
              item = std::move(blocked_id)](Connection& c) -> std::expected<void, DbError> {
    return edit_task_list(c, ListEdit::kAppendToBlocks, task_id, item);
  };
  co_return co_await db_.write_transaction(std::move(job));
}

ITeamRepository::Result<void> SqliteTeamRepository::remove_from_blocked_by(std::string task_id,
                                                                           std::string blocker_id) {
  auto job = [task_id = std::move(task_id),
              item = std::move(blocker_id)](Connection& c) -> std::expected<void, DbError> {
    return edit_task_list(c, ListEdit::kRemoveFromBlockedBy, task_id, item);
  };
  co_return co_await db_.write_transaction(std::move(job));
}

ITeamRepository::Result<void> SqliteTeamRepository::delete_tasks_by_team(std::string team_id) {
  auto job = [team_id = std::move(team_id)](Connection& c) -> std::expected<void, DbError> {
    if (auto r = c.execute("DELETE FROM team_tasks WHERE team_id = ?", team_id); !r) {
      return query_failed(std::move(r.error()));
    }
    return {};
  };
  co_return co_await db_.run(std::move(job));
}

}  // namespace quroui::db
