// Start-up recovery over a real SQLite database: which rows count as stale,
// how each is closed, failures of single rows and of the query, the write
// gate, and what is logged.
#include "quroui_conversation/startup_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "quroui_common/timestamp.h"
#include "quroui_conversation/runtime_test_support.h"

namespace quroui::conversation {
namespace {
namespace startup_recovery_test {

using base::Json;
using db::models::MessageRow;

// `visible` stands for the verdict on visible output, which depends on the
// row's type: part of a reply in a text row, a thought otherwise.
TEST(ClassifyRecoveryActionTest, VisibleOutputOnlyForNonBlankTextContent) {
  const auto visible = RecoveryAction::FinishVisibleOutput;
  const auto empty = RecoveryAction::FinishEmptyPlaceholder;
  struct Case {
    std::string content;
    RecoveryAction expected;
  };
  const std::vector<Case> cases = {
      {R"({"content":"partial answer"})", visible},
      {R"({"content":"  x  ","other":1})", visible},
      {R"({"content":""})", empty},
      {R"({"content":" \n\t "})", empty},
      {"{\"content\":\"\u00a0\u3000\u2003\"}", empty},  // Unicode white space only
      {R"({"text":"not the member"})", empty},
      {R"({"content":42})", empty},
      {R"({"content":null})", empty},
      {R"({"content":["a"]})", empty},
      {R"("a bare JSON string")", empty},
      {"17", empty},
      {R"(["content"])", empty},
      {"null", empty},
      {"", empty},
      {" \u00a0 ", empty},
      {"plain text that is not JSON", visible},
      {"{\"content\": \"cut off", visible},
  };
  for (const std::string type : {"thinking", "text"}) {
    for (const auto& c : cases) {
      MessageRow row;
      row.type = type;
      row.content = c.content;
      const RecoveryAction expected =
          c.expected == visible && type == "text" ? RecoveryAction::FailCutText : c.expected;
      EXPECT_EQ(classify_recovery_action(row), expected) << type << " content: " << c.content;
    }
  }
  EXPECT_EQ(debug_name(visible), "FinishVisibleOutput");
  EXPECT_EQ(debug_name(empty), "FinishEmptyPlaceholder");
  EXPECT_EQ(debug_name(RecoveryAction::FailCutText), "FailCutText");
}

// Makes the rows of `failing` vanish between the stale query and the
// closing transaction (so closing them fails with NotFound), fails the
// stale query when `query_error` is set, and counts the transactions.
class FailingRecoveryWrites final : public runtime_test_support::ForwardingConversationRepository {
 public:
  using ForwardingConversationRepository::ForwardingConversationRepository;
  Result<std::vector<MessageRow>> list_stale_runtime_messages() override {
    if (query_error) co_return std::unexpected(*query_error);
    auto query = inner()->list_stale_runtime_messages();
    auto rows = co_await std::move(query);
    for (const auto& id : failing) remove_row(id);
    co_return rows;
  }
  Result<void> write_transaction(std::function<bool(db::ConversationTx&)> body) override {
    ++transactions;
    auto write = inner()->write_transaction(std::move(body));
    co_return co_await std::move(write);
  }
  std::set<std::string> failing;
  std::optional<db::DbError> query_error;
  std::function<void(const std::string&)> remove_row;
  int transactions = 0;
};

class StartupRecoveryTest : public runtime_test_support::RuntimeServiceTest {
 protected:
  void SetUp() override {
    RuntimeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<FailingRecoveryWrites>(sqlite_repo());
    repo_->remove_row = [this](const std::string& id) {
      exec("DELETE FROM messages WHERE id = ?", id);
    };
    use_repo(repo_);
  }

  void seed_message(const std::string& id, const std::string& conversation_id,
                    std::optional<std::string> msg_id, const std::string& type,
                    const std::string& position, const std::string& status,
                    const std::string& content, std::int64_t created_at) {
    exec(
        "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, "
        "hidden, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)",
        id, conversation_id, msg_id, type, content, position, status, created_at);
  }
  // Every message row, by id, as stored.
  std::vector<MessageRow> all_messages() {
    auto rows =
        db_->run_sync([](db::Connection& c) -> std::expected<std::vector<MessageRow>, db::DbError> {
          auto all = c.fetch_all<MessageRow>("SELECT * FROM messages ORDER BY id");
          if (!all) return std::unexpected(db::DbError::Query(all.error()));
          return std::move(*all);
        });
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::move(*rows) : std::vector<MessageRow>{};
  }
  // The agent's tips in `conversation_id`, oldest first.
  std::vector<MessageRow> notes_of(const std::string& conversation_id) {
    std::vector<MessageRow> notes;
    for (auto& row : all_messages()) {
      if (row.conversation_id == conversation_id && row.type == "tips" && row.position == "left") {
        notes.push_back(row);
      }
    }
    std::ranges::sort(notes, {}, &MessageRow::created_at);
    return notes;
  }
  // Checks that `conversation_id` holds one note of a reply cut short,
  // made after every other row of it.
  void expect_one_cut_note(const std::string& conversation_id) {
    SCOPED_TRACE(conversation_id);
    const auto notes = notes_of(conversation_id);
    ASSERT_EQ(notes.size(), 1u);
    const MessageRow& note = notes[0];
    EXPECT_EQ(Json::parse(note.content), (Json{{"content", "Agent killed"},
                                               {"error", {{"message", "Agent killed"}}},
                                               {"type", "error"}}));
    EXPECT_EQ(note.position, "left");
    EXPECT_EQ(note.status, "error");
    EXPECT_FALSE(note.hidden);
    EXPECT_FALSE(note.msg_id);
    for (const auto& row : all_messages()) {
      if (row.conversation_id == conversation_id && row.id != note.id) {
        EXPECT_LT(row.created_at, note.created_at) << row.id;
      }
    }
  }
  void recover() {
    const auto svc = service();
    run(svc.recover_stale_runtime_state_on_startup());
  }
  std::vector<base::testing::CapturedEvent> recovery_lines() const {
    std::vector<base::testing::CapturedEvent> out;
    for (auto& e : logs_.events()) {
      if (e.target == kStartupRecoveryTarget) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<FailingRecoveryWrites> repo_;
};

TEST_F(StartupRecoveryTest, ClosesOnlyLeftTextAndThinkingRowsLeftOpen) {
  seed_conversation("c1", "running");
  seed_conversation("c2", "pending");
  // Stale: left text or thinking in work or pending.
  seed_message("s1", "c1", "m1", "text", "left", "work", R"({"content":"partial"})", 30);
  seed_message("s2", "c1", std::nullopt, "thinking", "left", "pending", R"({"content":""})", 10);
  seed_message("s3", "c2", "m3", "text", "left", "work", "plain text", 20);
  // Never stale.
  seed_message("n1", "c1", "x1", "tool_call", "left", "work", R"({"content":""})", 1);
  seed_message("n2", "c1", "x2", "tips", "center", "work", R"({"content":""})", 2);
  seed_message("n3", "c1", "x3", "text", "right", "work", R"({"content":""})", 3);
  seed_message("n4", "c1", "x4", "text", "left", "finish", R"({"content":""})", 4);
  seed_message("n5", "c1", "x5", "thinking", "left", "error", R"({"content":""})", 5);
  // A message whose conversation row is gone.
  exec(
      "PRAGMA foreign_keys = OFF; "
      "INSERT INTO messages (id, conversation_id, type, content, position, status, created_at) "
      "VALUES ('n6', 'gone', 'text', '{\"content\":\"\"}', 'left', 'work', 6); "
      "PRAGMA foreign_keys = ON;");
  const auto before = all_messages();
  const auto conversations_before =
      one<std::string>("SELECT group_concat(id || status || updated_at) FROM conversations");

  recover();

  for (const auto& row : all_messages()) {
    SCOPED_TRACE(row.id);
    auto was = std::find_if(before.begin(), before.end(),
                            [&](const MessageRow& r) { return r.id == row.id; });
    if (was == before.end()) continue;  // a note, below
    if (row.id.starts_with("n")) {
      EXPECT_EQ(row, *was) << "left unchanged";
      continue;
    }
    // The reply's text as cut off; the thought without output hidden.
    EXPECT_EQ(row.status, row.type == "text" ? "error" : "finish");
    EXPECT_EQ(row.hidden, row.id == "s2");
    EXPECT_EQ(row.content, was->content);
  }
  expect_one_cut_note("c1");
  expect_one_cut_note("c2");
  EXPECT_EQ(all_messages().size(), before.size() + 2);
  EXPECT_EQ(repo_->transactions, 1) << "every row closed in one transaction";
  EXPECT_EQ(one<std::string>("SELECT group_concat(id || status || updated_at) FROM conversations"),
            conversations_before);
  EXPECT_TRUE(bus_->events().empty());

  // Oldest first.
  auto lines = recovery_lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<Json> closed = {
      {{"conversation_id", "c1"},
       {"message_type", "thinking"},
       {"recovery_action", "FinishEmptyPlaceholder"}},
      {{"conversation_id", "c2"},
       {"message_type", "text"},
       {"msg_id", "m3"},
       {"recovery_action", "FailCutText"}},
      {{"conversation_id", "c1"},
       {"message_type", "text"},
       {"msg_id", "m1"},
       {"recovery_action", "FailCutText"}},
  };
  for (std::size_t i = 0; i < closed.size(); ++i) {
    EXPECT_EQ(lines[i].message, "startup recovery closed stale runtime message");
    EXPECT_EQ(lines[i].level, "info");
    EXPECT_EQ(lines[i].fields, closed[i]);
  }
  EXPECT_EQ(lines[3].message, "startup recovery completed for stale runtime messages");
  EXPECT_EQ(lines[3].level, "info");
  EXPECT_EQ(lines[3].fields, (Json{{"recovered", 3}}));
}

// A tool call still running, or waiting for a permission answer, when the
// last run ended shows as failed from now on; what the agent reported, and
// calls it finished, stay as they were.
TEST_F(StartupRecoveryTest, OpenToolCallsOfAnEndedRunAreClosedAsFailed) {
  seed_conversation("c1", "running");
  const auto call = [](const char* id, const char* status) {
    return Json{{"session_id", "s"},
                {"update",
                 {{"session_update", "tool_call"},
                  {"tool_call_id", id},
                  {"title", "Write a.txt"},
                  {"raw_input", {{"path", "a.txt"}}},
                  {"status", status}}}}
        .dump();
  };
  seed_message("t1", "c1", "t1", "acp_tool_call", "left", "work", call("t1", "pending"), 1);
  seed_message("t2", "c1", "t2", "acp_tool_call", "left", "pending", call("t2", "in_progress"), 2);
  seed_message("t3", "c1", "t3", "acp_tool_call", "left", "finish", call("t3", "completed"), 3);
  seed_message("t4", "c1", "t4", "acp_tool_call", "left", "error", call("t4", "failed"), 4);
  seed_message("t5", "c1", "t5", "acp_tool_call", "left", "work", "not a record", 5);
  const auto before = all_messages();

  recover();

  expect_one_cut_note("c1");
  auto after = all_messages();
  std::erase_if(after, [](const MessageRow& row) { return row.type == "tips"; });  // the note
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i].id);
    const MessageRow& row = after[i];
    if (row.id == "t3" || row.id == "t4") {
      EXPECT_EQ(row, before[i]) << "left unchanged";
      continue;
    }
    EXPECT_EQ(row.status, "error");
    EXPECT_FALSE(row.hidden);
    if (row.id == "t5") {
      EXPECT_EQ(row.content, "not a record");
      continue;
    }
    Json expected = Json::parse(before[i].content);
    expected["update"]["status"] = "failed";
    EXPECT_EQ(Json::parse(row.content), expected);
  }
  auto closed = logs_.with_message("startup recovery closed stale runtime message");
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_EQ(closed[0].fields["recovery_action"], "FailOpenToolCall");
  EXPECT_EQ(closed[0].fields["message_type"], "acp_tool_call");
}

TEST_F(StartupRecoveryTest, RowsThatFailToCloseAreLoggedAndTheRestGoOn) {
  seed_conversation("c1");
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "r" + std::to_string(i);
    seed_message(id, "c1", "m" + std::to_string(i), "text", "left", "work", R"({"content":"x"})",
                 i);
  }
  repo_->failing = {"r2", "r4"};

  recover();

  auto rows = all_messages();
  std::erase_if(rows, [](const MessageRow& row) { return row.type == "tips"; });
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row.status, "error") << row.id;
  expect_one_cut_note("c1");
  EXPECT_EQ(logs_.with_message("startup recovery closed stale runtime message").size(), 3u);
  auto failed = logs_.with_message("startup recovery failed to close stale runtime message");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, "warning");
  EXPECT_EQ(failed[0].fields, (Json{{"conversation_id", "c1"},
                                    {"error", "Record not found: Message 'r2' not found"},
                                    {"msg_id", "m2"}}));
  EXPECT_EQ(failed[1].fields["msg_id"], "m4");
  auto completed = logs_.with_message("startup recovery completed for stale runtime messages");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].fields, (Json{{"recovered", 3}}));
}

TEST_F(StartupRecoveryTest, NothingStaleWritesAndLogsNothing) {
  seed_conversation("c1");
  seed_message("f1", "c1", "m1", "text", "left", "finish", R"({"content":"done"})", 1);

  recover();

  EXPECT_EQ(repo_->transactions, 0);
  EXPECT_TRUE(recovery_lines().empty());
}

TEST_F(StartupRecoveryTest, QueryFailureTouchesNothing) {
  seed_conversation("c1");
  seed_message("s1", "c1", "m1", "text", "left", "work", R"({"content":""})", 1);
  repo_->query_error = db::DbError::Query(db::SqlError::io("disk gone"));

  recover();

  EXPECT_EQ(repo_->transactions, 0);
  auto lines = recovery_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "startup recovery skipped because stale runtime message query failed");
  EXPECT_EQ(lines[0].level, "warning");
  EXPECT_EQ(lines[0].fields, (Json{{"error", "Database query failed: disk gone"}}));
}

TEST_F(StartupRecoveryTest, RowsTheWriteGateRefusesAreSkippedUncounted) {
  seed_conversation("c1");
  seed_conversation("c2");
  seed_message("s1", "c1", "m1", "text", "left", "work", R"({"content":"a"})", 1);
  seed_message("s2", "c2", "m2", "text", "left", "work", R"({"content":"b"})", 2);
  runtime_->mark_deleting("c1");

  recover();

  EXPECT_EQ(one<std::string>("SELECT status FROM messages WHERE id = 's1'"), "work");
  EXPECT_EQ(one<std::string>("SELECT status FROM messages WHERE id = 's2'"), "error");
  EXPECT_TRUE(notes_of("c1").empty());
  expect_one_cut_note("c2");
  auto skipped = logs_.with_message("runtime persistence write skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["write_kind"], "StartupRecovery");
  auto completed = logs_.with_message("startup recovery completed for stale runtime messages");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].fields, (Json{{"recovered", 1}}));
}

// The note comes after the reply's last row, even one stamped later than
// the clock reads now, and after rows of the reply that were finished.
TEST_F(StartupRecoveryTest, TheNoteComesAfterEveryRowOfTheCutReply) {
  seed_conversation("c1");
  seed_conversation("c2");
  const std::int64_t ahead = common::now_ms() + 3'600'000;
  seed_message("a1", "c1", "m1", "text", "left", "work", R"({"content":"x"})", ahead);
  seed_message("a2", "c1", "m2", "text", "left", "work", R"({"content":"y"})", ahead - 5);
  seed_message("b1", "c2", "m3", "text", "left", "work", R"({"content":"x"})", 10);
  seed_message("b2", "c2", "m4", "acp_tool_call", "left", "finish", "{}", 20);

  recover();

  expect_one_cut_note("c1");
  EXPECT_EQ(notes_of("c1")[0].created_at, ahead + 1);
  expect_one_cut_note("c2");
}

// A note that cannot be stored leaves its reply's rows open for the next
// start; other conversations are closed with theirs.
TEST_F(StartupRecoveryTest, RowsWhoseNoteFailsStayOpen) {
  seed_conversation("c1");
  seed_conversation("c2");
  seed_message("s1", "c1", "m1", "text", "left", "work", R"({"content":"a"})", 1);
  seed_message("s2", "c1", "m2", "acp_tool_call", "left", "work", "{}", 2);
  seed_message("s3", "c2", "m3", "text", "left", "work", R"({"content":"b"})", 3);
  exec(
      "CREATE TRIGGER no_notes BEFORE INSERT ON messages "
      "WHEN NEW.conversation_id = 'c1' BEGIN SELECT RAISE(ABORT, 'no room for notes'); END");

  recover();

  EXPECT_EQ(one<std::string>("SELECT status FROM messages WHERE id = 's1'"), "work");
  EXPECT_EQ(one<std::string>("SELECT status FROM messages WHERE id = 's2'"), "work");
  EXPECT_TRUE(notes_of("c1").empty());
  EXPECT_EQ(one<std::string>("SELECT status FROM messages WHERE id = 's3'"), "error");
  expect_one_cut_note("c2");
  auto failed = logs_.with_message("startup recovery failed to close stale runtime message");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].fields["error"].get<std::string>().find("no room for notes"),
            std::string::npos)
      << failed[0].fields;
  auto completed = logs_.with_message("startup recovery completed for stale runtime messages");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].fields, (Json{{"recovered", 1}}));
}

}  // namespace startup_recovery_test
}  // namespace
}  // namespace quroui::conversation
