#include "quroui_team/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "quroui_db/repository/team_repository.h"
#include "quroui_team/team_db_test_fixture.h"
#include "quroui_team/wake.h"

namespace quroui::team {
namespace {

db::models::TeamRow team_row(std::string agents) {
  return db::models::TeamRow{.id = "t1",
                             .user_id = "u1",
                             .name = "Crew",
                             .workspace = "/w",
                             .workspace_mode = "user_supplied",
                             .agents = std::move(agents),
                             .lead_agent_id = "s1",
                             .session_mode = "yolo",
                             .agents_version = "1.0.1",
                             .created_at = 10,
                             .updated_at = 20};
}

// One stored slot object, read through the team row and written back as
// the slot list column: older camelCase keys and texts read, the current
// ones are written; a slot that does not read fails the whole team.
TEST(TeamAgent, StoredSlotsReadAndWriteBack) {
  struct Case {
    const char* stored;
    const char* written;  // null: the read fails with `error`
    const char* error = "";
  };
  const Case cases[] = {
      {R"({"slotId":"s1","agentName":"Ann","role":"leader","conversationId":"c1","agentType":"claude"})",
       R"({"slot_id":"s1","name":"Ann","role":"lead","conversation_id":"c1","backend":"claude","model":""})"},
      {R"({"slotId":"s2","agentName":"Bob","role":"teammate","conversationId":"c2","agentType":"codex",
           "model":"m","customAgentId":"ca","status":"active","conversationType":"acp","cliPath":"/bin/x"})",
       R"({"slot_id":"s2","name":"Bob","role":"teammate","conversation_id":"c2","backend":"codex","model":"m","custom_agent_id":"ca","status":"working","conversation_type":"acp","cli_path":"/bin/x"})"},
      {R"({"name":"A","role":"lead","conversation_id":"c","backend":"b","status":"pending","x":1})",
       R"({"slot_id":"","name":"A","role":"lead","conversation_id":"c","backend":"b","model":"","status":"idle"})"},
      {R"({"name":"A","role":"lead","conversation_id":"c","backend":"b","status":"failed"})",
       R"({"slot_id":"","name":"A","role":"lead","conversation_id":"c","backend":"b","model":"","status":"error"})"},
      {R"({"name":"A","role":"lead","conversation_id":"c","backend":"b","status":null,"custom_agent_id":null})",
       R"({"slot_id":"","name":"A","role":"lead","conversation_id":"c","backend":"b","model":""})"},
      {R"({"slot_id":"s1","slotId":"s1","name":"A","role":"lead","conversation_id":"c","backend":"b"})",
       nullptr, "duplicate field `slot_id`"},
      {R"({"name":"A","agentName":"B","role":"lead","conversation_id":"c","backend":"b"})", nullptr,
       "duplicate field `name`"},
      {R"({"slot_id":"s1","role":"lead","conversation_id":"c","backend":"b"})", nullptr,
       "missing field `name`"},
      {R"({"slot_id":"s1","name":"A","role":"lead","conversation_id":"c"})", nullptr,
       "missing field `backend`"},
      {R"({"name":"A","role":"lead","conversation_id":"c","backend":"b","status":"busy"})", nullptr,
       "unknown variant `busy`, expected one of `idle`, `pending`, `active`, `working`, "
       "`thinking`, `tool_use`, `completed`, `error`, `failed`"},
      {R"({"name":"A","role":"Lead","conversation_id":"c","backend":"b"})", nullptr,
       "unknown variant `Lead`, expected one of `lead`, `leader`, `teammate`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto team = Team::from_row(team_row(std::string("[") + c.stored + "]"));
    if (c.written == nullptr) {
      ASSERT_FALSE(team);
      EXPECT_EQ(team.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(team) << team.error().message;
    ASSERT_EQ(team->agents.size(), 1u);
    EXPECT_EQ(write_agents_json(team->agents), std::string("[") + c.written + "]");
    // What is written reads back to the same slot.
    auto again = read_agents_json(write_agents_json(team->agents));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, team->agents);
  }
}

TEST(Team, FromRowCopiesTheColumnsAndKeepsSlotOrder) {
  const char* agents =
      R"([{"slot_id":"s2","name":"B","role":"teammate","conversation_id":"c2","backend":"codex"},)"
      R"({"slot_id":"s1","name":"A","role":"lead","conversation_id":"c1","backend":"claude"}])";
  auto team = Team::from_row(team_row(agents));
  ASSERT_TRUE(team) << team.error().message;
  EXPECT_EQ(team->id, "t1");
  EXPECT_EQ(team->user_id, "u1");
  EXPECT_EQ(team->name, "Crew");
  EXPECT_EQ(team->workspace, "/w");
  EXPECT_EQ(team->workspace_mode, "user_supplied");
  EXPECT_EQ(team->lead_agent_id, "s1");
  EXPECT_EQ(team->session_mode, "yolo");
  EXPECT_EQ(team->agents_version, "1.0.1");
  EXPECT_EQ(team->created_at, 10);
  EXPECT_EQ(team->updated_at, 20);
  ASSERT_EQ(team->agents.size(), 2u);
  EXPECT_EQ(team->agents[0].slot_id, "s2");
  EXPECT_EQ(team->agents[1].role, TeammateRole::Lead);
  ASSERT_NE(team->find_agent("s1"), nullptr);
  EXPECT_EQ(team->find_agent("s1")->conversation_id, "c1");
  EXPECT_EQ(team->find_agent("S1"), nullptr);

  auto empty = Team::from_row(team_row("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->agents.empty());
  EXPECT_FALSE(Team::from_row(team_row("not json")));
  EXPECT_FALSE(Team::from_row(team_row(R"({"slot_id":"s1"})")));
  // The failing slot's position is in the error's path.
  auto second_bad = Team::from_row(
      team_row(R"([{"name":"A","role":"lead","conversation_id":"c","backend":"b"},{"name":"B"}])"));
  ASSERT_FALSE(second_bad);
  EXPECT_EQ(second_bad.error().path, "/1");
}

TEST(TeamAgent, ResponseWithIcon) {
  TeamAgent agent{.slot_id = "s1",
                  .name = "Ann",
                  .role = TeammateRole::Lead,
                  .conversation_id = "c1",
                  .backend = "claude",
                  .model = "opus",
                  .custom_agent_id = "ca"};
  EXPECT_EQ(
      base::write_json(agent.to_response_with_icon(std::nullopt)),
      R"({"slot_id":"s1","name":"Ann","role":"lead","conversation_id":"c1",)"
      R"("backend":"claude","model":"opus","custom_agent_id":"ca","pending_confirmations":0})");
  agent.role = TeammateRole::Teammate;
  agent.status = TeammateStatus::ToolUse;
  agent.custom_agent_id.reset();
  EXPECT_EQ(base::write_json(agent.to_response_with_icon("i.svg")),
            R"({"slot_id":"s1","name":"Ann","role":"teammate","conversation_id":"c1",)"
            R"("backend":"claude","icon":"i.svg","model":"opus","status":"tool_use",)"
            R"("pending_confirmations":0})");
}

db::models::TeamTaskRow task_row(std::string status, std::string blocked_by, std::string blocks,
                                 std::optional<std::string> metadata) {
  return db::models::TeamTaskRow{.id = "k1",
                                 .team_id = "t1",
                                 .subject = "Write",
                                 .description = "d",
                                 .status = std::move(status),
                                 .owner = "s2",
                                 .blocked_by = std::move(blocked_by),
                                 .blocks = std::move(blocks),
                                 .metadata = std::move(metadata),
                                 .created_at = 1,
                                 .updated_at = 2};
}

// The status never fails (anything unknown is pending); the JSON columns
// must read, the first bad one in the order blocked_by, blocks, metadata
// being the error.
TEST(TeamTask, FromRow) {
  struct Case {
    db::models::TeamTaskRow row;
    std::optional<TaskStatus> status;  // none: the read fails with `error`
    std::string error = {};
  };
  const Case cases[] = {
      {task_row("in_progress", "[]", "[]", std::nullopt), TaskStatus::InProgress},
      {task_row("completed", "[]", "[]", std::nullopt), TaskStatus::Completed},
      {task_row("deleted", "[]", "[]", std::nullopt), TaskStatus::Deleted},
      {task_row("archived", "[]", "[]", std::nullopt), TaskStatus::Pending},
      {task_row("IN_PROGRESS", "[]", "[]", std::nullopt), TaskStatus::Pending},
      {task_row("", "[]", "[]", std::nullopt), TaskStatus::Pending},
      {task_row("pending", "none", "[]", std::nullopt), std::nullopt, "syntax error"},
      {task_row("pending", "[1]", "x", std::nullopt), std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {task_row("pending", "[]", "{}", std::nullopt), std::nullopt,
       "invalid type: map, expected a sequence"},
      {task_row("pending", "[]", "[]", "{"), std::nullopt, "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.status + " " + c.row.blocked_by + " " + c.row.blocks);
    auto task = TeamTask::from_row(c.row);
    if (!c.status) {
      ASSERT_FALSE(task);
      EXPECT_NE(task.error().message.find(c.error), std::string::npos) << task.error().message;
      continue;
    }
    ASSERT_TRUE(task) << task.error().message;
    EXPECT_EQ(task->status, *c.status);
  }
}

TEST(TeamTask, RowRoundTripKeepsListsAndMetadata) {
  auto task = TeamTask::from_row(task_row("pending", R"(["a","b"])", R"(["c"])", "null"));
  ASSERT_TRUE(task) << task.error().message;
  EXPECT_EQ(task->blocked_by, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(task->blocks, (std::vector<std::string>{"c"}));
  ASSERT_TRUE(task->metadata.has_value());
  EXPECT_TRUE(task->metadata->is_null());
  EXPECT_EQ(task->owner, "s2");
  EXPECT_EQ(task->description, "d");

  auto none = TeamTask::from_row(task_row("pending", "[]", "[]", std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->metadata.has_value());

  TeamTask written = *task;
  written.status = TaskStatus::InProgress;
  written.metadata = base::Json::parse(R"({"b":1,"a":[true]})");
  const auto row = written.to_row();
  EXPECT_EQ(row.status, "in_progress");
  EXPECT_EQ(row.blocked_by, R"(["a","b"])");
  EXPECT_EQ(row.metadata, R"({"a":[true],"b":1})");
  auto back = TeamTask::from_row(row);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, written);
}

db::models::MailboxMessageRow mail_row(std::string id, std::string type,
                                       std::optional<std::string> files) {
  return db::models::MailboxMessageRow{.id = std::move(id),
                                       .team_id = "t1",
                                       .to_agent_id = "s1",
                                       .from_agent_id = "user",
                                       .type = std::move(type),
                                       .content = "hi",
                                       .summary = "sum",
                                       .files = std::move(files),
                                       .read = true,
                                       .created_at = 5};
}

// An unknown type drops the row, never fails; bad or empty files are none.
TEST(MailboxMessage, FromRow) {
  struct Case {
    db::models::MailboxMessageRow row;
    bool reads;
    std::optional<MailboxMessageType> type = std::nullopt;
    std::optional<std::vector<std::string>> files = std::nullopt;
  };
  const Case cases[] = {
      {mail_row("m1", "message", std::nullopt), true, MailboxMessageType::Message},
      {mail_row("m2", "idle_notification", R"(["a.txt","b"])"), true,
       MailboxMessageType::IdleNotification, std::vector<std::string>{"a.txt", "b"}},
      {mail_row("m3", "shutdown_request", "[]"), true, MailboxMessageType::ShutdownRequest},
      {mail_row("m4", "message", "x"), true, MailboxMessageType::Message},
      {mail_row("m5", "message", "[1]"), true, MailboxMessageType::Message},
      {mail_row("m6", "broadcast", std::nullopt), false},
      {mail_row("m7", "Message", std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.id);
    auto message = MailboxMessage::from_row(c.row);
    ASSERT_EQ(message.has_value(), c.reads);
    if (!message) continue;
    EXPECT_EQ(message->type, *c.type);
    EXPECT_EQ(message->files, c.files);
    EXPECT_EQ(message->id, c.row.id);
    EXPECT_EQ(message->from_agent_id, kUserSender);
    EXPECT_EQ(message->summary, "sum");
    EXPECT_TRUE(message->read);
    EXPECT_EQ(message->created_at, 5);
  }

  std::vector<db::models::MailboxMessageRow> rows;
  for (const auto& c : cases) rows.push_back(c.row);
  std::vector<std::string> ids;
  for (const auto& m : messages_from_rows(rows)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
}

TEST(MailboxMessage, FilesColumnIsACompactArrayOrNull) {
  EXPECT_EQ(files_column(std::nullopt), std::nullopt);
  EXPECT_EQ(files_column(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(files_column(std::vector<std::string>{"a b", "c\"d"}), R"(["a b","c\"d"])");
  auto message = MailboxMessage::from_row(mail_row("m1", "shutdown_request", R"(["f"])"));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->to_row(), mail_row("m1", "shutdown_request", R"(["f"])"));
}

// Every enumeration is displayed as its wire text, and the wake sources
// keep their order.
TEST(TeamEnums, DisplayTexts) {
  EXPECT_EQ(to_string(TeammateRole::Lead), "lead");
  EXPECT_EQ(to_string(TeammateStatus::ToolUse), "tool_use");
  EXPECT_EQ(to_string(TaskStatus::InProgress), "in_progress");
  EXPECT_EQ(to_string(MailboxMessageType::IdleNotification), "idle_notification");
  const std::vector<std::string> wake_sources = {
      "user_message",       "user_intervention",    "mcp_send_message",  "mcp_shutdown_request",
      "spawn_welcome",      "spawn_attach_failure", "idle_notification", "interrupted_notification",
      "crash_notification", "inactivity_timeout",   "shutdown_rejected", "recovery_drain"};
  for (std::size_t i = 0; i < wake_sources.size(); ++i) {
    const auto source = static_cast<TeamWakeSource>(i);
    EXPECT_EQ(to_string(source), wake_sources[i]);
    EXPECT_EQ(base::read_json<TeamWakeSource>("\"" + wake_sources[i] + "\""), source);
  }
  EXPECT_EQ(base::wire_name(static_cast<TeamWakeSource>(wake_sources.size())), "");
}

// The records over a real database file: a team stored by an older writer
// is read and written back in the current form (checked with the sqlite3
// tool), an unknown mailbox type drops only its row, and an unknown task
// status reads as pending.
class StoredTeamTest : public testing::TeamDbTest {};

TEST_F(StoredTeamTest, OlderRowsReadAndAreWrittenBackInTheCurrentForm) {
  ASSERT_TRUE(run(repo_->create_team(team_row(
      R"([{"slotId":"s1","agentName":"Ann","role":"leader","conversationId":"c1","agentType":"claude"}])"))));
  auto row = run(repo_->get_team("t1"));
  ASSERT_TRUE(row && *row);
  auto team = Team::from_row(**row);
  ASSERT_TRUE(team) << team.error().message;
  EXPECT_EQ(team->agents[0].role, TeammateRole::Lead);
  EXPECT_EQ(team->agents[0].status, std::nullopt);
  ASSERT_TRUE(run(
      repo_->update_team("t1", db::UpdateTeamParams{.agents = write_agents_json(team->agents)})));
  EXPECT_EQ(sqlite3("SELECT agents FROM teams WHERE id = 't1'"),
            R"([{"slot_id":"s1","name":"Ann","role":"lead","conversation_id":"c1",)"
            R"("backend":"claude","model":""}])"
            "\n");

  // The schema refuses other types and statuses now; a file written before
  // it (or by another writer) may still hold them.
  exec(
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, read, "
      "created_at) VALUES ('m1', 't1', 's1', 'user', 'broadcast', 'hi', 0, 5);"
      "PRAGMA ignore_check_constraints = OFF;");
  auto unread = mail_row("m2", "message", "[]");
  unread.read = false;
  unread.created_at = 6;
  ASSERT_TRUE(run(repo_->write_message(unread)));
  auto rows = run(repo_->peek_unread("t1", "s1"));
  ASSERT_TRUE(rows);
  const auto messages = messages_from_rows(*rows);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "m2");
  EXPECT_EQ(messages[0].files, std::nullopt);

  exec(
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO team_tasks (id, team_id, subject, status, blocked_by, blocks, created_at, "
      "updated_at) VALUES ('k1', 't1', 'Write', 'archived', '[]', '[]', 1, 1);"
      "PRAGMA ignore_check_constraints = OFF;");
  auto tasks = run(repo_->list_tasks("t1"));
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  auto task = TeamTask::from_row(tasks->front());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, TaskStatus::Pending);
}

}  // namespace
}  // namespace quroui::team
