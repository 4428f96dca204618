#include "quroui_team/projection.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "quroui_common/message_clock.h"
#include "quroui_realtime/recording_broadcaster.h"

namespace quroui::team {
namespace {

using db::models::MessageRow;
using realtime::RecordingBroadcaster;

// A conversation store in memory that behaves as the real one is specified
// to: rows looked up by conversation, msg_id and type; an insert stored and
// then announced as "message.stream" on the same bus. Either call can be
// made to fail.
class FakeProjectionStore final : public TeamProjectionMessageStore {
 public:
  explicit FakeProjectionStore(std::shared_ptr<RecordingBroadcaster> bus) : bus_(std::move(bus)) {}

  std::string mint_message_id() override {
    ++mint_calls;
    return "minted" + std::to_string(mint_calls);
  }
  base::Task<TeamResult<std::optional<MessageRow>>> find_projected_message(
      std::string conversation_id, std::string message_id, std::string message_type) override {
    ++find_calls;
    if (fail_find)
      co_return std::unexpected(
          TeamError::Database(db::DbError::Query(db::SqlError::io("disk I/O"))));
    if (answer_found) co_return answer_found;
    for (const auto& row : rows) {
      if (row.conversation_id == conversation_id && row.msg_id == message_id &&
          row.type == message_type) {
        co_return row;
      }
    }
    co_return std::nullopt;
  }
  base::Task<TeamResult<void>> insert_projected_message(MessageRow row) override {
    ++insert_calls;
    if (fail_insert)
      co_return std::unexpected(
          TeamError::Database(db::DbError::Query(db::SqlError::io("database is full"))));
    rows.push_back(row);
    bus_->broadcast(api_types::WsMessage{"message.stream",
                                         base::Json{{"msg_id", *row.msg_id}, {"replace", true}}});
    co_return TeamResult<void>{};
  }

  std::vector<MessageRow> rows;
  // When set, what every lookup answers, whatever is asked.
  std::optional<MessageRow> answer_found;
  int mint_calls = 0;
  int find_calls = 0;
  int insert_calls = 0;
  bool fail_find = false;
  bool fail_insert = false;

 private:
  std::shared_ptr<RecordingBroadcaster> bus_;
};

class ProjectionTest : public ::testing::Test {
 protected:
  template <class T>
  T run(base::Task<T> t) {
    return base::testing::run_task(std::move(t));
  }
  TeamResult<ProjectedTeamMessage> project(TeamProjectionRequest request) {
    return run(projection_.project(std::move(request)));
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : bus_->events()) names.push_back(e.name);
    return names;
  }

  std::shared_ptr<RecordingBroadcaster> bus_ = std::make_shared<RecordingBroadcaster>();
  std::shared_ptr<FakeProjectionStore> store_ = std::make_shared<FakeProjectionStore>(bus_);
  TeamMessageProjection projection_{store_, bus_};
};

// Mailbox message m1 from s2 (Bob on codex, conversation c2) to s1 in team
// t1, as the agent-to-agent delivery builds it.
TeamProjectionRequest bob_to_s1(std::string content = "please review") {
  return TeamProjectionRequest{.team_id = "t1",
                               .slot_id = "s1",
                               .conversation_id = "c1",
                               .content = std::move(content),
                               .files = {},
                               .source = ProjectionFromTeammate{.from_slot_id = "s2",
                                                                .from_name = "Bob",
                                                                .sender_backend = "codex",
                                                                .sender_conversation_id = "c2"},
                               .dedupe_key = teammate_dedupe_key("t1", "m1", "c1"),
                               .user_source_visible = false,
                               .teammate_source_visible = true,
                               .hidden = false,
                               .strip_notes = false};
}

TEST_F(ProjectionTest, TeammateMessageIsShownOnceUnderItsMailboxKey) {
  base::testing::LogCapture logs;
  const std::int64_t before = common::message_now_ms();
  auto first = project(bob_to_s1());
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string key = "team:t1:mailbox:m1:conversation:c1";
  EXPECT_EQ(*first, (ProjectedTeamMessage{ProjectionOutcome::Inserted, key}));
  EXPECT_EQ(store_->mint_calls, 0);

  ASSERT_EQ(store_->rows.size(), 1u);
  const MessageRow& row = store_->rows[0];
  EXPECT_EQ(row.id, key);
  EXPECT_EQ(row.msg_id, key);
  EXPECT_EQ(row.conversation_id, "c1");
  EXPECT_EQ(row.type, "text");
  EXPECT_EQ(row.position, "left");
  EXPECT_EQ(row.status, "finish");
  EXPECT_FALSE(row.hidden);
  // Stamped by the message clock, between the two readings.
  EXPECT_GT(row.created_at, before);
  EXPECT_LT(row.created_at, common::message_now_ms());
  EXPECT_EQ(row.content,
            R"({"content":"please review","sender_backend":"codex","sender_conversation_id":"c2",)"
            R"("sender_name":"Bob","teammate_message":true})");

  // The store's row announcement first, then the teammate event.
  ASSERT_EQ(event_names(), (std::vector<std::string>{"message.stream", "team.teammateMessage"}));
  EXPECT_EQ(bus_->events()[1].data, base::Json::parse(R"({
      "content": "please review", "conversation_id": "c1", "from_name": "Bob",
      "from_slot_id": "s2", "msg_id": "team:t1:mailbox:m1:conversation:c1",
      "sender_backend": "codex", "sender_conversation_id": "c2", "slot_id": "s1",
      "team_id": "t1", "teammate_message": true})"));
  auto projected = logs.with_message("Team message projected");
  ASSERT_EQ(projected.size(), 1u);
  EXPECT_EQ(projected[0].target, "quroui_team::message_projection");
  EXPECT_EQ(projected[0].level, "info");
  EXPECT_EQ(projected[0].fields, base::Json::parse(R"({"team_id": "t1", "slot_id": "s1",
      "conversation_id": "c1", "event_name": "team.teammateMessage", "outcome": "inserted"})"));

  // The same mailbox message again: found under its key, nothing new.
  auto again = project(bob_to_s1());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, (ProjectedTeamMessage{ProjectionOutcome::AlreadyProjected, key}));
  EXPECT_EQ(store_->rows.size(), 1u);
  EXPECT_EQ(store_->insert_calls, 1);
  EXPECT_EQ(bus_->events().size(), 2u);
  auto deduped = logs.with_message("Team message projection deduped");
  ASSERT_EQ(deduped.size(), 1u);
  EXPECT_EQ(deduped[0].fields["event_name"], "team.teammateMessage");
  EXPECT_EQ(deduped[0].fields["outcome"], "already_projected");

  // The same message shown to another conversation is a row of its own.
  auto other = bob_to_s1();
  other.conversation_id = "c3";
  other.dedupe_key = teammate_dedupe_key("t1", "m1", "c3");
  auto third = project(other);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->outcome, ProjectionOutcome::Inserted);
  EXPECT_EQ(store_->rows.size(), 2u);
}

// A repeat answers the found row's msg_id, or its id when the store hands
// back a row without one; the lookup asks for rows of type "text" only.
TEST_F(ProjectionTest, AlreadyProjectedAnswersTheFoundRowsMessageId) {
  const std::string key = "team:t1:mailbox:m1:conversation:c1";
  struct Case {
    const char* name;
    std::optional<std::string> msg_id;
    const char* answered;
  };
  const Case cases[] = {
      {"row with msg_id", key, "team:t1:mailbox:m1:conversation:c1"},
      {"row without msg_id", std::nullopt, "row7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->answer_found =
        MessageRow{.id = "row7", .conversation_id = "c1", .msg_id = c.msg_id, .type = "text"};
    auto found = project(bob_to_s1());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (ProjectedTeamMessage{ProjectionOutcome::AlreadyProjected, c.answered}));
  }
  EXPECT_EQ(store_->insert_calls, 0);
  EXPECT_TRUE(bus_->events().empty());

  store_->answer_found.reset();
  store_->rows.push_back(
      MessageRow{.id = key, .conversation_id = "c1", .msg_id = key, .type = "tips"});
  auto inserted = project(bob_to_s1());
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->outcome, ProjectionOutcome::Inserted);
}

// The user's words come back as the right-hand bubble, system notes taken
// out, under a new id; the UI learns of it only through the store's event.
TEST_F(ProjectionTest, UserMessageIsARightHandBubbleWithoutNotes) {
  base::testing::LogCapture logs;
  auto request = TeamProjectionRequest::user_visible(
      "t1", "s1", "c1", "Fix the build [SYSTEM NOTE: you are the lead]", {"a.txt"});
  EXPECT_EQ(request.files, std::vector<std::string>{"a.txt"});
  auto result = project(request);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, (ProjectedTeamMessage{ProjectionOutcome::Inserted, "minted1"}));
  EXPECT_EQ(store_->find_calls, 0);
  ASSERT_EQ(store_->rows.size(), 1u);
  const MessageRow& row = store_->rows[0];
  EXPECT_EQ(row.id, "minted1");
  EXPECT_EQ(row.msg_id, "minted1");
  EXPECT_EQ(row.position, "right");
  EXPECT_EQ(row.status, "finish");
  EXPECT_EQ(row.content, R"({"content":"Fix the build"})");
  EXPECT_EQ(event_names(), std::vector<std::string>{"message.stream"});
  auto projected = logs.with_message("Team message projected");
  ASSERT_EQ(projected.size(), 1u);
  EXPECT_EQ(projected[0].fields["event_name"], "message.stream");
}

// What the row holds is the sender's, not the request's switches: a
// teammate's text keeps its notes even when stripping is asked; absent
// sender fields are null in the row and in the event; the user's text is
// stripped only when asked; hidden is carried.
TEST_F(ProjectionTest, RowContentFollowsTheSender) {
  const std::string noted = "see below [SYSTEM NOTE: internal]";
  auto anonymous = bob_to_s1(noted);
  anonymous.source = ProjectionFromTeammate{.from_slot_id = "s2",
                                            .from_name = "Bob",
                                            .sender_backend = std::nullopt,
                                            .sender_conversation_id = std::nullopt};
  anonymous.strip_notes = true;
  anonymous.hidden = true;
  auto unstripped = TeamProjectionRequest::user_visible("t1", "s1", "c1", noted);
  unstripped.strip_notes = false;
  auto empty = TeamProjectionRequest::user_visible("t1", "s1", "c1", "");

  struct Case {
    const char* name;
    TeamProjectionRequest request;
    const char* position;
    const char* content;
    bool hidden;
  };
  const Case cases[] = {
      {"teammate without backend", anonymous, "left",
       R"({"content":"see below [SYSTEM NOTE: internal]","sender_backend":null,)"
       R"("sender_conversation_id":null,"sender_name":"Bob","teammate_message":true})",
       true},
      {"user, not stripped", unstripped, "right",
       R"({"content":"see below [SYSTEM NOTE: internal]"})", false},
      {"user, empty text", empty, "right", R"({"content":""})", false},
      {"user, quotes and unicode",
       TeamProjectionRequest::user_visible("t1", "s1", "c1", "\"é\"\n\\"), "right",
       R"({"content":"\"é\"\n\\"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = TeamMessageProjection::build_message_row(c.request, "id9", 1234);
    EXPECT_EQ(row, (MessageRow{.id = "id9",
                               .conversation_id = "c1",
                               .msg_id = "id9",
                               .type = "text",
                               .content = c.content,
                               .position = c.position,
                               .status = "finish",
                               .hidden = c.hidden,
                               .created_at = 1234}));
  }

  auto sent = project(anonymous);
  ASSERT_TRUE(sent);
  const auto events = bus_->events();
  ASSERT_EQ(events.size(), 2u);
  const auto& data = events[1].data;
  EXPECT_TRUE(data.at("sender_backend").is_null());
  EXPECT_TRUE(data.at("sender_conversation_id").is_null());
  EXPECT_EQ(data.at("content"), noted);
}

// A switched-off sender is skipped before any store call.
TEST_F(ProjectionTest, VisibilityPolicySkipsWithoutTouchingTheStore) {
  auto user = TeamProjectionRequest::user_visible("t1", "s1", "c1", "hi");
  user.user_source_visible = false;
  user.teammate_source_visible = true;
  auto teammate = bob_to_s1();
  teammate.teammate_source_visible = false;
  teammate.user_source_visible = true;
  for (const auto& request : {user, teammate}) {
    base::testing::LogCapture logs;
    auto result = project(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (ProjectedTeamMessage{ProjectionOutcome::Skipped, std::nullopt}));
    auto skipped = logs.with_message("Team message projection skipped by visibility policy");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].fields, base::Json::parse(R"({"team_id": "t1", "slot_id": "s1",
        "conversation_id": "c1", "event_name": "", "outcome": "skipped"})"));
  }
  EXPECT_EQ(store_->mint_calls + store_->find_calls + store_->insert_calls, 0);
  EXPECT_TRUE(bus_->events().empty());
}

// Store failures come back as they are; nothing is announced for a row that
// was not stored.
TEST_F(ProjectionTest, StoreFailuresAreReturnedAndSendNothing) {
  struct Case {
    const char* name;
    bool fail_find;
    bool fail_insert;
    int inserts;
    const char* error;
  };
  const Case cases[] = {
      {"lookup fails", true, false, 0, "Database query failed: disk I/O"},
      {"insert fails", false, true, 1, "Database query failed: database is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->fail_find = c.fail_find;
    store_->fail_insert = c.fail_insert;
    store_->insert_calls = 0;
    auto result = project(bob_to_s1());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TeamError::Kind::Database);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(store_->insert_calls, c.inserts);
    EXPECT_TRUE(store_->rows.empty());
    EXPECT_TRUE(bus_->events().empty());
  }
}

TEST(StripSystemNotes, RemovesEveryClosedNote) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"no notes here", "no notes here"},
      // A note ending the message leaves no trailing space.
      {"Fix it [SYSTEM NOTE: lead]", "Fix it"},
      // On a line of its own: the two lines joined by one line feed.
      {"one\n[SYSTEM NOTE: x]\ntwo", "one\ntwo"},
      // At the very start, followed by a line feed: nothing in front.
      {"[SYSTEM NOTE: x]\nafter", "after"},
      // In the middle of a line: both spaces stay.
      {"a [SYSTEM NOTE: x] b", "a  b"},
      // Never closed: unchanged but for the trimming.
      {"  keep [SYSTEM NOTE: open  ", "keep [SYSTEM NOTE: open"},
      // A closed note before an unclosed marker goes; the marker stays.
      {"a [SYSTEM NOTE: x] b [SYSTEM NOTE: y", "a  b [SYSTEM NOTE: y"},
      // Back to back and nothing else.
      {"[SYSTEM NOTE: a][SYSTEM NOTE: b]", ""},
      // Another letter case is not a note.
      {"[system note: x] stays", "[system note: x] stays"},
      // A bracket pair inside ends the note at its first "]".
      {"[SYSTEM NOTE: see [x] here] tail", "here] tail"},
      // Only one line feed goes, and only when the kept text ends a line.
      {"one\n[SYSTEM NOTE: x]\n\ntwo", "one\n\ntwo"},
      {"one [SYSTEM NOTE: x]\ntwo", "one \ntwo"},
      // Unicode white space is trimmed too (no-break and ideographic space).
      {"\u00a0hi [SYSTEM NOTE: x]\u3000", "hi"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_system_notes(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace quroui::team
