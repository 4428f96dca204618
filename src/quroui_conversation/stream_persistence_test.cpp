// The message rows of a streaming turn over a real SQLite database: text
// segments from first flush to final rewrite, thinking blocks, tool calls
// and groups, tips, the completion of the conversation, the write gate,
// failures (SQLite triggers refuse chosen writes) and ids already taken by
// other rows.
#include "quroui_conversation/stream_persistence.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/record.h"
#include "quroui_conversation/runtime_completion.h"
#include "quroui_conversation/runtime_test_support.h"

namespace quroui::conversation {
namespace {
namespace stream_persistence_test {

using ai_agent::events::AcpToolCallEventData;
using ai_agent::events::AcpToolCallSessionUpdateKind;
using ai_agent::events::AcpToolCallStatus;
using ai_agent::events::TipsEventData;
using ai_agent::events::TipType;
using ai_agent::events::ToolCallEventData;
using ai_agent::events::ToolCallStatus;
using ai_agent::events::ToolGroupEntry;
using base::Json;
using db::models::MessageRow;

constexpr std::string_view kRefused = "refused by test";

bool is_short_hex_id(const std::string& id) {
  return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A fresh generate_id(): UUID text.
bool is_long_id(const std::string& id) { return id.size() == 36 && id[8] == '-'; }

Json parsed(const std::string& text) {
  auto value = base::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? value->value : Json();
}

// Counts the message updates the adapter makes, inside transactions or
// not, and the transactions; can fail a whole write transaction.
class CountingRepository final : public runtime_test_support::ForwardingConversationRepository {
 public:
  using ForwardingConversationRepository::ForwardingConversationRepository;
  Result<void> update_message(std::string id, db::MessageRowUpdate update) override {
    ++unscoped_updates;
    return inner()->update_message(std::move(id), std::move(update));
  }
  Result<void> update_conversation_message(std::string conversation_id, std::string id,
                                           db::MessageRowUpdate update) override {
    ++scoped_updates;
    return inner()->update_conversation_message(std::move(conversation_id), std::move(id),
                                                std::move(update));
  }
  Result<void> write_transaction(std::function<bool(db::ConversationTx&)> body) override {
    ++transactions;
    if (transaction_error) co_return std::unexpected(*transaction_error);
    std::function<bool(db::ConversationTx&)> counted =
        [this, body = std::move(body)](db::ConversationTx& tx) {
          CountingTx counting(tx, *this);
          return body(counting);
        };
    auto run = inner()->write_transaction(std::move(counted));
    co_return co_await std::move(run);
  }
  std::atomic<int> unscoped_updates = 0;
  std::atomic<int> scoped_updates = 0;
  int transactions = 0;
  std::optional<db::DbError> transaction_error;

 private:
  class CountingTx final : public runtime_test_support::ForwardingConversationTx {
   public:
    CountingTx(db::ConversationTx& inner, CountingRepository& repo)
        : ForwardingConversationTx(inner), repo_(repo) {}
    Result<void> update_message(const std::string& id,
                                const db::MessageRowUpdate& update) override {
      ++repo_.unscoped_updates;
      return ForwardingConversationTx::update_message(id, update);
    }
    Result<void> update_conversation_message(const std::string& conversation_id,
                                             const std::string& id,
                                             const db::MessageRowUpdate& update) override {
      ++repo_.scoped_updates;
      return ForwardingConversationTx::update_conversation_message(conversation_id, id, update);
    }

   private:
    CountingRepository& repo_;
  };
};

class StreamPersistenceTest : public runtime_test_support::RuntimeServiceTest {
 protected:
  void SetUp() override {
    RuntimeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation("c1");
    seed_conversation("c2");
  }

  StreamPersistenceAdapter adapter(std::shared_ptr<db::IConversationRepository> repo = nullptr) {
    return StreamPersistenceAdapter("c1", "reply001", repo ? std::move(repo) : sqlite_repo());
  }
  StreamPersistenceAdapter gated_adapter() {
    StreamPersistenceAdapter a = adapter();
    a.runtime.emplace(runtime_);
    return a;
  }

  std::optional<MessageRow> row(const std::string& id) {
    auto got = db_->run_sync(
        [&](db::Connection& c) -> std::expected<std::optional<MessageRow>, db::DbError> {
          auto r = c.fetch_optional<MessageRow>("SELECT * FROM messages WHERE id = ?", id);
          if (!r) return std::unexpected(db::DbError::Query(r.error()));
          return std::move(*r);
        });
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::move(*got) : std::nullopt;
  }
  // The rows of a conversation, oldest first.
  std::vector<MessageRow> rows(const std::string& conversation_id = "c1") {
    auto got = db_->run_sync(
        [&](db::Connection& c) -> std::expected<std::vector<MessageRow>, db::DbError> {
          auto r = c.fetch_all<MessageRow>(
              "SELECT * FROM messages WHERE conversation_id = ? ORDER BY created_at, id",
              conversation_id);
          if (!r) return std::unexpected(db::DbError::Query(r.error()));
          return std::move(*r);
        });
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::move(*got) : std::vector<MessageRow>{};
  }
  void insert_row(const std::string& id, const std::string& conversation_id,
                  const std::string& type, const std::string& msg_id, const std::string& content,
                  const std::string& status = "finish") {
    exec(
        "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, "
        "hidden, created_at) VALUES (?, ?, ?, ?, ?, 'left', ?, 0, 5)",
        id, conversation_id, msg_id, type, content, status);
  }
  // Makes SQLite refuse every `event` (INSERT or UPDATE) of a message row
  // matching `when` (in terms of NEW or OLD).
  void refuse(std::string_view name, std::string_view event, std::string_view when) {
    exec(
        fmt::format("CREATE TRIGGER {} BEFORE {} ON messages WHEN {} BEGIN SELECT RAISE(ABORT, "
                    "'{}'); END",
                    name, event, when, kRefused));
  }
  std::vector<base::testing::CapturedEvent> lines(std::string_view message) const {
    return logs_.with_message(message);
  }
};

TextSegmentState segment(std::string msg_id, std::string content, std::int64_t created_at = 111) {
  TextSegmentState s;
  s.msg_id = std::move(msg_id);
  s.text.append(content);
  s.created_at = created_at;
  return s;
}

MessageRow text_row(std::string id, std::string msg_id, std::string content, std::string status,
                    bool hidden = false, std::int64_t created_at = 111) {
  return MessageRow{.id = std::move(id),
                    .conversation_id = "c1",
                    .msg_id = std::move(msg_id),
                    .type = "text",
                    .content = std::move(content),
                    .position = "left",
                    .status = std::move(status),
                    .hidden = hidden,
                    .created_at = created_at};
}

// --- text segments -------------------------------------------------------------

TEST(StreamRowClock, TimesOfOneRelayStrictlyIncrease) {
  // (time asked for, time given)
  const std::pair<std::int64_t, std::int64_t> steps[] = {{5, 5},   {5, 6},   {5, 7},  {4, 8},
                                                         {10, 10}, {10, 11}, {20, 20}};
  StreamRowClock clock;
  for (auto [wanted, given] : steps) EXPECT_EQ(clock.next(wanted), given) << wanted;
  // Copies of an adapter share one clock.
  StreamPersistenceAdapter adapter("c1", "m1", nullptr);
  const StreamPersistenceAdapter copy = adapter;
  const std::int64_t first = adapter.row_time(100);
  EXPECT_EQ(copy.row_time(100), first + 1);
}

TEST_F(StreamPersistenceTest, FlushInsertsTheSegmentThenUpdatesItsTextOnly) {
  auto writer = adapter();
  TextSegmentState s = segment("seg1", "Hel");
  run(writer.flush_text_segment(s));
  EXPECT_TRUE(s.persisted);
  EXPECT_EQ(s.row_id, "seg1");
  EXPECT_EQ(row("seg1"), text_row("seg1", "seg1", R"({"content":"Hel"})", "work"));

  // Someone hid the row in between: a flush writes text and status only.
  exec("UPDATE messages SET hidden = 1, status = 'pending' WHERE id = 'seg1'");
  s.text.append("lo \"you\"");
  run(writer.flush_text_segment(s));
  EXPECT_EQ(row("seg1"),
            text_row("seg1", "seg1", R"({"content":"Hello \"you\""})", "work", /*hidden=*/true));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(StreamPersistenceTest, FinalizeWritesTheClosedSegmentWhetherOrNotItWasFlushed) {
  struct Case {
    std::string name;
    bool flushed;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"never flushed", false, "finish"},
      {"flushed and hidden since", true, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    auto writer = adapter();
    TextSegmentState s = segment("seg1", "partial");
    if (c.flushed) {
      run(writer.flush_text_segment(s));
      exec("UPDATE messages SET hidden = 1");
    }
    s.text.append(" answer");
    auto kept = run(writer.finalize_text_segment(s, c.status));
    EXPECT_EQ(kept, (PersistedTextSegment{"seg1", "seg1", c.status}));
    EXPECT_EQ(rows(), std::vector<MessageRow>{
                          text_row("seg1", "seg1", R"({"content":"partial answer"})", c.status)});
  }
}

TEST_F(StreamPersistenceTest, EmptyTextAndThinkingWriteNothing) {
  auto writer = adapter();
  TextSegmentState empty = segment("seg1", "");
  run(writer.flush_text_segment(empty));
  EXPECT_FALSE(empty.persisted);
  EXPECT_EQ(run(writer.finalize_text_segment(empty, "finish")), std::nullopt);
  run(writer.persist_final_text({}, "", "finish", false, false));

  // An empty block is dropped before the gate is asked: no refusal line.
  auto gated = gated_adapter();
  runtime_->mark_deleting("c1");
  run(gated.persist_thinking_segment(ThinkingSegmentState{"think1", "", 5}, 10));
  EXPECT_TRUE(lines("runtime persistence write skipped").empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(StreamPersistenceTest, AFailedFirstInsertIsTriedAgainByTheNextFlush) {
  refuse("no_seg1", "INSERT", "NEW.msg_id = 'seg1'");
  auto writer = adapter();
  TextSegmentState s = segment("seg1", "one");
  run(writer.flush_text_segment(s));
  EXPECT_FALSE(s.persisted);
  EXPECT_TRUE(s.row_id.empty());
  auto failed = lines("Failed to create streaming text segment");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_EQ(failed[0].target, kStreamPersistenceTarget);
  EXPECT_NE(failed[0].fields["error"].get<std::string>().find(kRefused), std::string::npos);

  exec("DROP TRIGGER no_seg1");
  s.text.append(" two");
  run(writer.flush_text_segment(s));
  EXPECT_TRUE(s.persisted);
  EXPECT_EQ(rows(),
            std::vector<MessageRow>{text_row("seg1", "seg1", R"({"content":"one two"})", "work")});
}

TEST_F(StreamPersistenceTest, FailedFinalWritesOfASegmentAnswerNothing) {
  struct Case {
    std::string name;
    bool flushed;
    std::string event;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"insert of a never flushed segment", false, "INSERT",
       "Failed to create finalized text segment"},
      {"update of a flushed segment", true, "UPDATE", "Failed to finalize text segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    auto writer = adapter();
    TextSegmentState s = segment("seg1", "text");
    if (c.flushed) run(writer.flush_text_segment(s));
    refuse("no_final", c.event, "1");
    EXPECT_EQ(run(writer.finalize_text_segment(s, "finish")), std::nullopt);
    EXPECT_EQ(lines(c.message).size(), 1u);
    exec("DROP TRIGGER no_final");
  }
}

TEST_F(StreamPersistenceTest, ThinkingBlockIsStoredFinishedWithItsDuration) {
  auto writer = adapter();
  run(writer.persist_thinking_segment(ThinkingSegmentState{"think1", "pondering", 42}, 1500));
  MessageRow expected =
      text_row("think1", "think1", R"({"content":"pondering","duration_ms":1500,"status":"done"})",
               "finish", false, 42);
  expected.type = "thinking";
  EXPECT_EQ(rows(), std::vector<MessageRow>{expected});

  refuse("no_thinking", "INSERT", "1");
  run(writer.persist_thinking_segment(ThinkingSegmentState{"think2", "more", 43}, 1));
  EXPECT_EQ(lines("Failed to persist thinking message").size(), 1u);
}

// --- ids already taken -----------------------------------------------------------

TEST_F(StreamPersistenceTest, ARelayMintedIdThatIsTakenGoesInUnderAFreshId) {
  struct Case {
    std::string name;
    std::string taken_by;  // the conversation holding the id
    std::string type;      // the row written
    std::function<void(StreamPersistenceAdapter&)> write;
  };
  const std::vector<Case> cases = {
      {"text segment, another conversation", "c2", "text",
       [this](StreamPersistenceAdapter& w) {
         TextSegmentState s = segment("dup1", "text");
         run(w.flush_text_segment(s));
         EXPECT_TRUE(s.persisted);
         EXPECT_EQ(s.row_id, rows().at(0).id);
       }},
      {"text segment, an older row of this conversation", "c1", "text",
       [this](StreamPersistenceAdapter& w) {
         auto kept = run(w.finalize_text_segment(segment("dup1", "text"), "finish"));
         ASSERT_TRUE(kept);
         EXPECT_EQ(kept->msg_id, "dup1");
         EXPECT_TRUE(is_long_id(kept->row_id)) << kept->row_id;
       }},
      {"thinking block", "c2", "thinking",
       [this](StreamPersistenceAdapter& w) {
         run(w.persist_thinking_segment(ThinkingSegmentState{"dup1", "hmm", 1}, 1));
       }},
      {"fallback final text", "c2", "text",
       [this](StreamPersistenceAdapter& w) {
         w.reply_msg_id = "dup1";
         run(w.persist_final_text({}, "final", "finish", false, false));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    insert_row("dup1", c.taken_by, "text", "elsewhere", R"({"content":"theirs"})");
    const auto before = row("dup1");
    auto writer = adapter();
    c.write(writer);

    EXPECT_EQ(row("dup1"), before) << "the holder of the id is untouched";
    std::vector<MessageRow> mine;
    for (auto& r : rows("c1")) {
      if (r.id != "dup1") mine.push_back(r);
    }
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_TRUE(is_long_id(mine[0].id)) << mine[0].id;
    EXPECT_EQ(mine[0].msg_id, "dup1");
    EXPECT_EQ(mine[0].type, c.type);
  }
}

TEST_F(StreamPersistenceTest, LaterWritesOfARelocatedSegmentReachItsRowOnly) {
  insert_row("seg1", "c2", "text", "seg1", R"({"content":"theirs"})");
  const auto theirs = row("seg1");
  auto counting = std::make_shared<CountingRepository>(sqlite_repo());
  auto writer = adapter(counting);

  TextSegmentState s = segment("seg1", "a");
  run(writer.flush_text_segment(s));
  ASSERT_TRUE(s.persisted);
  const std::string row_id = s.row_id;
  ASSERT_NE(row_id, "seg1");
  s.text.append("b");
  run(writer.flush_text_segment(s));
  EXPECT_EQ(row(row_id), text_row(row_id, "seg1", R"({"content":"ab"})", "work"));

  auto kept = run(writer.finalize_text_segment(s, "finish"));
  ASSERT_EQ(kept, (PersistedTextSegment{"seg1", row_id, "finish"}));
  auto overrides = run(writer.persist_final_text({*kept}, "AB", "finish", true, false));
  EXPECT_EQ(overrides, (std::vector<FinalTextOverride>{{"seg1", "AB", false}}));
  EXPECT_EQ(row(row_id), text_row(row_id, "seg1", R"({"content":"AB"})", "finish"));

  EXPECT_EQ(row("seg1"), theirs);
  EXPECT_EQ(counting->unscoped_updates, 0);
  EXPECT_EQ(counting->scoped_updates, 3);  // the second flush, the finalize and the rewrite
  // Each write in a transaction of its own.
  EXPECT_EQ(counting->transactions, 4);
  EXPECT_TRUE(logs_.all_text().find("Failed") == std::string::npos) << logs_.all_text();
}

// --- tool calls ------------------------------------------------------------------

ToolCallEventData tool_call(std::string call_id, ToolCallStatus status) {
  ToolCallEventData e;
  e.call_id = std::move(call_id);
  e.name = "shell";
  e.args = Json{{"cmd", "ls"}};
  e.status = status;
  return e;
}

TEST_F(StreamPersistenceTest, ToolCallIdTakenInAnotherConversationGetsItsOwnRow) {
  insert_row("call_1", "c2", "tool_call", "call_1", R"({"call_id":"call_1","name":"theirs"})");
  const auto theirs = row("call_1");
  auto writer = adapter();

  ToolCallEventData started = tool_call("call_1", ToolCallStatus::Running);
  started.description = "list files";
  run(writer.persist_tool_call(started));
  auto mine = rows("c1");
  ASSERT_EQ(mine.size(), 1u);
  const std::string row_id = mine[0].id;
  EXPECT_TRUE(is_long_id(row_id)) << row_id;
  EXPECT_EQ(mine[0].msg_id, "call_1");
  EXPECT_EQ(mine[0].type, "tool_call");
  EXPECT_EQ(mine[0].status, "work");
  // The first report is stored as the record writes it, in field order.
  EXPECT_EQ(mine[0].content,
            R"({"call_id":"call_1","name":"shell","args":{"cmd":"ls"},"status":"running",)"
            R"("description":"list files"})");
  auto persisted = lines("Persisted tool_call message");
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].fields,
            (Json{{"call_id", "call_1"}, {"status", "work"}, {"tool", "shell"}}));

  ToolCallEventData done = tool_call("call_1", ToolCallStatus::Completed);
  done.output = "a.txt";
  run(writer.persist_tool_call(done));
  mine = rows("c1");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, row_id);
  EXPECT_EQ(mine[0].status, "finish");
  EXPECT_EQ(mine[0].content,
            R"({"args":{"cmd":"ls"},"call_id":"call_1","description":"list files",)"
            R"("name":"shell","output":"a.txt","status":"completed"})");
  EXPECT_EQ(lines("Updated tool_call message").size(), 1u);
  EXPECT_EQ(row("call_1"), theirs);
}

TEST_F(StreamPersistenceTest, ToolCallOfThisConversationIsUpdatedAndNullsKeepStoredMembers) {
  // Left by an earlier turn of this conversation under the same call id.
  insert_row("call_1", "c1", "tool_call", "call_1",
             R"({"args":{"cmd":"pwd"},"call_id":"call_1","name":"shell","output":"old",)"
             R"("status":"running"})",
             "work");
  auto writer = adapter();
  ToolCallEventData failed = tool_call("call_1", ToolCallStatus::Error);
  failed.args = nullptr;
  run(writer.persist_tool_call(failed));
  EXPECT_EQ(rows().size(), 1u);
  auto stored = row("call_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "error");
  EXPECT_EQ(stored->content,
            R"({"args":{"cmd":"pwd"},"call_id":"call_1","name":"shell","output":"old",)"
            R"("status":"error"})");
}

TEST_F(StreamPersistenceTest, AnAgentIdHeldByThisConversationIsNotDuplicated) {
  // The id is this conversation's, but not as a tool_call row, so the
  // lookup misses and the insert clashes with our own row.
  insert_row("call_7", "c1", "text", "other", R"({"content":"x"})");
  auto writer = adapter();
  run(writer.persist_tool_call(tool_call("call_7", ToolCallStatus::Running)));
  EXPECT_EQ(rows().size(), 1u);
  auto failed = lines("Failed to persist tool_call message");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_EQ(failed[0].fields["call_id"], "call_7");
  EXPECT_NE(failed[0].fields["error"].get<std::string>().find("UNIQUE"), std::string::npos)
      << failed[0].fields.dump();
}

TEST_F(StreamPersistenceTest, ABlankCallIdIsSkippedWithAWarning) {
  auto writer = adapter();
  for (std::string id : {"", " \t", "\u3000"}) {
    run(writer.persist_tool_call(tool_call(id, ToolCallStatus::Completed)));
  }
  EXPECT_TRUE(rows().empty());
  auto skipped = lines("Skipping tool_call persistence because call_id is empty");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].level, "warning");
  EXPECT_EQ(skipped[0].fields, (Json{{"status", "Completed"}, {"tool", "shell"}}));
}

TEST_F(StreamPersistenceTest, FailedToolCallWritesAreLoggedWithTheCall) {
  struct Case {
    std::string name;
    bool stored_before;
    std::string event;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"insert", false, "INSERT", "Failed to persist tool_call message"},
      {"update", true, "UPDATE", "Failed to update tool_call message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    logs_.clear();
    auto writer = adapter();
    if (c.stored_before)
      run(writer.persist_tool_call(tool_call("call_2", ToolCallStatus::Running)));
    refuse("no_tool", c.event, "1");
    run(writer.persist_tool_call(tool_call("call_2", ToolCallStatus::Completed)));
    auto failed = lines(c.message);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, "error");
    EXPECT_EQ(failed[0].fields["call_id"], "call_2");
    EXPECT_EQ(failed[0].fields["tool"], "shell");
    EXPECT_EQ(failed[0].fields["status"], "finish");
    EXPECT_NE(failed[0].fields["error"].get<std::string>().find(kRefused), std::string::npos);
    exec("DROP TRIGGER no_tool");
  }
}

// --- ACP tool calls ----------------------------------------------------------------

AcpToolCallEventData acp_event(AcpToolCallSessionUpdateKind kind,
                               std::optional<AcpToolCallStatus> status) {
  AcpToolCallEventData e;
  e.session_id = "sess-1";
  e.update.session_update = kind;
  e.update.tool_call_id = "tc_1";
  e.update.status = status;
  return e;
}

TEST_F(StreamPersistenceTest, AcpToolCallUpdatesMergeIntoTheStoredUpdate) {
  auto writer = adapter();
  AcpToolCallEventData first =
      acp_event(AcpToolCallSessionUpdateKind::ToolCall, AcpToolCallStatus::Pending);
  first.update.title = "Read file";
  first.update.raw_input = Json{{"filePath", "/a"}};
  first.meta = Json{{"someKey", 1}};
  run(writer.persist_acp_tool_call(first));
  auto stored = row("tc_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, "acp_tool_call");
  EXPECT_EQ(stored->msg_id, "tc_1");
  EXPECT_EQ(stored->status, "work");
  // Keys snake_case at every depth, except inside "_meta".
  EXPECT_EQ(
      stored->content,
      R"({"_meta":{"someKey":1},"session_id":"sess-1","update":{"raw_input":{"file_path":"/a"},)"
      R"("session_update":"tool_call","status":"pending","title":"Read file","tool_call_id":"tc_1"}})");

  AcpToolCallEventData done =
      acp_event(AcpToolCallSessionUpdateKind::ToolCallUpdate, AcpToolCallStatus::Completed);
  done.update.raw_output = Json{{"exitCode", 0}};
  run(writer.persist_acp_tool_call(done));
  stored = row("tc_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "finish");
  EXPECT_EQ(parsed(stored->content),
            parsed(R"({"_meta":{"someKey":1},"session_id":"sess-1","update":{)"
                   R"("raw_input":{"file_path":"/a"},"raw_output":{"exit_code":0},)"
                   R"("session_update":"tool_call_update","status":"completed",)"
                   R"("title":"Read file","tool_call_id":"tc_1"}})"));

  // No status in the report: the stored one stays.
  AcpToolCallEventData more = acp_event(AcpToolCallSessionUpdateKind::ToolCallUpdate, std::nullopt);
  more.update.title = "Read file again";
  run(writer.persist_acp_tool_call(more));
  stored = row("tc_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "finish");
  EXPECT_EQ(parsed(stored->content)["update"]["title"], "Read file again");
  EXPECT_EQ(parsed(stored->content)["update"]["status"], "completed");
  EXPECT_EQ(rows().size(), 1u);
}

// claude-code-acp announces each call twice: as its tool_use block opens,
// without input, and again once the input is complete.
TEST_F(StreamPersistenceTest, AnAcpCallAnnouncedAgainKeepsTheFullerReport) {
  auto writer = adapter();
  AcpToolCallEventData opened =
      acp_event(AcpToolCallSessionUpdateKind::ToolCall, AcpToolCallStatus::Pending);
  opened.update.title = "Write";
  opened.update.raw_input = Json::object();
  opened.update.locations.emplace();
  run(writer.persist_acp_tool_call(opened));

  AcpToolCallEventData complete = opened;
  complete.update.title = "Write /w/notes.txt";
  complete.update.raw_input = Json{{"filePath", "/w/notes.txt"}, {"content", "hi"}};
  complete.update.locations =
      std::vector<ai_agent::events::AcpToolCallLocationItem>{{.path = "/w/notes.txt"}};
  run(writer.persist_acp_tool_call(complete));
  auto stored = row("tc_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "work");
  EXPECT_EQ(parsed(stored->content),
            parsed(R"({"session_id":"sess-1","update":{"locations":[{"path":"/w/notes.txt"}],)"
                   R"("raw_input":{"content":"hi","file_path":"/w/notes.txt"},)"
                   R"("session_update":"tool_call","status":"pending",)"
                   R"("title":"Write /w/notes.txt","tool_call_id":"tc_1"}})"));

  run(writer.persist_acp_tool_call(
      acp_event(AcpToolCallSessionUpdateKind::ToolCallUpdate, AcpToolCallStatus::Completed)));
  stored = row("tc_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "finish");
  EXPECT_EQ(parsed(stored->content)["update"]["raw_input"]["file_path"], "/w/notes.txt");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(lines("Failed to persist acp_tool_call message").empty());
}

TEST_F(StreamPersistenceTest, AnAcpUpdateWithoutItsCallInsertsAPlaceholder) {
  struct Case {
    std::string name;
    std::optional<AcpToolCallStatus> status;
    std::string row_status;
  };
  const std::vector<Case> cases = {
      {"no status", std::nullopt, "work"},
      {"in progress", AcpToolCallStatus::InProgress, "work"},
      {"failed", AcpToolCallStatus::Failed, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    logs_.clear();
    auto writer = adapter();
    run(writer.persist_acp_tool_call(
        acp_event(AcpToolCallSessionUpdateKind::ToolCallUpdate, c.status)));
    auto stored = row("tc_1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, c.row_status);
    EXPECT_EQ(parsed(stored->content)["update"]["session_update"], "tool_call_update");
    auto warned =
        lines("ACP tool call update arrived before initial tool call; inserting placeholder");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, "warning");
    EXPECT_EQ(warned[0].fields, (Json{{"conversation_id", "c1"}, {"tool_call_id", "tc_1"}}));
  }
}

TEST_F(StreamPersistenceTest, AnAcpCallIdTakenElsewhereGetsItsOwnRowThatUpdatesFind) {
  insert_row("tc_1", "c2", "acp_tool_call", "tc_1", R"({"update":{"title":"theirs"}})");
  const auto theirs = row("tc_1");
  auto writer = adapter();
  run(writer.persist_acp_tool_call(
      acp_event(AcpToolCallSessionUpdateKind::ToolCall, AcpToolCallStatus::InProgress)));
  run(writer.persist_acp_tool_call(
      acp_event(AcpToolCallSessionUpdateKind::ToolCallUpdate, AcpToolCallStatus::Completed)));
  // The agent announcing the call again finds the relocated row and
  // reports into it: no second one.
  run(writer.persist_acp_tool_call(
      acp_event(AcpToolCallSessionUpdateKind::ToolCall, AcpToolCallStatus::Pending)));
  auto mine = rows("c1");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_TRUE(is_long_id(mine[0].id));
  EXPECT_EQ(mine[0].status, "work");
  EXPECT_EQ(parsed(mine[0].content)["update"]["status"], "pending");
  EXPECT_EQ(row("tc_1"), theirs);
  EXPECT_TRUE(lines("Failed to persist acp_tool_call message").empty());
}

// --- tool groups -------------------------------------------------------------------

TEST_F(StreamPersistenceTest, ToolGroupStatusFollowsItsEntries) {
  const ToolGroupEntry running{"a", "read", ToolCallStatus::Running, "reading"};
  const ToolGroupEntry completed{"b", "edit", ToolCallStatus::Completed, std::nullopt};
  const ToolGroupEntry failed{"c", "exec", ToolCallStatus::Error, std::nullopt};
  struct Case {
    std::string name;
    std::vector<ToolGroupEntry> entries;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"running and completed", {running, completed}, "work"},
      {"all completed", {completed}, "finish"},
      {"only failed", {failed}, "finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    auto writer = adapter();
    run(writer.persist_tool_group(c.entries));
    auto stored = row(c.entries.front().call_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, "tool_group");
    EXPECT_EQ(stored->msg_id, c.entries.front().call_id);
    EXPECT_EQ(stored->status, c.status);
    EXPECT_EQ(stored->content, base::write_json(c.entries));
  }
  EXPECT_EQ(base::write_json(std::vector<ToolGroupEntry>{completed}),
            R"([{"call_id":"b","name":"edit","status":"completed","description":null}])");
}

TEST_F(StreamPersistenceTest, ToolGroupRowIsReplacedByTheLatestArray) {
  auto writer = adapter();
  std::vector<ToolGroupEntry> group = {{"a", "read", ToolCallStatus::Running, std::nullopt},
                                       {"b", "edit", ToolCallStatus::Running, std::nullopt}};
  run(writer.persist_tool_group(group));
  group = {{"a", "read", ToolCallStatus::Completed, std::nullopt}};
  run(writer.persist_tool_group(group));
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[0].status, "finish");
  EXPECT_EQ(all[0].content, base::write_json(group));
}

TEST_F(StreamPersistenceTest, EmptyToolGroupsEachGetANewRow) {
  auto writer = adapter();
  run(writer.persist_tool_group({}));
  run(writer.persist_tool_group({}));
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].id, all[1].id);
  for (const auto& r : all) {
    EXPECT_TRUE(is_short_hex_id(r.id)) << r.id;
    EXPECT_EQ(r.msg_id, r.id);
    EXPECT_EQ(r.content, "[]");
    EXPECT_EQ(r.status, "finish");
  }
}

// --- tips ---------------------------------------------------------------------------

TEST_F(StreamPersistenceTest, TipsAreStoredAsNewRowsWithTheirFlavour) {
  struct Case {
    std::string name;
    TipsEventData tip;
    std::string content;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"error with code and params",
       {"Quota exceeded", TipType::Error, "QUOTA", Json{{"limit", 5}}},
       R"({"code":"QUOTA","content":"Quota exceeded","params":{"limit":5},"type":"error"})",
       "error"},
      {"warning without code or params",
       {"Slow", TipType::Warning, std::nullopt, std::nullopt},
       R"({"code":null,"content":"Slow","params":null,"type":"warning"})",
       "finish"},
      {"success",
       {"Saved", TipType::Success, std::nullopt, std::nullopt},
       R"({"code":null,"content":"Saved","params":null,"type":"success"})",
       "finish"},
      {"info",
       {"FYI", TipType::Info, std::nullopt, std::nullopt},
       R"({"code":null,"content":"FYI","params":null,"type":"info"})",
       "finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    auto writer = adapter();
    run(writer.persist_tip(c.tip));
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(is_short_hex_id(all[0].id)) << all[0].id;
    EXPECT_EQ(all[0].msg_id, std::nullopt);
    EXPECT_EQ(all[0].type, "tips");
    EXPECT_EQ(all[0].position, "left");
    EXPECT_EQ(all[0].content, c.content);
    EXPECT_EQ(all[0].status, c.status);
    EXPECT_GT(all[0].created_at, 1'600'000'000'000);
  }
}

TEST_F(StreamPersistenceTest, ErrorTipCarriesTheWholeErrorRecord) {
  api_types::AgentStreamErrorData error;
  error.message = "Workspace gone";
  error.code = api_types::AgentErrorCode::WorkspacePathRuntimeUnavailable;
  error.workspace_path = "/w/1";
  error.retryable = false;
  auto writer = adapter();
  run(writer.persist_error_tip(error));
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].type, "tips");
  EXPECT_EQ(all[0].status, "error");
  EXPECT_EQ(
      all[0].content,
      R"({"content":"Workspace gone","error":{"code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE",)"
      R"("message":"Workspace gone","retryable":false,"workspacePath":"/w/1"},"type":"error"})");
}

TEST_F(StreamPersistenceTest, TipWritesIntoAVanishedConversationAreQuiet) {
  StreamPersistenceAdapter writer("gone", "reply001", sqlite_repo());
  run(writer.persist_tip({"x", TipType::Info, std::nullopt, std::nullopt}));
  run(writer.persist_error_tip({.message = "y"}));
  for (std::string message : {"Failed to store tip message", "Failed to store error message"}) {
    auto logged = lines(message + "; conversation was likely deleted during stream finalization");
    ASSERT_EQ(logged.size(), 1u) << message;
    EXPECT_EQ(logged[0].level, "debug");
  }
}

// --- the final text -------------------------------------------------------------------

TEST_F(StreamPersistenceTest, FinalTextIsWrittenOverTheSegments) {
  // s2 went in under a fresh id, as after an id clash.
  const std::vector<PersistedTextSegment> segments = {{"s1", "s1"}, {"s2", "row-s2"}, {"s3", "s3"}};
  struct Case {
    std::string name;
    bool rewrite;
    bool hide;
    std::string status;
    // What the rows hold afterwards.
    std::string first_content;
    bool first_hidden;
    bool later_hidden;
    std::vector<FinalTextOverride> overrides;
  };
  const std::vector<Case> cases = {
      {"rewrite",
       true,
       false,
       "finish",
       R"({"content":"FINAL"})",
       false,
       true,
       {{"s1", "FINAL", false}, {"s2", "", true}, {"s3", "", true}}},
      {"rewrite and hide",
       true,
       true,
       "finish",
       R"({"content":"FINAL"})",
       true,
       true,
       {{"s1", "FINAL", true}, {"s2", "", true}, {"s3", "", true}}},
      {"no rewrite", false, true, "error", R"({"content":"a"})", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    // Hidden and "work" before, so that every written column shows.
    exec(R"(INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status,
              hidden, created_at) VALUES
              ('s1', 'c1', 's1', 'text', '{"content":"a"}', 'left', 'work', 1, 1),
              ('row-s2', 'c1', 's2', 'text', '{"content":"b"}', 'left', 'work', 1, 2),
              ('s3', 'c1', 's3', 'text', '{"content":"c"}', 'left', 'work', 1, 3))");
    auto counting = std::make_shared<CountingRepository>(sqlite_repo());
    auto writer = adapter(counting);
    auto overrides = run(writer.persist_final_text(segments, "FINAL", c.status, c.rewrite, c.hide));
    EXPECT_EQ(overrides, c.overrides);
    EXPECT_EQ(rows(),
              (std::vector<MessageRow>{
                  text_row("s1", "s1", c.first_content, c.status, c.first_hidden, 1),
                  text_row("row-s2", "s2", R"({"content":"b"})", c.status, c.later_hidden, 2),
                  text_row("s3", "s3", R"({"content":"c"})", c.status, c.later_hidden, 3)}));
    EXPECT_EQ(counting->transactions, 1);
  }
}

// A segment's own final write already gave its row the status and showed
// it: without a rewrite, only a segment closed with another status (an
// earlier one of a turn that ended in an error) is written again.
TEST_F(StreamPersistenceTest, FinalTextLeavesSegmentsTheirOwnFinalWriteSettled) {
  struct Case {
    std::string name;
    bool rewrite;
    std::string status;
    int transactions;
    // Hidden afterwards: the rows start hidden, so a written one shows.
    std::vector<bool> hidden;
  };
  const std::vector<Case> cases = {
      {"every segment settled", false, "finish", 0, {true, true}},
      {"the earlier segment closed as finished, the turn an error", false, "error", 1,
       {false, true}},
      {"a rewrite writes them all", true, "error", 1, {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    exec(R"(INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status,
              hidden, created_at) VALUES
              ('s1', 'c1', 's1', 'text', '{"content":"a"}', 'left', 'finish', 1, 1),
              ('s2', 'c1', 's2', 'text', '{"content":"b"}', 'left', ?, 1, 2))",
         c.status);
    auto counting = std::make_shared<CountingRepository>(sqlite_repo());
    auto writer = adapter(counting);
    // The later segment was closed by the turn's end, with its status.
    const std::vector<PersistedTextSegment> segments = {{"s1", "s1", "finish"},
                                                        {"s2", "s2", c.status}};
    (void)run(writer.persist_final_text(segments, "a", c.status, c.rewrite, false));
    EXPECT_EQ(counting->transactions, c.transactions);
    EXPECT_EQ(row("s1")->hidden, c.hidden[0]);
    EXPECT_EQ(row("s1")->status, c.transactions > 0 ? c.status : "finish");
    EXPECT_EQ(row("s2")->hidden, c.hidden[1]);
  }
}

TEST_F(StreamPersistenceTest, FinalTextWithoutSegments) {
  struct Case {
    std::string name;
    std::string final_text;
    bool hide;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"a reply", "Done.", false, true},
      {"an empty reply", "", false, false},
      {"a hidden reply", "Done.", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    auto writer = adapter();
    auto overrides = run(writer.persist_final_text({}, c.final_text, "finish", true, c.hide));
    EXPECT_TRUE(overrides.empty());
    auto all = rows();
    if (!c.stored) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    ASSERT_EQ(all.size(), 1u);
    MessageRow expected = text_row("reply001", "reply001", R"({"content":"Done."})", "finish",
                                   false, all[0].created_at);
    EXPECT_EQ(all[0], expected);
    EXPECT_GT(all[0].created_at, 1'600'000'000'000);
  }
}

TEST_F(StreamPersistenceTest, OneFailedSegmentWriteDoesNotStopTheOthers) {
  exec(R"(INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status,
            hidden, created_at) VALUES
            ('s1', 'c1', 's1', 'text', '{"content":"a"}', 'left', 'finish', 0, 1),
            ('s2', 'c1', 's2', 'text', '{"content":"b"}', 'left', 'finish', 0, 2),
            ('s3', 'c1', 's3', 'text', '{"content":"c"}', 'left', 'finish', 0, 3))");
  refuse("keep_s2", "UPDATE", "OLD.id = 's2'");
  auto writer = adapter();
  auto overrides = run(writer.persist_final_text({{"s1", "s1"}, {"s2", "s2"}, {"s3", "s3"}}, "X",
                                                 "finish", true, false));
  EXPECT_EQ(overrides, (std::vector<FinalTextOverride>{
                           {"s1", "X", false}, {"s2", "", true}, {"s3", "", true}}));
  EXPECT_EQ(row("s1")->content, R"({"content":"X"})");
  EXPECT_FALSE(row("s2")->hidden);
  EXPECT_TRUE(row("s3")->hidden);
  auto failed = lines("Failed to hide superseded text segment");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_NE(failed[0].fields["error"].get<std::string>().find(kRefused), std::string::npos);

  // A segment whose row is gone is the NotFound of a deleted conversation.
  logs_.clear();
  run(writer.persist_final_text({{"s9", "s9"}}, "", "finish", false, false));
  EXPECT_EQ(lines("Failed to finalize text segment status; conversation was likely deleted "
                  "during stream finalization")
                .size(),
            1u);
}

TEST_F(StreamPersistenceTest, AFailedTransactionIsLoggedOnceAndOverridesStillGo) {
  insert_row("s1", "c1", "text", "s1", R"({"content":"a"})");
  auto counting = std::make_shared<CountingRepository>(sqlite_repo());
  counting->transaction_error = db::DbError::Query(db::SqlError::pool_timed_out());
  auto writer = adapter(counting);
  auto overrides =
      run(writer.persist_final_text({{"s1", "s1"}, {"s2", "s2"}}, "X", "finish", true, false));
  EXPECT_EQ(overrides.size(), 2u);
  EXPECT_EQ(row("s1")->content, R"({"content":"a"})");
  auto failed = lines("Failed to rewrite finalized text segment");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_TRUE(lines("Failed to hide superseded text segment").empty());
}

// Writes made ahead of time and committed together: one transaction for
// all, later writes seeing what earlier ones did; a transaction that does
// not commit leaves every row state as it was and logs each lost write.
TEST_F(StreamPersistenceTest, WritesCommittedTogetherShareOneTransactionOrAreAllLost) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "transaction fails" : "transaction commits");
    exec("DELETE FROM messages");
    logs_.clear();
    auto counting = std::make_shared<CountingRepository>(sqlite_repo());
    if (fails) counting->transaction_error = db::DbError::Query(db::SqlError::pool_timed_out());
    auto writer = adapter(counting);
    auto seg_row = std::make_shared<StreamRowRef>();
    TextSegmentState s = segment("seg1", "a");
    std::vector<StreamWrite> writes;
    writes.push_back(*writer.text_flush_write(s, seg_row));
    s.text.append("b");
    writes.push_back(*writer.text_flush_write(s, seg_row));
    writes.push_back(*writer.text_finalize_write(s, "finish", seg_row));
    writes.push_back(*writer.tool_call_write(tool_call("call_1", ToolCallStatus::Completed)));

    EXPECT_EQ(run(writer.commit(std::move(writes))), !fails);
    EXPECT_EQ(counting->transactions, 1);
    if (fails) {
      EXPECT_EQ(*seg_row, StreamRowRef{});
      EXPECT_TRUE(rows().empty());
      EXPECT_EQ(lines("Failed to update streaming text segment").size(), 2u);
      EXPECT_EQ(lines("Failed to finalize text segment").size(), 1u);
      EXPECT_EQ(lines("Failed to persist tool_call message").size(), 1u);
      continue;
    }
    EXPECT_EQ(*seg_row, (StreamRowRef{.persisted = true, .row_id = "seg1", .finalized = true}));
    EXPECT_EQ(counting->scoped_updates, 2);  // the second flush and the finalize
    EXPECT_EQ(row("seg1"), text_row("seg1", "seg1", R"({"content":"ab"})", "finish", false, 111));
    EXPECT_EQ(row("call_1")->status, "finish");
    EXPECT_TRUE(logs_.all_text().find("Failed") == std::string::npos) << logs_.all_text();
  }
}

// --- the write gate ----------------------------------------------------------------------

TEST_F(StreamPersistenceTest, AConversationBeingDeletedGetsNoStreamWrites) {
  auto writer = gated_adapter();
  runtime_->mark_deleting("c1");
  TextSegmentState s = segment("seg1", "text");
  run(writer.flush_text_segment(s));
  EXPECT_FALSE(s.persisted);
  EXPECT_EQ(run(writer.finalize_text_segment(s, "finish")), std::nullopt);
  run(writer.persist_thinking_segment(ThinkingSegmentState{"t1", "hmm", 1}, 1));
  run(writer.persist_tool_call(tool_call("call_1", ToolCallStatus::Running)));
  run(writer.persist_acp_tool_call(
      acp_event(AcpToolCallSessionUpdateKind::ToolCall, AcpToolCallStatus::Pending)));
  run(writer.persist_tool_group({{"a", "read", ToolCallStatus::Running, std::nullopt}}));
  run(writer.persist_tip({"x", TipType::Info, std::nullopt, std::nullopt}));
  run(writer.persist_error_tip({.message = "y"}));
  EXPECT_TRUE(run(writer.persist_final_text({}, "final", "finish", false, false)).empty());
  insert_row("s1", "c1", "text", "s1", R"({"content":"a"})", "work");
  EXPECT_TRUE(
      run(writer.persist_final_text({{"s1", "s1"}}, "final", "finish", true, false)).empty());

  EXPECT_EQ(rows(), std::vector<MessageRow>{*row("s1")});
  EXPECT_EQ(row("s1")->content, R"({"content":"a"})");
  EXPECT_EQ(lines("runtime persistence write skipped").size(), 10u);

  // A conversation being cancelled still gets its stream written.
  runtime_->clear_deleting("c1");
  runtime_->mark_cancelling("c1");
  run(writer.flush_text_segment(s));
  EXPECT_TRUE(s.persisted);
}

// --- logging and merging -----------------------------------------------------------------

TEST(StreamPersistenceLogTest, APersistErrorOfAVanishedConversationIsOnlyDebug) {
  base::testing::LogCapture logs;
  struct Case {
    std::string name;
    db::DbError error;
    std::string level;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not found", db::DbError::NotFound("Message 'm' not found"), "debug",
       "Writing; conversation was likely deleted during stream finalization"},
      {"foreign key",
       db::DbError::Query(db::SqlError::database(787, "FOREIGN KEY constraint failed")), "debug",
       "Writing; conversation was likely deleted during stream finalization"},
      {"anything else", db::DbError::Query(db::SqlError::database(10, "disk I/O error")), "error",
       "Writing"},
      {"a conflict", db::DbError::Conflict("x"), "error", "Writing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    log_persist_error(c.error, "Writing");
    auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, kStreamPersistenceTarget);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].fields, (Json{{"error", c.error.message()}}));
  }
}

TEST(StreamPersistenceMergeTest, MergesNonNullMembersOfObjectsOnly) {
  struct Case {
    std::string name;
    std::string base;
    std::string patch;
    std::string merged;
  };
  const std::vector<Case> cases = {
      {"objects", R"({"b":1, "a":{"x":1}, "keep":true})", R"({"a":{"y":2},"c":3,"keep":null})",
       R"({"a":{"y":2},"b":1,"c":3,"keep":true})"},
      {"patch not an object", R"({"b":1,"a":2})", "[1]", R"({"a":2,"b":1})"},
      {"patch not JSON", R"({"b":1})", "{", R"({"b":1})"},
      {"base not an object", "[1, 2]", R"({"a":1})", "[1,2]"},
      {"base not JSON", "nope", R"({"a":1})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_json_content(c.base, c.patch), c.merged);
  }
}

// --- completion --------------------------------------------------------------------------

TEST_F(StreamPersistenceTest, CompletionWithAGateIsThePublishersAlone) {
  auto writer = gated_adapter();
  run(writer.complete_conversation("turn_1", std::nullopt, bus_));
  EXPECT_EQ(one<std::string>("SELECT status FROM conversations WHERE id = 'c1'"), "finished");
  auto events = bus_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, kTurnCompletedEvent);
  EXPECT_EQ(events[0].data, turn_completed_payload("c1", "turn_1", std::nullopt));
  auto done = lines("Turn completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, kRuntimeCompletionTarget);

  // The publisher stops at a missing row; so does the gated adapter.
  StreamPersistenceAdapter gone("gone", "r", sqlite_repo());
  gone.runtime.emplace(runtime_);
  run(gone.complete_conversation("turn_2", std::nullopt, bus_));
  EXPECT_EQ(bus_->events().size(), 1u);
}

TEST_F(StreamPersistenceTest, CompletionWithoutAGateAnnouncesEvenAMissingRow) {
  struct Case {
    std::string name;
    std::string conversation_id;
    bool update_fails;
  };
  const std::vector<Case> cases = {
      {"existing row", "c1", false},
      {"missing row", "gone", true},
  };
  api_types::ConversationRuntimeSummary summary;
  summary.turn_id = "turn_1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    const auto before = bus_->events().size();
    StreamPersistenceAdapter writer(c.conversation_id, "r", sqlite_repo());
    run(writer.complete_conversation("turn_1", summary, bus_));

    auto events = bus_->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, kTurnCompletedEvent);
    EXPECT_EQ(events.back().data["conversation_id"], c.conversation_id);
    EXPECT_EQ(events.back().data["session_id"], c.conversation_id);
    EXPECT_EQ(events.back().data["turn_id"], "turn_1");
    EXPECT_EQ(events.back().data["status"], "finished");
    EXPECT_EQ(events.back().data["canSendMessage"], true);
    EXPECT_EQ(events.back().data["runtime"], base::to_value(summary));

    auto failed = lines(
        "Failed to update conversation status; conversation was likely deleted during stream "
        "finalization");
    EXPECT_EQ(failed.size(), c.update_fails ? 1u : 0u);
    auto done = lines("Turn completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, "debug");
    EXPECT_EQ(done[0].target, kStreamPersistenceTarget);
    EXPECT_EQ(done[0].fields, (Json{{"conversation_id", c.conversation_id},
                                    {"status", "finished"},
                                    {"turn_id", "turn_1"}}));
  }
  EXPECT_EQ(one<std::string>("SELECT status FROM conversations WHERE id = 'c1'"), "finished");
  EXPECT_GT(one<std::int64_t>("SELECT updated_at FROM conversations WHERE id = 'c1'"), 1);
}

}  // namespace stream_persistence_test
}  // namespace
}  // namespace quroui::conversation
