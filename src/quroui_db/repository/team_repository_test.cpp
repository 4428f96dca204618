#include "quroui_db/repository/team_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::MailboxMessageRow;
using models::TeamRow;
using models::TeamTaskRow;
using testing::expect_error;
using testing::run_parallel;
using testing::run_task;

TeamRow team(std::string id, std::string user, std::int64_t created) {
  return TeamRow{.id = std::move(id),
                 .user_id = std::move(user),
                 .name = "Team",
                 .workspace = "/w",
                 .workspace_mode = "shared",
                 .agents = "[]",
                 .lead_agent_id = std::nullopt,
                 .session_mode = std::nullopt,
                 .agents_version = "1.0.1",
                 .created_at = created,
                 .updated_at = created};
}

MailboxMessageRow message(std::string id, std::string team_id, std::string to,
                          std::int64_t created) {
  return MailboxMessageRow{.id = std::move(id),
                           .team_id = std::move(team_id),
                           .to_agent_id = std::move(to),
                           .from_agent_id = "lead",
                           .type = "message",
                           .content = "hello",
                           .summary = std::nullopt,
                           .files = std::nullopt,
                           .read = false,
                           .created_at = created};
}

TeamTaskRow task(std::string id, std::string team_id, std::int64_t created) {
  return TeamTaskRow{.id = std::move(id),
                     .team_id = std::move(team_id),
                     .subject = "do it",
                     .description = std::nullopt,
                     .status = "pending",
                     .owner = std::nullopt,
                     .blocked_by = "[]",
                     .blocks = "[]",
                     .metadata = std::nullopt,
                     .created_at = created,
                     .updated_at = created};
}

std::vector<std::string> ids_of(const auto& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

class TeamRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteTeamRepository>(db());
  }
  template <class T>
  T run(base::Task<T> t) {
    return run_task(std::move(t));
  }
  void must(std::expected<void, DbError> r) { ASSERT_TRUE(r) << r.error().message(); }

  std::shared_ptr<ITeamRepository> repo_;
};

TEST_F(TeamRepositoryTest, TeamsAreListedOldestFirstAndFilteredByUser) {
  must(run(repo_->create_team(team("t3", "u1", 30))));
  must(run(repo_->create_team(team("t1", "u1", 10))));
  must(run(repo_->create_team(team("t2", "u2", 20))));

  auto all = run(repo_->list_teams());
  ASSERT_TRUE(all);
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"t1", "t2", "t3"}));
  auto mine = run(repo_->list_teams_by_user("u1"));
  ASSERT_TRUE(mine);
  EXPECT_EQ(ids_of(*mine), (std::vector<std::string>{"t1", "t3"}));

  auto got = run(repo_->get_team("t2"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, team("t2", "u2", 20));
  auto none = run(repo_->get_team("nope"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  expect_error(run(repo_->create_team(team("t1", "u1", 40))), DbError::Kind::Query, "");
}

TEST_F(TeamRepositoryTest, PartialUpdates) {
  must(run(repo_->create_team(team("t1", "u1", 1))));
  must(run(repo_->create_task(task("k1", "t1", 1))));
  const std::string kTeam = "SELECT updated_at FROM teams WHERE id = 't1'";
  const std::string kTask = "SELECT updated_at FROM team_tasks WHERE id = 'k1'";

  struct Case {
    const char* name;
    std::function<base::Task<std::expected<void, DbError>>()> call;
    std::optional<std::string> not_found;  // expected NotFound text
    std::string stamp_sql;                 // updated_at of the row concerned
    bool stamps;                           // whether updated_at moves
    std::string check_sql;                 // reads the changed row back
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty team update on a missing id touches nothing",
       [&] { return repo_->update_team("missing", {}); }, std::nullopt, kTeam, false,
       "SELECT name FROM teams", "Team"},
      {"team name and lead",
       [&] { return repo_->update_team("t1", {.name = "Renamed", .lead_agent_id = "slot-1"}); },
       std::nullopt, kTeam, true,
       "SELECT name || '|' || lead_agent_id || '|' || workspace || '|' || agents FROM teams",
       "Renamed|slot-1|/w|[]"},
      {"team workspace and agents",
       [&] {
         return repo_->update_team("t1", {.workspace = "/v", .agents = R"([{"slot_id":"s"}])"});
       },
       std::nullopt, kTeam, true, "SELECT name || '|' || workspace || '|' || agents FROM teams",
       R"(Renamed|/v|[{"slot_id":"s"}])"},
      {"team update on a missing id", [&] { return repo_->update_team("gone", {.name = "x"}); },
       "team gone", kTeam, false, "SELECT CAST(COUNT(*) AS TEXT) FROM teams WHERE name = 'x'", "0"},
      {"empty task update on a missing id", [&] { return repo_->update_task("missing", {}); },
       std::nullopt, kTask, false, "SELECT status FROM team_tasks", "pending"},
      {"task status only", [&] { return repo_->update_task("k1", {.status = "in_progress"}); },
       std::nullopt, kTask, true,
       "SELECT status || '|' || COALESCE(owner, 'null') || '|' || subject FROM team_tasks",
       "in_progress|null|do it"},
      {"task description, owner, blocked_by and metadata",
       [&] {
         return repo_->update_task("k1", {.description = "d",
                                          .owner = "slot-2",
                                          .blocked_by = R"(["k0"])",
                                          .metadata = R"({"a":1})"});
       },
       std::nullopt, kTask, true,
       "SELECT description || '|' || owner || '|' || blocked_by || '|' || metadata || '|' || "
       "blocks FROM team_tasks",
       R"(d|slot-2|["k0"]|{"a":1}|[])"},
      {"task update on a missing id", [&] { return repo_->update_task("gone", {.owner = "x"}); },
       "task gone", kTask, false, "SELECT CAST(COUNT(*) AS TEXT) FROM team_tasks WHERE owner = 'x'",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t stamp_before = count(c.stamp_sql);
    const std::int64_t before = common::now_ms();
    auto r = run(c.call());
    if (c.not_found) {
      expect_error(r, DbError::Kind::NotFound, *c.not_found);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(one<std::string>(c.check_sql).value_or("<none>"), c.expected);
    if (c.stamps) {
      EXPECT_GE(count(c.stamp_sql), before);
    } else {
      EXPECT_EQ(count(c.stamp_sql), stamp_before);
    }
  }
}

TEST_F(TeamRepositoryTest, DeleteTeamRemovesItsMailboxAndTasksOnly) {
  for (const char* id : {"t1", "t2"}) must(run(repo_->create_team(team(id, "u", 1))));
  must(run(repo_->write_message(message("m1", "t1", "a", 1))));
  must(run(repo_->write_message(message("m2", "t2", "a", 1))));
  must(run(repo_->create_task(task("k1", "t1", 1))));
  must(run(repo_->create_task(task("k2", "t2", 1))));

  must(run(repo_->delete_team("t1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams"), 1);
  EXPECT_EQ(one<std::string>("SELECT group_concat(id) FROM mailbox"), "m2");
  EXPECT_EQ(one<std::string>("SELECT group_concat(id) FROM team_tasks"), "k2");

  auto again = run(repo_->delete_team("t1"));
  expect_error(again, DbError::Kind::NotFound, "team t1");
  EXPECT_EQ(again.error().message(), "Record not found: team t1");

  // The bulk deletes succeed whether or not anything matched.
  must(run(repo_->delete_mailbox_by_team("t2")));
  must(run(repo_->delete_tasks_by_team("t2")));
  must(run(repo_->delete_mailbox_by_team("t2")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox") + count("SELECT COUNT(*) FROM team_tasks"), 0);
}

TEST_F(TeamRepositoryTest, DeleteTeamIsAllOrNothing) {
  must(run(repo_->create_team(team("t1", "u", 1))));
  must(run(repo_->write_message(message("m1", "t1", "a", 1))));
  must(run(repo_->create_task(task("k1", "t1", 1))));
  // The last of the three deletes fails.
  exec(
      "CREATE TRIGGER keep_tasks BEFORE DELETE ON team_tasks "
      "BEGIN SELECT RAISE(ABORT, 'tasks are locked'); END");

  auto r = run(repo_->delete_team("t1"));
  expect_error(r, DbError::Kind::Query, "");
  EXPECT_NE(r.error().message().find("tasks are locked"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_tasks"), 1);
}

TEST_F(TeamRepositoryTest, ReadUnreadAndMarkConsumesOnlyTheRecipientsMessages) {
  must(run(repo_->write_message(message("m2", "t1", "a", 20))));
  must(run(repo_->write_message(message("m1", "t1", "a", 10))));
  must(run(repo_->write_message(message("other-agent", "t1", "b", 5))));
  must(run(repo_->write_message(message("other-team", "t2", "a", 5))));

  auto peek = run(repo_->peek_unread("t1", "a"));
  auto peek2 = run(repo_->peek_unread("t1", "a"));
  ASSERT_TRUE(peek && peek2);
  EXPECT_EQ(ids_of(*peek), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(*peek, *peek2);

  auto got = run(repo_->read_unread_and_mark("t1", "a"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids_of(*got), (std::vector<std::string>{"m1", "m2"}));
  for (const auto& m : *got) EXPECT_FALSE(m.read);
  EXPECT_EQ(*got, *peek);

  auto second = run(repo_->read_unread_and_mark("t1", "a"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(one<std::string>("SELECT group_concat(id) FROM mailbox WHERE read = 0 ORDER BY id"),
            "other-agent,other-team");

  // History sees read and unread alike, oldest first, optionally limited.
  must(run(repo_->write_message(message("m3", "t1", "a", 30))));
  auto history = run(repo_->get_history("t1", "a", std::nullopt));
  auto first_two = run(repo_->get_history("t1", "a", 2));
  ASSERT_TRUE(history && first_two);
  EXPECT_EQ(ids_of(*history), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(ids_of(*first_two), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(TeamRepositoryTest, MarkReadBatchHandlesLongListsAndIgnoresUnknownIds) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300) "
      "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, created_at) "
      "SELECT 'm' || i, 't', 'a', 'b', 'message', 'x', i FROM n");
  std::vector<std::string> ids;
  for (int i = 1; i <= 1200; ++i) ids.push_back("m" + std::to_string(i));
  ids.push_back("unknown");  // 1201 ids: statements of 500, 500 and 201

  must(run(repo_->mark_read_batch(ids)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE read = 1"), 1200);
  EXPECT_EQ(count("SELECT MIN(created_at) FROM mailbox WHERE read = 0"), 1201);
  must(run(repo_->mark_read_batch({})));
}

TEST_F(TeamRepositoryTest, CheckConstraintsAreQueryErrors) {
  auto bad_message = message("m", "t", "a", 1);
  bad_message.type = "shout";
  expect_error(run(repo_->write_message(bad_message)), DbError::Kind::Query, "");
  auto bad_task = task("k", "t", 1);
  bad_task.status = "failed";
  expect_error(run(repo_->create_task(bad_task)), DbError::Kind::Query, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox") + count("SELECT COUNT(*) FROM team_tasks"), 0);
}

TEST_F(TeamRepositoryTest, TasksBelongToTheirTeam) {
  must(run(repo_->create_task(task("k2", "t1", 20))));
  must(run(repo_->create_task(task("k1", "t1", 10))));
  must(run(repo_->create_task(task("k3", "t2", 5))));
  must(run(repo_->update_task("k2", {.status = "deleted"})));

  auto found = run(repo_->find_task_by_id("t1", "k1"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, task("k1", "t1", 10));
  auto elsewhere = run(repo_->find_task_by_id("t1", "k3"));
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);

  auto listed = run(repo_->list_tasks("t1"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"k1", "k2"}));  // "deleted" included
}

TEST_F(TeamRepositoryTest, DependencyListEdits) {
  struct Case {
    const char* name;
    bool append;  // append_to_blocks, else remove_from_blocked_by
    std::string stored;
    std::string id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"append to empty", true, "[]", "t2", R"(["t2"])"},
      {"append keeps order", true, R"(["a", "b"])", "c", R"(["a","b","c"])"},
      {"append present id once", true, R"(["t2"])", "t2", R"(["t2"])"},
      {"append over malformed text", true, "not json", "t3", R"(["t3"])"},
      {"append over an object", true, R"({"a":1})", "t3", R"(["t3"])"},
      {"append over non-strings", true, R"(["a",1])", "t3", R"(["t3"])"},
      {"remove every occurrence", false, R"(["a","b","a"])", "a", R"(["b"])"},
      {"remove absent id rewrites compactly", false, R"([ "b" ])", "z", R"(["b"])"},
      {"remove from malformed text", false, "[", "a", "[]"},
      {"ids compare byte for byte", false, R"(["A","a"])", "a", R"(["A"])"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "task" + std::to_string(n++);
    auto t = task(id, "team", 1);
    (c.append ? t.blocks : t.blocked_by) = c.stored;
    must(run(repo_->create_task(t)));
    auto r = c.append ? run(repo_->append_to_blocks(id, c.id))
                      : run(repo_->remove_from_blocked_by(id, c.id));
    ASSERT_TRUE(r) << r.error().message();
    auto after = run(repo_->find_task_by_id("team", id));
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(c.append ? (*after)->blocks : (*after)->blocked_by, c.expected);
    // The other list is untouched; updated_at always moves.
    EXPECT_EQ(c.append ? (*after)->blocked_by : (*after)->blocks, "[]");
    EXPECT_GT((*after)->updated_at, 1);
  }

  for (bool append : {true, false}) {
    auto r = append ? run(repo_->append_to_blocks("missing", "x"))
                    : run(repo_->remove_from_blocked_by("missing", "x"));
    expect_error(r, DbError::Kind::NotFound, "task missing");
  }

  // An id that cannot be written as JSON fails and keeps the stored list.
  auto t = task("utf", "team", 1);
  t.blocks = R"(["keep"])";
  must(run(repo_->create_task(t)));
  auto bad = run(repo_->append_to_blocks("utf", std::string("\xff\xfe", 2)));
  expect_error(bad, DbError::Kind::Init, "task utf: the id to add is not valid UTF-8");
  EXPECT_EQ(one<std::string>("SELECT blocks || '|' || updated_at FROM team_tasks WHERE id = 'utf'"),
            R"(["keep"]|1)");
}

// Several consumers race for one recipient's mailbox while messages keep
// arriving: every message is handed out exactly once.
TEST_F(TeamRepositoryTest, ConcurrentReadersNeverShareAMessage) {
  constexpr int kMessages = 300;
  constexpr int kReaders = 6;
  std::mutex mu;
  std::map<std::string, int> seen;
  std::atomic<int> failures{0};
  std::atomic<bool> writing_done{false};

  std::vector<base::Task<void>> tasks;
  auto writer = [](std::shared_ptr<ITeamRepository> repo, std::atomic<bool>& done,
                   std::atomic<int>& failures) -> base::Task<void> {
    for (int i = 0; i < kMessages; ++i) {
      auto r = co_await repo->write_message(message("m" + std::to_string(i), "t", "a", i));
      if (!r) ++failures;
    }
    done = true;
  };
  auto reader = [](std::shared_ptr<ITeamRepository> repo, std::atomic<bool>& done,
                   std::atomic<int>& failures, std::mutex& mu,
                   std::map<std::string, int>& seen) -> base::Task<void> {
    for (;;) {
      const bool last_round = done;
      auto got = co_await repo->read_unread_and_mark("t", "a");
      if (!got) {
        ++failures;
        continue;
      }
      {
        std::lock_guard lock(mu);
        for (const auto& m : *got) ++seen[m.id];
      }
      if (last_round && got->empty()) co_return;
    }
  };
  tasks.push_back(writer(repo_, writing_done, failures));
  for (int i = 0; i < kReaders; ++i) {
    // A second repository instance over the same pool behaves the same.
    std::shared_ptr<ITeamRepository> repo =
        i % 2 == 0 ? repo_ : std::make_shared<SqliteTeamRepository>(db());
    tasks.push_back(reader(repo, writing_done, failures, mu, seen));
  }
  run_parallel(std::move(tasks), 4);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE read = 0"), 0);
}

}  // namespace
}  // namespace quroui::db
