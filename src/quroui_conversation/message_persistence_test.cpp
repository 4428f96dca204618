// The send-failure tip over a real SQLite database: the stored row and its
// exact content text, the "message.stream" event built from it, the write
// gate, a failing insert, and the retry of a colliding message id.
#include "quroui_conversation/message_persistence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "quroui_common/message_clock.h"
#include "quroui_conversation/runtime_test_support.h"

namespace quroui::conversation {
namespace {
namespace message_persistence_test {

using api_types::AgentErrorCode;
using api_types::AgentStreamErrorData;
using base::Json;
using db::models::MessageRow;

constexpr std::string_view kConversation = "c1";

bool is_short_hex_id(const std::string& id) {
  return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class SendFailureTipTest : public runtime_test_support::RuntimeServiceTest {
 protected:
  void SetUp() override {
    RuntimeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation(std::string(kConversation));
  }

  std::vector<MessageRow> stored_rows() {
    auto page = run(sqlite_repo()->get_messages(std::string(kConversation), 1, 100, false));
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->items : std::vector<MessageRow>{};
  }
  std::vector<Json> stream_events() const {
    std::vector<Json> out;
    for (const auto& e : bus_->events()) {
      if (e.name == kMessageStreamEvent) out.push_back(e.data);
    }
    return out;
  }
};

AgentStreamErrorData startup_failure() {
  AgentStreamErrorData error;
  error.message = "The agent could not start";
  error.code = AgentErrorCode::UserAgentStartupFailed;
  error.ownership = api_types::AgentErrorOwnership::UserAgent;
  error.detail = "exit code 1";
  error.retryable = true;
  error.feedback_recommended = false;
  error.resolution =
      api_types::AgentErrorResolution{api_types::AgentErrorResolutionKind::CheckAgentInstallation,
                                      api_types::AgentErrorResolutionTarget::AgentSettings};
  return error;
}

TEST_F(SendFailureTipTest, StoresTheContentTextExactlyForEachShapeOfError) {
  AgentStreamErrorData bare;
  bare.message = "Something failed";

  AgentStreamErrorData with_path;
  with_path.message = "The workspace is unavailable";
  with_path.code = AgentErrorCode::WorkspacePathRuntimeUnavailable;
  with_path.workspace_path = "/gone/ws";

  AgentStreamErrorData with_path_and_detail = with_path;
  with_path_and_detail.detail = "ENOENT";

  struct Case {
    std::string name;
    AgentStreamErrorData error;
    std::optional<std::string> code;
    std::string stored;
  };
  // Everything after "code" of a tip for startup_failure(): its record as
  // its serializer writes it.
  const std::string startup_failure_tail =
      R"("content":"The agent could not start","details":"exit code 1",)"
      R"("error":{"code":"USER_AGENT_STARTUP_FAILED","detail":"exit code 1",)"
      R"("feedback_recommended":false,"message":"The agent could not start",)"
      R"("ownership":"user_agent",)"
      R"("resolution":{"kind":"check_agent_installation","target":"agent_settings"},)"
      R"("retryable":true},"source":"send_failed","type":"error"})";
  const std::vector<Case> cases = {
      {"known error, its own code", startup_failure(), std::nullopt,
       R"({"code":"USER_AGENT_STARTUP_FAILED",)" + startup_failure_tail},
      {"given code wins over the record's", startup_failure(), "INTERNAL_ERROR",
       R"({"code":"INTERNAL_ERROR",)" + startup_failure_tail},
      {"no code anywhere, no detail", bare, std::nullopt,
       R"({"code":null,"content":"Something failed","details":null,)"
       R"("error":{"message":"Something failed"},"source":"send_failed","type":"error"})"},
      {"workspace path without detail", with_path, std::nullopt,
       R"({"code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","content":"The workspace is unavailable",)"
       R"("details":{"detail":null,"workspace_path":"/gone/ws"},)"
       R"("error":{"code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE",)"
       R"("message":"The workspace is unavailable","workspacePath":"/gone/ws"},)"
       R"("source":"send_failed","type":"error"})"},
      {"workspace path with detail", with_path_and_detail, "WORKSPACE_PATH_UNAVAILABLE",
       R"({"code":"WORKSPACE_PATH_UNAVAILABLE","content":"The workspace is unavailable",)"
       R"("details":{"detail":"ENOENT","workspace_path":"/gone/ws"},)"
       R"("error":{"code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","detail":"ENOENT",)"
       R"("message":"The workspace is unavailable","workspacePath":"/gone/ws"},)"
       R"("source":"send_failed","type":"error"})"},
  };
  const auto svc = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = common::message_now_ms();
    auto stored = run(svc.persist_send_failure_tip(std::string(kConversation), c.error, c.code));
    const std::int64_t after = common::message_now_ms();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->content, c.stored);
    EXPECT_TRUE(is_short_hex_id(stored->id)) << stored->id;
    // Stamped by the message clock, between the two readings.
    EXPECT_GT(stored->created_at, before);
    EXPECT_LT(stored->created_at, after);
    auto row = run(sqlite_repo()->get_message(std::string(kConversation), stored->id));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, *stored);
    EXPECT_EQ((*row)->type, "tips");
    EXPECT_EQ((*row)->position, "center");
    EXPECT_EQ((*row)->status, "error");
    EXPECT_FALSE((*row)->hidden);
    EXPECT_EQ((*row)->msg_id, std::nullopt);
  }
  EXPECT_TRUE(stream_events().empty()) << "the storing half publishes nothing";
}

TEST_F(SendFailureTipTest, PublishesTheStoredRowAsAMessageStreamEvent) {
  const auto svc = service();
  run(svc.persist_and_broadcast_send_failure_tip(std::string(kConversation), "turn_0badf00d",
                                                 ai_agent::AgentSendError{startup_failure()},
                                                 std::nullopt));

  auto rows = stored_rows();
  ASSERT_EQ(rows.size(), 1u);
  auto events = stream_events();
  ASSERT_EQ(events.size(), 1u);
  const Json expected = {
      {"conversation_id", "c1"}, {"data", Json::parse(rows[0].content)},
      {"hidden", false},         {"msg_id", rows[0].id},
      {"position", "center"},    {"replace", true},
      {"status", "error"},       {"turn_id", "turn_0badf00d"},
      {"type", "tips"},
  };
  EXPECT_EQ(events[0], expected);
  EXPECT_EQ(events[0]["data"]["source"], "send_failed");
}

TEST_F(SendFailureTipTest, WriteGateRefusalStoresAndPublishesNothing) {
  struct Case {
    std::string name;
    std::function<void(ConversationRuntimeStateService&)> mark;
    std::string lifecycle;
  };
  const std::vector<Case> cases = {
      {"cancelling", [](auto& s) { s.mark_cancelling(kConversation); }, "Cancelling"},
      {"deleting", [](auto& s) { s.mark_deleting(kConversation); }, "Deleting"},
      {"shutting down", [](auto& s) { s.mark_shutting_down(); }, "ShuttingDown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_ = std::make_shared<ConversationRuntimeStateService>();
    c.mark(*runtime_);
    logs_.clear();
    const auto svc = service();
    run(svc.persist_and_broadcast_send_failure_tip(std::string(kConversation), "turn_00000001",
                                                   ai_agent::AgentSendError{startup_failure()},
                                                   std::nullopt));
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(stream_events().empty());
    auto skipped = logs_.with_message("runtime persistence write skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].fields["write_kind"], "SendFailureTip");
    EXPECT_EQ(skipped[0].fields["lifecycle_state"], c.lifecycle);
    EXPECT_TRUE(logs_.with_message("Failed to persist send failure error tip").empty());
  }
}

TEST_F(SendFailureTipTest, FailedInsertLogsOneWarningAndPublishesNothing) {
  // No such conversation: the foreign key refuses the row.
  const auto svc = service();
  run(svc.persist_and_broadcast_send_failure_tip(
      "missing", "turn_00000002", ai_agent::AgentSendError{startup_failure()}, std::nullopt));

  EXPECT_TRUE(stream_events().empty());
  EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM messages"), 0);
  auto warned = logs_.with_message("Failed to persist send failure error tip");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, "warning");
  EXPECT_EQ(warned[0].target, kMessagePersistenceTarget);
  EXPECT_EQ(warned[0].fields["conversation_id"], "missing");
  EXPECT_NE(warned[0].fields["error"].get<std::string>().find("FOREIGN KEY"), std::string::npos)
      << warned[0].fields.dump();
}

// Gives the first inserted message the id of a row that already exists, so
// that SQLite itself reports the collision.
class FirstInsertCollides final : public runtime_test_support::ForwardingConversationRepository {
 public:
  using ForwardingConversationRepository::ForwardingConversationRepository;
  Result<void> insert_message(MessageRow row) override {
    ids_tried.push_back(row.id);
    if (ids_tried.size() == 1) row.id = "taken000";
    return inner()->insert_message(std::move(row));
  }
  std::vector<std::string> ids_tried;
};

TEST_F(SendFailureTipTest, ACollidingMessageIdIsRetriedWithANewOne) {
  exec(
      "INSERT INTO messages (id, conversation_id, type, content, created_at) "
      "VALUES ('taken000', 'c1', 'text', '{}', 1)");
  auto repo = std::make_shared<FirstInsertCollides>(sqlite_repo());
  use_repo(repo);
  const auto svc = service();
  run(svc.persist_and_broadcast_send_failure_tip(std::string(kConversation), "turn_00000003",
                                                 ai_agent::AgentSendError{startup_failure()},
                                                 std::nullopt));

  ASSERT_EQ(repo->ids_tried.size(), 2u);
  EXPECT_NE(repo->ids_tried[1], "taken000");
  EXPECT_TRUE(is_short_hex_id(repo->ids_tried[1])) << repo->ids_tried[1];
  EXPECT_EQ(one<std::int64_t>("SELECT COUNT(*) FROM messages WHERE type = 'tips'"), 1);
  EXPECT_EQ(one<std::string>("SELECT id FROM messages WHERE type = 'tips'"), repo->ids_tried[1]);
  auto events = stream_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["msg_id"], repo->ids_tried[1]);
  EXPECT_TRUE(logs_.with_message("Failed to persist send failure error tip").empty());
}

// Fails every insert with the given error and counts the attempts.
class FailingInserts final : public runtime_test_support::ForwardingConversationRepository {
 public:
  FailingInserts(std::shared_ptr<db::IConversationRepository> inner, db::DbError error)
      : ForwardingConversationRepository(std::move(inner)), error_(std::move(error)) {}
  Result<void> insert_message(MessageRow row) override {
    ids_tried.push_back(row.id);
    co_return std::unexpected(error_);
  }
  std::vector<std::string> ids_tried;

 private:
  db::DbError error_;
};

std::atomic<int> minted{0};
std::string counting_mint() { return "new" + std::to_string(minted.fetch_add(1)); }

TEST_F(SendFailureTipTest, InsertRetriesOnlyCollisionsAndOnlyABoundedNumberOfTimes) {
  struct Case {
    std::string name;
    db::DbError error;
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {"primary key collision",
       db::DbError::Query(db::SqlError::database(1555, "UNIQUE constraint failed: messages.id")),
       static_cast<std::size_t>(kMessageInsertAttempts)},
      {"conflict", db::DbError::Conflict("message"),
       static_cast<std::size_t>(kMessageInsertAttempts)},
      {"foreign key", db::DbError::Query(db::SqlError::database(787, "FOREIGN KEY failed")), 1},
      {"pool timeout", db::DbError::Query(db::SqlError::pool_timed_out()), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = std::make_shared<FailingInserts>(sqlite_repo(), c.error);
    MessageRow row;
    row.id = "first000";
    row.conversation_id = "c1";
    auto stored = run(insert_message_with_fresh_id(repo, row, &counting_mint));
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message(), c.error.message());
    ASSERT_EQ(repo->ids_tried.size(), c.attempts);
    EXPECT_EQ(repo->ids_tried[0], "first000");
    for (std::size_t i = 1; i < repo->ids_tried.size(); ++i) {
      EXPECT_NE(repo->ids_tried[i], repo->ids_tried[i - 1]);
    }
  }
}

TEST(StoredMessageStreamPayloadTest, FollowsTheStoredRow) {
  struct Case {
    std::string name;
    MessageRow row;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"row with its own msg_id and JSON content",
       MessageRow{"row1", "c9", "stream7", "text", R"({"content":"hi"})", "left", "work", true, 5},
       {{"conversation_id", "c9"},
        {"data", {{"content", "hi"}}},
        {"hidden", true},
        {"msg_id", "stream7"},
        {"position", "left"},
        {"replace", true},
        {"status", "work"},
        {"turn_id", "turn_x"},
        {"type", "text"}}},
      {"content that is not JSON, no position, no status",
       MessageRow{"row2", "c9", std::nullopt, "tips", "not {json", std::nullopt, std::nullopt,
                  false, 5},
       {{"conversation_id", "c9"},
        {"data", "not {json"},
        {"hidden", false},
        {"msg_id", "row2"},
        {"position", nullptr},
        {"replace", true},
        {"status", nullptr},
        {"turn_id", "turn_x"},
        {"type", "tips"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored_message_stream_payload(c.row, "turn_x"), c.expected);
  }
}

}  // namespace message_persistence_test
}  // namespace
}  // namespace quroui::conversation
