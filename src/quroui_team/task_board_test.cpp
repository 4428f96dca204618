#include "quroui_team/task_board.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quroui_team/team_db_test_fixture.h"

namespace quroui::team {
namespace {

class TaskBoardTest : public testing::TeamDbTest {
 protected:
  void SetUp() override {
    TeamDbTest::SetUp();
    board_.emplace(repo_);
  }
  // A new task of team t1; fails the test when it cannot be created.
  std::string create(const std::string& subject, std::vector<std::string> blocked_by = {}) {
    auto task =
        run(board_->create_task("t1", subject, std::nullopt, std::nullopt, std::move(blocked_by)));
    EXPECT_TRUE(task) << task.error().to_string();
    return task ? task->id : std::string();
  }
  std::string column(const std::string& id, const std::string& expr) {
    return sql_value("SELECT " + expr + " FROM team_tasks WHERE id = '" + id + "'");
  }
  std::string whole_row(const std::string& id) {
    return column(id,
                  "subject, ifnull(description, '<null>'), status, ifnull(owner, '<null>'), "
                  "blocked_by, blocks, ifnull(metadata, '<null>'), updated_at");
  }
  TeamResult<TeamTask> complete(const std::string& id) {
    return run(board_->update_task("t1", id, TaskUpdate{.status = TaskStatus::Completed}));
  }
  std::optional<TaskBoard> board_;
};

TEST_F(TaskBoardTest, CreatedTaskIsPendingAndLinkedToEachBlocker) {
  const std::string a = create("A");
  const std::string b = create("B");
  auto t = run(board_->create_task("t1", "T", "d", "s2", {a, b, a}));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->status, TaskStatus::Pending);
  EXPECT_EQ(t->blocked_by, (std::vector<std::string>{a, b, a}));
  EXPECT_EQ(column(t->id, "subject, description, status, owner, blocks, metadata IS NULL"),
            "T|d|pending|s2|[]|1");
  EXPECT_EQ(column(t->id, "blocked_by"), "[\"" + a + "\",\"" + b + "\",\"" + a + "\"]");
  EXPECT_EQ(column(a, "blocks"), "[\"" + t->id + "\"]");
  EXPECT_EQ(column(b, "blocks"), "[\"" + t->id + "\"]");
}

// A blocker that is not a task of the team refuses the creation whole:
// no new row, and the blockers named before it are untouched.
TEST_F(TaskBoardTest, UnknownBlockerStoresNothing) {
  const std::string a = create("A");
  exec(
      "INSERT INTO team_tasks (id, team_id, subject, status, blocked_by, blocks, created_at, "
      "updated_at) VALUES ('other', 't2', 'O', 'pending', '[]', '[]', 1, 1)");
  struct Case {
    std::vector<std::string> blocked_by;
    const char* missing;
  };
  const Case cases[] = {{{a, "missing"}, "missing"}, {{"other", a}, "other"}};
  const std::string before = whole_row(a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    auto t = run(board_->create_task("t1", "T", std::nullopt, std::nullopt, c.blocked_by));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), TeamError::Kind::BlockedTaskNotFound);
    EXPECT_EQ(t.error().to_string(), std::string("Blocked task not found: ") + c.missing);
    EXPECT_EQ(sql_value("SELECT count(*) FROM team_tasks WHERE subject = 'T'"), "0");
    EXPECT_EQ(whole_row(a), before);
  }
}

TEST_F(TaskBoardTest, CompletingClearsItFromItsDependantsOnly) {
  const std::string t = create("T");
  const std::string other = create("O");
  const std::string u = create("U", {t, other});
  const std::string v = create("V", {t, t});
  auto done = complete(t);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->status, TaskStatus::Completed);
  EXPECT_EQ(done->blocks, (std::vector<std::string>{u, v}));
  EXPECT_EQ(column(u, "blocked_by"), "[\"" + other + "\"]");
  EXPECT_EQ(column(v, "blocked_by"), "[]");
  EXPECT_EQ(column(other, "blocks"), "[\"" + u + "\"]");
  // A later task blocked by the completed one does not wait for it.
  const std::string w = create("W", {t, other});
  EXPECT_EQ(column(w, "blocked_by"), "[\"" + other + "\"]");
  EXPECT_EQ(column(t, "blocks"), "[\"" + u + "\",\"" + v + "\"]");
}

// Changes other than completion store their field and leave every other
// task's lists alone.
TEST_F(TaskBoardTest, UpdateStoresTheChange) {
  struct Case {
    TaskUpdate change;
    const char* expr;
    const char* stored;
  };
  const Case cases[] = {
      {TaskUpdate{.description = "new"}, "description", "new"},
      {TaskUpdate{.owner = "s3"}, "owner", "s3"},
      {TaskUpdate{.status = TaskStatus::InProgress}, "status", "in_progress"},
      {TaskUpdate{.status = TaskStatus::Deleted}, "status || blocks", "deleted[\"@U\"]"},
      {TaskUpdate{.blocked_by = std::vector<std::string>{"x", "y"}}, "blocked_by", R"(["x","y"])"},
      {TaskUpdate{.metadata = base::Json::parse(R"({"b": [1, 2], "a": "z"})")}, "metadata",
       R"({"a":"z","b":[1,2]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    exec("DELETE FROM team_tasks");
    const std::string t = create("T");
    const std::string u = create("U", {t});
    auto updated = run(board_->update_task("t1", t, c.change));
    ASSERT_TRUE(updated) << updated.error().to_string();
    std::string stored = c.stored;
    if (auto at = stored.find("@U"); at != std::string::npos) stored.replace(at, 2, u);
    EXPECT_EQ(column(t, c.expr), stored);
    EXPECT_EQ(column(u, "blocked_by"), "[\"" + t + "\"]");
    EXPECT_EQ(*updated, *TeamTask::from_row(*run(repo_->find_task_by_id("t1", t)).value()));
  }
}

// A completion that cannot clear every dependant stores nothing: not the
// status, not the dependants already cleared.
TEST_F(TaskBoardTest, FailedCompletionStoresNothing) {
  struct Case {
    const char* blocks;  // @U stands for the one real dependant
    TeamError::Kind kind;
    const char* error;
  };
  const Case cases[] = {
      {R"(["@U","ghost"])", TeamError::Kind::Database, "task ghost"},
      {"not json", TeamError::Kind::Json, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    exec("DELETE FROM team_tasks");
    const std::string t = create("T");
    const std::string u = create("U", {t});
    std::string blocks = c.blocks;
    if (auto at = blocks.find("@U"); at != std::string::npos) blocks.replace(at, 2, u);
    exec("UPDATE team_tasks SET blocks = '" + blocks + "' WHERE id = '" + t + "'");
    const std::string before_t = whole_row(t);
    const std::string before_u = whole_row(u);
    auto done = complete(t);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.kind);
    if (*c.error) {
      EXPECT_NE(done.error().to_string().find(c.error), std::string::npos);
    }
    EXPECT_EQ(whole_row(t), before_t);
    EXPECT_EQ(whole_row(u), before_u);
  }
}

TEST_F(TaskBoardTest, UnknownTaskIsNotFound) {
  exec(
      "INSERT INTO team_tasks (id, team_id, subject, status, blocked_by, blocks, created_at, "
      "updated_at) VALUES ('other', 't2', 'O', 'pending', '[]', '[]', 1, 1)");
  for (const std::string id : {"nope", "other"}) {
    SCOPED_TRACE(id);
    auto r = complete(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Task not found: " + id);
  }
  EXPECT_EQ(sql_value("SELECT status FROM team_tasks WHERE id = 'other'"), "pending");
}

// Tasks created while their blocker completes, on several threads: once
// everything has run, no task still waits for the completed one.
TEST_F(TaskBoardTest, CreationsRacingTheBlockersCompletionNeverStayBlocked) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string t = create("T");
    std::vector<base::Task<void>> tasks;
    auto creator = [](TaskBoard& board, std::string blocker) -> base::Task<void> {
      std::vector<std::string> blocked_by{std::move(blocker)};
      auto r =
          co_await board.create_task("t1", "W", std::nullopt, std::nullopt, std::move(blocked_by));
      EXPECT_TRUE(r) << r.error().to_string();
    };
    auto completer = [](TaskBoard& board, std::string id) -> base::Task<void> {
      auto r = co_await board.update_task("t1", id, TaskUpdate{.status = TaskStatus::Completed});
      EXPECT_TRUE(r) << r.error().to_string();
    };
    for (int i = 0; i < 8; ++i) tasks.push_back(creator(*board_, t));
    tasks.push_back(completer(*board_, t));
    for (int i = 0; i < 8; ++i) tasks.push_back(creator(*board_, t));
    db::testing::run_parallel(std::move(tasks), 4);
    EXPECT_EQ(sql_value("SELECT count(*) FROM team_tasks WHERE blocked_by LIKE '%" + t + "%'"),
              "0");
  }
}

TEST_F(TaskBoardTest, ListTasksIsTheTeamsReadableTasksOldestFirst) {
  exec(
      "INSERT INTO team_tasks (id, team_id, subject, status, blocked_by, blocks, created_at, "
      "updated_at) VALUES "
      "('k3', 't1', 'c', 'in_progress', '[]', '[]', 30, 30),"
      "('k1', 't1', 'a', 'pending', '[]', '[]', 10, 10),"
      "('k2', 't1', 'b', 'pending', 'oops', '[]', 20, 20),"
      "('k4', 't2', 'd', 'pending', '[]', '[]', 5, 5),"
      "('k5', 't1', 'e', 'deleted', '[]', '[]', 40, 40)");
  auto tasks = run(board_->list_tasks("t1"));
  ASSERT_TRUE(tasks) << tasks.error().to_string();
  std::map<std::string, TaskStatus> seen;
  std::vector<std::string> ids;
  for (const auto& task : *tasks) {
    ids.push_back(task.id);
    seen[task.id] = task.status;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"k1", "k3", "k5"}));
  EXPECT_EQ(seen["k3"], TaskStatus::InProgress);
  EXPECT_EQ(seen["k5"], TaskStatus::Deleted);
}

}  // namespace
}  // namespace quroui::team
