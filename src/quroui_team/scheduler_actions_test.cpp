#include "quroui_team/scheduler_actions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quroui_team/roster.h"
#include "quroui_team/roster_test_fixture.h"

namespace quroui::team {
namespace {

using Action = SchedulerAction;

class SchedulerActionsTest : public testing::RosterTest {
 protected:
  TeamResult<std::optional<std::string>> act(std::string actor, SchedulerAction action) {
    return run(manager_->execute_action(std::move(actor), std::move(action)));
  }
  // A task of t1 created through the action; its id.
  std::string create(const std::string& subject, std::vector<std::string> blocked_by = {}) {
    auto done = act(std::string(kSystemActor),
                    Action::CreateTask{.subject = subject, .blocked_by = std::move(blocked_by)});
    EXPECT_TRUE(done && !*done) << (done ? "a slot answered" : done.error().to_string());
    return sql_value("SELECT id FROM team_tasks WHERE subject = '" + subject + "'");
  }
  std::string task_column(const std::string& id, const std::string& expr) {
    return sql_value("SELECT " + expr + " FROM team_tasks WHERE id = '" + id + "'");
  }
};

// "*" reaches every other slot of the roster, and "system" every slot; a
// named target is not looked up.
TEST_F(SchedulerActionsTest, SendMessageWritesOneMessagePerRecipient) {
  struct Case {
    const char* actor;
    const char* to;
    const char* rows;
  };
  const Case cases[] = {
      {"s2", "*", "s1|s2|message|hi|<null>\ns3|s2|message|hi|<null>\n"},
      {"system", "*",
       "s1|system|message|hi|<null>\ns2|system|message|hi|<null>\ns3|system|message|hi|<null>\n"},
      {"s1", "s9", "s9|s1|message|hi|<null>\n"},
      {"s1", "s1", "s1|s1|message|hi|<null>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.actor) + " to " + c.to);
    exec("DELETE FROM mailbox");
    auto done = act(c.actor, Action::SendMessage{.to = c.to, .content = "hi"});
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(*done, std::nullopt);
    EXPECT_EQ(mailbox_rows(), c.rows);
  }
  EXPECT_TRUE(bus_->events().empty());

  exec("DROP TABLE mailbox");
  auto failed = act("s2", Action::SendMessage{.to = "*", .content = "hi"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TeamError::Kind::Database);
}

TEST_F(SchedulerActionsTest, CreateTaskGoesToTheBoard) {
  const std::string a = create("A");
  EXPECT_EQ(task_column(a, "status, blocked_by, blocks"), "pending|[]|[]");

  auto t = act("s1", Action::CreateTask{
                         .subject = "T", .description = "d", .owner = "Bob", .blocked_by = {a}});
  ASSERT_TRUE(t) << t.error().to_string();
  const std::string t_id = sql_value("SELECT id FROM team_tasks WHERE subject = 'T'");
  EXPECT_EQ(task_column(t_id, "team_id, description, owner, blocked_by"),
            "t1|d|Bob|[\"" + a + "\"]");
  EXPECT_EQ(task_column(a, "blocks"), "[\"" + t_id + "\"]");

  auto missing = act("s1", Action::CreateTask{.subject = "U", .blocked_by = {a, "ghost"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Blocked task not found: ghost");
  EXPECT_EQ(sql_value("SELECT count(*) FROM team_tasks"), "2");
  EXPECT_EQ(task_column(a, "blocks"), "[\"" + t_id + "\"]");
}

// The status text is taken byte for byte; any other text leaves the status
// as it was while the other fields still change.
TEST_F(SchedulerActionsTest, UpdateTaskStatusTextIsExact) {
  struct Case {
    std::optional<std::string> status;
    const char* stored;
  };
  const Case cases[] = {
      {"in_progress", "in_progress"}, {"deleted", "deleted"},       {"pending", "pending"},
      {"done", "in_progress"},        {"Completed", "in_progress"}, {" completed", "in_progress"},
      {std::nullopt, "in_progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("<none>"));
    exec("DELETE FROM team_tasks");
    const std::string blocker = create("B");
    const std::string task = create("T");
    exec("UPDATE team_tasks SET status = 'in_progress' WHERE id = '" + task + "'");
    auto done = act("system", Action::UpdateTask{.task_id = task,
                                                 .status = c.status,
                                                 .description = "new",
                                                 .owner = "Carol",
                                                 .blocked_by = std::vector{blocker}});
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(*done, std::nullopt);
    EXPECT_EQ(task_column(task, "status, description, owner, blocked_by"),
              std::string(c.stored) + "|new|Carol|[\"" + blocker + "\"]");
    // Replacing blocked_by links nothing.
    EXPECT_EQ(task_column(blocker, "blocks"), "[]");
  }
}

// Completing a task clears it from its dependants; an unknown task is
// refused.
TEST_F(SchedulerActionsTest, CompletingATaskUnblocksItsDependants) {
  const std::string a = create("A");
  const std::string u = create("U", {a});
  const std::string v = create("V", {a});
  ASSERT_TRUE(act("s2", Action::UpdateTask{.task_id = a, .status = "completed"}));
  EXPECT_EQ(task_column(a, "status"), "completed");
  EXPECT_EQ(task_column(u, "status, blocked_by"), "pending|[]");
  EXPECT_EQ(task_column(v, "status, blocked_by"), "pending|[]");

  auto missing = act("s2", Action::UpdateTask{.task_id = "ghost", .status = "completed"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Task not found: ghost");
}

// Only MarkIdle answers a slot; the roster actions act through the roster.
TEST_F(SchedulerActionsTest, RosterActions) {
  auto spawn = act("s1", Action::SpawnAgent{.name = "Dan", .role = "teammate", .backend = "codex"});
  ASSERT_TRUE(spawn);
  EXPECT_EQ(*spawn, std::nullopt);
  EXPECT_EQ(run(manager_->list_agents()).size(), 3u);
  EXPECT_TRUE(bus_->events().empty());

  auto renamed = act("s1", Action::RenameAgent{.slot_id = "s3", .new_name = "Caro"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, std::nullopt);
  EXPECT_EQ(run(manager_->get_agent("s3"))->name, "Caro");
  auto taken = act("s1", Action::RenameAgent{.slot_id = "s3", .new_name = "bob"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "Agent name already taken: bob");

  put_status("s2", TeammateStatus::Working);
  auto idle = act("s2", Action::MarkIdle{.summary = "report ready"});
  ASSERT_TRUE(idle) << idle.error().to_string();
  EXPECT_EQ(*idle, "s1");
  EXPECT_EQ(mailbox_rows(), "s1|s2|idle_notification|report ready|report ready\n");
  auto unknown = act("s9", Action::MarkIdle{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Agent not found: s9");

  exec("DELETE FROM mailbox");
  auto shutdown = act("s1", Action::ShutdownRequest{.slot_id = "s2", .reason = "wrap up"});
  ASSERT_TRUE(shutdown) << shutdown.error().to_string();
  EXPECT_EQ(*shutdown, std::nullopt);
  EXPECT_EQ(mailbox_rows(), "s2|s1|shutdown_request|wrap up|<null>\n");
  auto refused = act("s2", Action::ShutdownRequest{.slot_id = "s3"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Invalid request: only lead can shutdown agents");
}

// The requester is checked before the target, each by slot id exactly.
TEST_F(SchedulerActionsTest, ShutdownRequestChecksRequesterThenTarget) {
  struct Case {
    const char* requester;
    const char* target;
    std::optional<std::string> reason;
    const char* result;  // the error's display text, or the stored row
  };
  const Case cases[] = {
      {"s2", "s9", std::nullopt, "Invalid request: only lead can shutdown agents"},
      {"s9", "s2", std::nullopt, "Agent not found: s9"},
      {"S1", "s2", std::nullopt, "Agent not found: S1"},
      {"s1", "s9", std::nullopt, "Agent not found: s9"},
      {"s1", "s1", "bye", "Invalid request: cannot shutdown the team lead"},
      {"s1", "s2", std::nullopt, "s2|s1|shutdown_request|shutdown requested|<null>\n"},
      {"s1", "s3", "", "s3|s1|shutdown_request||<null>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.requester) + " -> " + c.target);
    exec("DELETE FROM mailbox");
    auto sent = run(manager_->request_shutdown_agent(c.requester, c.target, c.reason));
    if (!sent) {
      EXPECT_EQ(sent.error().to_string(), c.result);
      EXPECT_EQ(mailbox_rows(), "");
      continue;
    }
    EXPECT_EQ(mailbox_rows(), c.result);
    EXPECT_EQ(sent->to_agent_id, c.target);
    EXPECT_EQ(sent->type, MailboxMessageType::ShutdownRequest);
    EXPECT_EQ(sql_value("SELECT id FROM mailbox"), sent->id);
  }
  EXPECT_TRUE(bus_->events().empty());
}

// A turn's actions run in order; the first failure ends the turn there: the
// later actions do not run and the slot is not marked idle.
TEST_F(SchedulerActionsTest, FinalizeTurnStopsAtTheFirstFailure) {
  put_status("s2", TeammateStatus::Working);
  std::vector<SchedulerAction> actions;
  actions.emplace_back(Action::SendMessage{.to = "s3", .content = "first"});
  actions.emplace_back(Action::CreateTask{.subject = "X", .blocked_by = {"ghost"}});
  actions.emplace_back(Action::SendMessage{.to = "s1", .content = "never"});
  auto failed = run(manager_->finalize_turn("s2", std::move(actions)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Blocked task not found: ghost");
  EXPECT_EQ(mailbox_rows(), "s3|s2|message|first|<null>\n");
  EXPECT_EQ(run(manager_->get_agent("s2"))->status, TeammateStatus::Working);
  EXPECT_TRUE(new_events().empty());
}

// With no actions a turn's end is mark_idle without summary; the actions
// run with the slot as actor.
TEST_F(SchedulerActionsTest, FinalizeTurnMarksTheSlotIdle) {
  put_status("s2", TeammateStatus::Working);
  auto woken = run(manager_->finalize_turn("s2", {}));
  ASSERT_TRUE(woken) << woken.error().to_string();
  EXPECT_EQ(*woken, "s1");
  EXPECT_EQ(mailbox_rows(), "s1|s2|idle_notification|idle|<null>\n");

  exec("DELETE FROM mailbox");
  put_status("s3", TeammateStatus::ToolUse);
  std::vector<SchedulerAction> actions;
  actions.emplace_back(Action::SendMessage{.to = "*", .content = "done"});
  auto quiet = run(manager_->finalize_turn("s2", std::move(actions)));
  ASSERT_TRUE(quiet) << quiet.error().to_string();
  EXPECT_EQ(*quiet, std::nullopt);  // Carol is still busy
  EXPECT_EQ(mailbox_rows(),
            "s1|s2|idle_notification|idle|<null>\n"
            "s1|s2|message|done|<null>\n"
            "s3|s2|message|done|<null>\n");
}

}  // namespace
}  // namespace quroui::team
