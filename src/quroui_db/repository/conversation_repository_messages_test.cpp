#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "quroui_db/migrations.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_db/repository/repo_test_fixture.h"
#include "quroui_db/write_turn.h"

namespace quroui::db {
namespace {

using models::ConversationArtifactRow;
using models::MessageRow;
using testing::expect_error;
using testing::run_task;

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

MessageRow message(std::string id, std::string conversation, std::int64_t created,
                   std::string type = "text", std::string content = "{}") {
  return MessageRow{.id = std::move(id),
                    .conversation_id = std::move(conversation),
                    .msg_id = std::nullopt,
                    .type = std::move(type),
                    .content = std::move(content),
                    .position = "left",
                    .status = "finish",
                    .hidden = false,
                    .created_at = created};
}

ConversationArtifactRow artifact(std::string id, std::string conversation, std::string kind,
                                 std::optional<std::string> job, std::int64_t created) {
  return ConversationArtifactRow{.id = std::move(id),
                                 .conversation_id = std::move(conversation),
                                 .cron_job_id = std::move(job),
                                 .kind = std::move(kind),
                                 .status = "active",
                                 .payload = "{}",
                                 .created_at = created,
                                 .updated_at = created};
}

template <class Row>
std::vector<std::string> ids_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if constexpr (requires { r.message_id; }) {
      out.push_back(r.message_id);
    } else {
      out.push_back(r.id);
    }
  }
  return out;
}

// A conversation's listed rows as (created_at, id).
using Keys = std::vector<std::pair<std::int64_t, std::string>>;

class ConversationMessagesTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    exec(R"(
      INSERT INTO users (id, username, password_hash, created_at, updated_at)
        VALUES ('user_other', 'other', '', 1, 1);
      INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES
        ('c1', 'system_default_user', 'one', 'acp', 1, 1),
        ('c2', 'system_default_user', 'two', 'acp', 1, 1),
        ('theirs', 'user_other', 'three', 'acp', 1, 1);
    )");
    repo_ = std::make_shared<SqliteConversationRepository>(db());
  }

  void insert(MessageRow row) {
    auto done = run_task(repo_->insert_message(std::move(row)));
    ASSERT_TRUE(done) << done.error().message();
  }

  common::PaginatedResult<MessageRow> messages(std::uint32_t page, std::uint32_t size,
                                               bool descending = false) {
    auto r = run_task(repo_->get_messages("c1", page, size, descending));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(common::PaginatedResult<MessageRow>{});
  }

  // The listed rows of c1 as (created_at, id), and every page of each size in
  // both orders checked against them sorted by hand.
  void expect_every_page(Keys listed, std::initializer_list<std::uint32_t> sizes) {
    std::sort(listed.begin(), listed.end());
    for (bool descending : {false, true}) {
      std::vector<std::string> order;
      for (const auto& [at, id] : listed) order.push_back(id);
      if (descending) std::reverse(order.begin(), order.end());
      for (std::uint32_t size : sizes) {
        const std::size_t pages = (order.size() + size - 1) / size;
        for (std::uint32_t page = 1; page <= pages + 1; ++page) {
          SCOPED_TRACE(fmt::format("{} rows, {} page {} of size {}", order.size(),
                                   descending ? "descending" : "ascending", page, size));
          const std::size_t from = std::min<std::size_t>((page - 1) * size, order.size());
          const std::size_t to = std::min<std::size_t>(from + size, order.size());
          auto got = messages(page, size, descending);
          ASSERT_EQ(ids_of(got.items),
                    std::vector<std::string>(order.begin() + from, order.begin() + to));
          EXPECT_EQ(got.has_more, to < order.size());
          EXPECT_EQ(got.total, order.size());
        }
      }
    }
  }

  std::shared_ptr<IConversationRepository> repo_;
};

TEST_F(ConversationMessagesTest, GetMessagesPagesAndLeavesArtifactRowsOut) {
  // 55 listed messages (m01..m55, one of them hidden), plus rows that are
  // really artifacts, plus another conversation's message.
  for (int i = 1; i <= 55; ++i) {
    MessageRow row = message(fmt::format("m{:02}", i), "c1", i * 10);
    row.hidden = i == 3;
    insert(row);
  }
  insert(message("trigger", "c1", 15, "cron_trigger"));
  insert(message("suggest", "c1", 25, "skill_suggest"));
  insert(message("other", "c2", 5));

  struct Case {
    const char* name;
    std::uint32_t page;
    std::uint32_t size;
    std::size_t items;
    std::string first;
    bool has_more;
  };
  const Case cases[] = {
      {"page 1", 1, 10, 10, "m01", true},
      {"page 0 is page 1", 0, 10, 10, "m01", true},
      {"page 3 starts at the 21st", 3, 10, 10, "m21", true},
      {"last partial page", 6, 10, 5, "m51", false},
      {"page size 0 means 50", 1, 0, 50, "m01", true},
      {"beyond the end", 7, 10, 0, "", false},
      // Page arithmetic that would wrap in 32 bits: the probe of a maximal
      // page size, and an offset of 2^32 rows.
      {"maximal page size", 1, kMax32, 55, "m01", false},
      {"offset past 2^32", 3, 1u << 31, 0, "", false},
      {"maximal page and size", kMax32, kMax32, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = messages(c.page, c.size);
    EXPECT_EQ(page.total, 55u);
    EXPECT_EQ(page.items.size(), c.items);
    EXPECT_EQ(page.has_more, c.has_more);
    if (!c.first.empty() && !page.items.empty()) {
      EXPECT_EQ(page.items.front().id, c.first);
    }
    for (const auto& row : page.items) {
      EXPECT_NE(row.type, "cron_trigger");
      EXPECT_NE(row.type, "skill_suggest");
    }
  }
  EXPECT_TRUE(messages(1, 10).items[2].hidden);
}

// The total is a count kept beside the rows: every way the rows change,
// through the repository or straight in SQL, must move it, and a write
// rolled back must not.
TEST_F(ConversationMessagesTest, TheTotalFollowsEveryWriteOfTheRows) {
  auto total_of = [&](const char* conversation) {
    auto r = run_task(repo_->get_messages(conversation, 1, 10, true));
    EXPECT_TRUE(r) << r.error().message();
    return r ? static_cast<std::int64_t>(r->total) : -1;
  };
  auto counted = [&](const char* conversation) {
    return count(fmt::format(
        "SELECT COUNT(*) FROM messages WHERE conversation_id = '{}' AND "
        "type NOT IN ('cron_trigger', 'skill_suggest')",
        conversation));
  };
  struct Step {
    const char* name;
    std::function<void()> write;
    std::int64_t c1;
    std::int64_t c2;
  };
  const Step steps[] = {
      {"a new conversation", [] {}, 0, 0},
      {"three listed rows",
       [&] {
         for (int i = 1; i <= 3; ++i) insert(message(fmt::format("m{}", i), "c1", i));
       },
       3, 0},
      {"rows that are artifacts",
       [&] {
         insert(message("trigger", "c1", 10, "cron_trigger"));
         insert(message("suggest", "c2", 11, "skill_suggest"));
       },
       3, 0},
      {"an update of other columns",
       [&] { exec("UPDATE messages SET content = '{\"x\":1}', status = 'work' WHERE id = 'm1'"); },
       3, 0},
      {"a listed row turned into an artifact",
       [&] { exec("UPDATE messages SET type = 'skill_suggest' WHERE id = 'm2'"); }, 2, 0},
      {"an artifact row turned listed", [&] { exec("UPDATE messages SET type = 'tips' WHERE id = 'suggest'"); },
       2, 1},
      {"a row moved to another conversation",
       [&] { exec("UPDATE messages SET conversation_id = 'c2' WHERE id = 'm3'"); }, 1, 2},
      {"a rolled back insert",
       [&] {
         exec("BEGIN; INSERT INTO messages (id, conversation_id, type, created_at) "
              "VALUES ('gone', 'c1', 'text', 5); ROLLBACK;");
       },
       1, 2},
      {"one row deleted", [&] { exec("DELETE FROM messages WHERE id = 'm1'"); }, 0, 2},
      {"the conversation's rows deleted",
       [&] {
         insert(message("m4", "c1", 4));
         insert(message("m5", "c1", 5));
         ASSERT_TRUE(run_task(repo_->delete_messages_by_conversation("c1")));
       },
       0, 2},
      {"a conversation deleted and made again",
       [&] {
         exec("DELETE FROM conversations WHERE id = 'c2'");
         exec("INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
              "VALUES ('c2', 'system_default_user', 'again', 'acp', 2, 2)");
         insert(message("m6", "c2", 6));
       },
       0, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(total_of("c1"), step.c1);
    EXPECT_EQ(total_of("c2"), step.c2);
    EXPECT_EQ(total_of("c1"), counted("c1"));
    EXPECT_EQ(total_of("c2"), counted("c2"));
  }
}

TEST_F(ConversationMessagesTest, OrderIsCreatedAtThenIdAndDescendingIsItsExactReverse) {
  insert(message("b", "c1", 10));
  insert(message("a", "c1", 10));
  insert(message("c", "c1", 5));
  insert(message("d", "c1", 20));
  EXPECT_EQ(ids_of(messages(1, 0).items), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(ids_of(messages(1, 0, true).items), (std::vector<std::string>{"d", "b", "a", "c"}));
}

// A page is what its offset names among the listed rows, however it is
// found: from either end of a short history, and from the anchors of a
// long one.
TEST_F(ConversationMessagesTest, EveryPageIsTheSliceOfTheSortedRows) {
  // 23 listed rows with runs of one time (the id breaks the tie), written
  // out of order, and artifact rows among them.
  Keys listed;
  for (int i = 0; i < 23; ++i) {
    const int k = (i * 7) % 23;
    listed.emplace_back(k / 3, fmt::format("m{:02}", 22 - k));
    insert(message(listed.back().second, "c1", listed.back().first));
    if (i % 5 == 0) insert(message(fmt::format("t{:02}", i), "c1", k / 3, "cron_trigger"));
  }
  insert(message("other", "c2", 4));
  expect_every_page(listed, {1, 2, 3, 4, 5, 7, 10, 22, 23, 24});
}

// The anchors of a long history stay exact through every way its rows
// change, and a file whose rows were written before there were anchors
// gets them from its migration.
TEST_F(ConversationMessagesTest, DeepPagesStayExactThroughEveryWrite) {
  // 700 listed rows as a conversation grows (in time order, runs of one
  // time), with artifact rows and another conversation's rows among them.
  Keys listed;
  for (int i = 0; i < 700; ++i) {
    listed.emplace_back(i / 4, fmt::format("m{:03}", 699 - i));
    insert(message(listed.back().second, "c1", listed.back().first));
    if (i % 9 == 0) insert(message(fmt::format("t{:03}", i), "c1", i / 4, "skill_suggest"));
    if (i % 11 == 0) insert(message(fmt::format("o{:03}", i), "c2", i / 4));
  }
  ASSERT_GE(count("SELECT COUNT(*) FROM message_page_anchors WHERE conversation_id = 'c1'"), 5);
  const auto sizes = {1u, 50u, 129u};
  expect_every_page(listed, sizes);

  auto drop = [&](const std::string& id) {
    std::erase_if(listed, [&](const auto& row) { return row.second == id; });
  };
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const Step steps[] = {
      {"rows written into the past",
       [&] {
         for (auto [at, id] :
              {std::pair{3, "early"}, std::pair{-5, "first"}, std::pair{100, "mid"}}) {
           insert(message(id, "c1", at));
           listed.emplace_back(at, id);
         }
       }},
      {"rows deleted, the rows of anchors among them",
       [&] {
         // The rows that were the newest when the count reached 128, 256,
         // ... (the first of a run of one time: ids fall within a run), the
         // first anchors; and a run of others.
         std::vector<std::string> ids = {"m575", "m447", "m319", "m191", "m063"};
         for (int i = 400; i < 440; ++i) ids.push_back(fmt::format("m{:03}", i));
         for (const auto& id : ids) {
           exec(fmt::format("DELETE FROM messages WHERE id = '{}'", id));
           drop(id);
         }
         EXPECT_GE(count("SELECT COUNT(*) FROM message_page_anchors a WHERE NOT EXISTS "
                         "(SELECT 1 FROM messages m WHERE m.id = a.id)"),
                   5);
       }},
      {"a row retyped out of the list and one into it",
       [&] {
         exec("UPDATE messages SET type = 'cron_trigger' WHERE id = 'm300'");
         drop("m300");
         exec("UPDATE messages SET type = 'tips' WHERE id = 't090'");
         listed.emplace_back(90 / 4, "t090");
       }},
      {"a row moved out and one moved in",
       [&] {
         exec("UPDATE messages SET conversation_id = 'c2' WHERE id = 'm200'");
         drop("m200");
         exec("UPDATE messages SET conversation_id = 'c1' WHERE id = 'o022'");
         listed.emplace_back(22 / 4, "o022");
       }},
      {"a row's time and id changed",
       [&] {
         exec("UPDATE messages SET created_at = 170 WHERE id = 'm650'");
         drop("m650");
         listed.emplace_back(170, "m650");
         exec("UPDATE messages SET id = 'z' WHERE id = 'm500'");
         drop("m500");
         listed.emplace_back(49, "z");
       }},
      {"a rolled back insert",
       [&] {
         exec(
             "BEGIN; INSERT INTO messages (id, conversation_id, type, created_at) "
             "VALUES ('gone', 'c1', 'text', 1); ROLLBACK;");
       }},
      {"anchors made by the migration of a file that had none",
       [&] {
         exec("DELETE FROM message_page_anchors");
         exec(std::string(migrations()[19].sql));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    expect_every_page(listed, sizes);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST_F(ConversationMessagesTest, SingleMessageReads) {
  MessageRow trigger = message("t1", "c1", 1, "cron_trigger");
  trigger.msg_id = "stream-1";
  insert(trigger);
  MessageRow text = message("x1", "c1", 2);
  text.msg_id = "stream-1";
  insert(text);

  EXPECT_EQ(run_task(repo_->get_message("c1", "x1")).value(), text);
  EXPECT_EQ(run_task(repo_->get_message("c1", "t1")).value(), std::nullopt);
  EXPECT_EQ(run_task(repo_->get_message("c2", "x1")).value(), std::nullopt);
  EXPECT_EQ(run_task(repo_->get_message_by_msg_id("c1", "stream-1", "cron_trigger")).value(),
            trigger);
  EXPECT_EQ(run_task(repo_->get_message_by_msg_id("c1", "stream-1", "text")).value(), text);
  EXPECT_EQ(run_task(repo_->get_message_by_msg_id("c2", "stream-1", "text")).value(), std::nullopt);

  // Insert refuses what the schema refuses.
  MessageRow bad_position = message("p", "c1", 1);
  bad_position.position = "middle";
  for (const MessageRow& bad : {message("x1", "c1", 3), message("y", "nowhere", 1), bad_position}) {
    expect_error(run_task(repo_->insert_message(bad)), DbError::Kind::Query, "");
  }
}

TEST_F(ConversationMessagesTest, UpdateMessageWritesThePresentFields) {
  insert(message("m1", "c1", 1));
  ASSERT_TRUE(run_task(repo_->update_message(
      "m1", {.content = R"({"text":"hi"})", .status = base::Patch<std::string>::null()})));
  MessageRow expected = message("m1", "c1", 1, "text", R"({"text":"hi"})");
  expected.status = std::nullopt;
  EXPECT_EQ(run_task(repo_->get_message("c1", "m1")).value(), expected);

  ASSERT_TRUE(
      run_task(repo_->update_message("m1", {.status = std::string("work"), .hidden = true})));
  expected.status = "work";
  expected.hidden = true;
  EXPECT_EQ(run_task(repo_->get_message("c1", "m1")).value(), expected);

  EXPECT_TRUE(run_task(repo_->update_message("nope", {})));
  expect_error(run_task(repo_->update_message("nope", {.hidden = true})), DbError::Kind::NotFound,
               "Message 'nope' not found");
  expect_error(run_task(repo_->update_message("m1", {.status = std::string("done")})),
               DbError::Kind::Query, "");
}

TEST_F(ConversationMessagesTest, AConversationScopedUpdateNeverTouchesAnotherConversation) {
  insert(message("shared-id", "c1", 1, "text", R"({"text":"mine"})"));
  // A writer of c2 whose message id happens to name c1's message.
  expect_error(run_task(repo_->update_conversation_message(
                   "c2", "shared-id", {.content = R"({"text":"overwritten"})"})),
               DbError::Kind::NotFound, "Message 'shared-id' not found");
  EXPECT_EQ(run_task(repo_->get_message("c1", "shared-id")).value()->content, R"({"text":"mine"})");

  ASSERT_TRUE(run_task(
      repo_->update_conversation_message("c1", "shared-id", {.content = R"({"text":"new"})"})));
  EXPECT_EQ(run_task(repo_->get_message("c1", "shared-id")).value()->content, R"({"text":"new"})");
  EXPECT_TRUE(run_task(repo_->update_conversation_message("c2", "anything", {})));
}

// SQLite rewrites a whole row for any change, and a streamed reply's row
// can hold tens of megabytes: an update of status and hidden alone leaves
// a row that holds them already as it is, and answers as if it wrote.
TEST_F(ConversationMessagesTest, AStatusOnlyUpdateLeavesARowThatHoldsItAlready) {
  exec("CREATE TABLE rewrites (id TEXT)");
  exec("CREATE TRIGGER count_rewrites AFTER UPDATE ON messages BEGIN "
       "INSERT INTO rewrites VALUES (NEW.id); END");
  struct Case {
    const char* name;
    std::optional<std::string> conversation;
    std::string id;
    MessageRowUpdate update;
    bool rewritten;
    std::optional<DbError::Kind> error;
  };
  const std::vector<Case> cases = {
      {"same status and hidden", "c1", "m1",
       {.status = std::string("finish"), .hidden = false}, false, {}},
      {"same status only", "c1", "m1", {.status = std::string("finish")}, false, {}},
      {"any conversation, same hidden", std::nullopt, "m1", {.hidden = false}, false, {}},
      {"same null status", "c1", "m2", {.status = base::Patch<std::string>::null()}, false, {}},
      {"another status", "c1", "m1", {.status = std::string("error")}, true, {}},
      {"another hidden", std::nullopt, "m1", {.hidden = true}, true, {}},
      {"content, even the same", "c1", "m1", {.content = R"({"content":"a"})"}, true, {}},
      {"no such row", "c1", "nope", {.hidden = false}, false, DbError::Kind::NotFound},
      {"another conversation's row", "c2", "m1", {.hidden = false}, false,
       DbError::Kind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    exec("DELETE FROM rewrites");
    insert(message("m1", "c1", 1, "text", R"({"content":"a"})"));
    exec("UPDATE messages SET status = 'finish', hidden = 0 WHERE id = 'm1'");
    insert(message("m2", "c1", 2, "text", R"({"content":"b"})"));
    exec("UPDATE messages SET status = NULL WHERE id = 'm2'");
    exec("DELETE FROM rewrites");
    auto done = c.conversation
                    ? run_task(repo_->update_conversation_message(*c.conversation, c.id, c.update))
                    : run_task(repo_->update_message(c.id, c.update));
    if (c.error) {
      expect_error(done, *c.error, fmt::format("Message '{}' not found", c.id));
    } else {
      EXPECT_TRUE(done);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM rewrites"), c.rewritten ? 1 : 0);
  }
  EXPECT_EQ(one<std::string>("SELECT status FROM messages WHERE id = 'm1'"), "finish");
}

TEST_F(ConversationMessagesTest, DeleteMessagesByConversation) {
  insert(message("m1", "c1", 1));
  insert(message("m2", "c1", 2, "cron_trigger"));
  insert(message("m3", "c2", 3));
  ASSERT_TRUE(run_task(repo_->delete_messages_by_conversation("c1")));
  ASSERT_TRUE(run_task(repo_->delete_messages_by_conversation("c1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(ConversationMessagesTest, TheLatestMessageTimeIsTheNewestOfAnyConversation) {
  SqliteConversationRepository repo(db());
  auto none = run_task(repo.latest_message_time());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);
  insert(message("m1", "c1", 30));
  insert(message("m2", "c2", 50, "cron_trigger"));
  insert(message("m3", "theirs", 40));
  auto latest = run_task(repo.latest_message_time());
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, 50);
}

TEST_F(ConversationMessagesTest, StaleRuntimeMessagesAreOpenLeftTextOrThinking) {
  struct Case {
    const char* id;
    const char* conversation;
    const char* type;
    const char* position;
    const char* status;
    bool stale;
  };
  const Case cases[] = {
      {"work_text", "c1", "text", "left", "work", true},
      {"pending_thinking", "theirs", "thinking", "left", "pending", true},
      {"finished", "c1", "text", "left", "finish", false},
      {"failed", "c1", "text", "left", "error", false},
      {"user_side", "c1", "text", "right", "work", false},
      {"tool", "c1", "tool_call", "left", "work", false},
      {"no_status", "c2", "text", "left", nullptr, false},
  };
  std::vector<std::string> expected;
  int created = 100;
  for (const Case& c : cases) {
    MessageRow row = message(c.id, c.conversation, created--, c.type);
    row.position = c.position;
    row.status = c.status ? std::optional<std::string>(c.status) : std::nullopt;
    insert(row);
    if (c.stale) expected.insert(expected.begin(), c.id);  // older ones come first
  }
  auto stale = run_task(repo_->list_stale_runtime_messages());
  ASSERT_TRUE(stale);
  EXPECT_EQ(ids_of(*stale), expected);
}

TEST_F(ConversationMessagesTest, SearchIsLiteralCaseInsensitiveAndOnlyTheUsers) {
  insert(message("upper", "c1", 10, "text", R"({"text":"Hello ABC world"})"));
  insert(message("lower", "c2", 20, "text", R"({"text":"say abc"})"));
  insert(message("percent", "c1", 30, "text", R"({"text":"100% done"})"));
  insert(message("underscore", "c1", 40, "tips", R"({"text":"snake_case"})"));
  insert(message("hidden_trigger", "c1", 50, "cron_trigger", R"({"text":"abc job"})"));
  insert(message("not_mine", "theirs", 60, "text", R"({"text":"abc 100% snake_case"})"));
  insert(message("plain", "c2", 70, "text", R"({"text":"1000 snakeXcase"})"));

  struct Case {
    const char* query;
    std::vector<std::string> ids;  // newest first
  };
  const Case cases[] = {
      {"abc", {"hidden_trigger", "lower", "upper"}},
      {"ABC", {"hidden_trigger", "lower", "upper"}},
      {"100%", {"percent"}},           // not "1000 ..."
      {"snake_case", {"underscore"}},  // not "snakeXcase"
      {"%", {"percent"}},
      {"_", {"underscore"}},
      {"\\", {}},
      {"", {"plain", "hidden_trigger", "underscore", "percent", "lower", "upper"}},
      {"text\":\"say", {"lower"}},  // the stored JSON text is searched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = run_task(repo_->search_messages("system_default_user", c.query, 1, 0));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids_of(page->items), c.ids);
    EXPECT_EQ(page->total, c.ids.size());
    EXPECT_FALSE(page->has_more);
  }

  auto hit = run_task(repo_->search_messages("system_default_user", "say", 1, 0));
  ASSERT_TRUE(hit && hit->items.size() == 1);
  const MessageSearchRow& row = hit->items[0];
  EXPECT_EQ(row.conversation_id, "c2");
  EXPECT_EQ(row.conversation_name, "two");
  EXPECT_EQ(row.conversation_status, "pending");
  EXPECT_EQ(row.created_at, 20);
  EXPECT_EQ(row.type, "text");
}

TEST_F(ConversationMessagesTest, SearchPagesByOffset) {
  for (int i = 1; i <= 25; ++i) {
    insert(message(fmt::format("m{:02}", i), "c1", 100 + i % 3, "text", "{\"t\":\"needle\"}"));
  }
  // Page size 0 means 20; equal times keep one order across pages.
  auto first = run_task(repo_->search_messages("system_default_user", "needle", 0, 0));
  auto second = run_task(repo_->search_messages("system_default_user", "needle", 2, 0));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->items.size(), 20u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(second->items.size(), 5u);
  EXPECT_FALSE(second->has_more);
  EXPECT_EQ(first->total, 25u);
  EXPECT_EQ(second->total, 25u);
  std::vector<std::string> all = ids_of(first->items);
  for (const auto& id : ids_of(second->items)) all.push_back(id);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 25u);
  auto far = run_task(repo_->search_messages("system_default_user", "needle", kMax32, kMax32));
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->items.empty());
  EXPECT_EQ(far->total, 25u);
}

// A table large enough to be scanned in two halves: every page agrees with
// the hits sorted by hand, across the halves' border, with ties in time
// that cross it and another user's messages mixed in.
TEST_F(ConversationMessagesTest, SearchOfALargeTableAgreesWithTheRowsSortedByHand) {
  struct Hit {
    std::int64_t created;
    std::string id;
  };
  std::vector<Hit> expected;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = fmt::format("m{:04}", i);
    const std::int64_t created = 1000 + (i * 7919) % 613;  // times out of row order
    const bool needle = i % 3 == 0;
    const bool mine = i % 7 != 0;
    insert(message(id, mine ? "c1" : "theirs", created, "text",
                   needle ? R"({"t":"a NEEDLE here"})" : R"({"t":"hay"})"));
    if (needle && mine) expected.push_back({created, id});
  }
  std::sort(expected.begin(), expected.end(), [](const Hit& a, const Hit& b) {
    return a.created != b.created ? a.created > b.created : a.id > b.id;
  });
  const auto total = static_cast<std::uint64_t>(expected.size());
  for (std::uint32_t page : {1u, 2u, 14u, 15u, 40u}) {
    SCOPED_TRACE(page);
    auto got = run_task(repo_->search_messages("system_default_user", "needle", page, 100));
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> want;
    for (std::size_t i = (page - 1) * 100u; i < std::min<std::size_t>(page * 100u, total); ++i) {
      want.push_back(expected[i].id);
    }
    EXPECT_EQ(ids_of(got->items), want);
    EXPECT_EQ(got->total, total);
    EXPECT_EQ(got->has_more, page * 100u < total);
  }
}

TEST_F(ConversationMessagesTest, ArtifactUpsertKeepsCreatedAtAndMayMove) {
  auto first = run_task(repo_->upsert_artifact(artifact("a1", "c1", "cron_trigger", "job", 10)));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, artifact("a1", "c1", "cron_trigger", "job", 10));

  ConversationArtifactRow moved = artifact("a1", "c2", "skill_suggest", std::nullopt, 99);
  moved.status = "pending";
  moved.payload = R"({"k":1})";
  moved.updated_at = 100;
  auto second = run_task(repo_->upsert_artifact(moved));
  ASSERT_TRUE(second);
  ConversationArtifactRow expected = moved;
  expected.created_at = 10;
  EXPECT_EQ(*second, expected);
  EXPECT_EQ(run_task(repo_->get_artifact("c1", "a1")).value(), std::nullopt);
  EXPECT_EQ(run_task(repo_->get_artifact("c2", "a1")).value(), expected);

  ConversationArtifactRow bad_kind = artifact("a2", "c1", "note", std::nullopt, 1);
  expect_error(run_task(repo_->upsert_artifact(bad_kind)), DbError::Kind::Query, "");
  expect_error(run_task(repo_->upsert_artifact(artifact("a3", "nowhere", "cron_trigger", {}, 1))),
               DbError::Kind::Query, "");
}

// Upserts made together share writes, and each keeps its own answer: a row
// the database refuses (a kind it does not know, a conversation that is
// gone) fails alone, and the others of its write are stored.
TEST_F(ConversationMessagesTest, ArtifactUpsertsMadeTogetherShareWritesAndFailAlone) {
  constexpr int kRows = 40;
  const std::set<int> refused = {0, 7, 20};
  std::vector<ConversationArtifactRow> rows;
  for (int i = 0; i < kRows; ++i) {
    ConversationArtifactRow a = artifact(fmt::format("t{:02}", i), "c1", "cron_trigger", "job", i);
    if (i == 0 || i == 20) a.conversation_id = "nowhere";
    if (i == 7) a.kind = "note";
    rows.push_back(std::move(a));
  }
  const std::uint64_t turns_before = db().pool().write_turn()->traffic().turns;
  std::vector<std::optional<std::expected<ConversationArtifactRow, DbError>>> got(kRows);
  std::vector<base::Task<void>> upserts;
  for (int i = 0; i < kRows; ++i) {
    upserts.push_back([](IConversationRepository& repo, ConversationArtifactRow row,
                         std::optional<std::expected<ConversationArtifactRow, DbError>>& slot)
                          -> base::Task<void> {
      slot.emplace(co_await repo.upsert_artifact(std::move(row)));
    }(*repo_, rows[i], got[i]));
  }
  testing::run_parallel(std::move(upserts), 1);

  const std::uint64_t writes = db().pool().write_turn()->traffic().turns - turns_before;
  EXPECT_LT(writes, static_cast<std::uint64_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE(rows[i].id);
    ASSERT_TRUE(got[i]);
    if (refused.contains(i)) {
      EXPECT_FALSE(*got[i]);
      EXPECT_EQ(run_task(repo_->get_artifact("c1", rows[i].id)).value(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(*got[i]) << got[i]->error().message();
    EXPECT_EQ(**got[i], rows[i]);
    EXPECT_EQ(run_task(repo_->get_artifact("c1", rows[i].id)).value(), rows[i]);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_artifacts"),
            kRows - static_cast<int>(refused.size()));
}

// An artifact is the scheduled runs' own record: its write lets a writer
// that waits for the turn meanwhile go first, though it asked before it.
TEST_F(ConversationMessagesTest, AnArtifactLetsTheWritersWaitingForTheTurnGoFirst) {
  exec(R"(
    CREATE TABLE write_log (n INTEGER PRIMARY KEY AUTOINCREMENT, what TEXT NOT NULL);
    CREATE TRIGGER log_artifact AFTER INSERT ON conversation_artifacts
      BEGIN INSERT INTO write_log (what) VALUES ('artifact'); END;
    CREATE TRIGGER log_message AFTER INSERT ON messages
      BEGIN INSERT INTO write_log (what) VALUES ('message'); END;
  )");
  const auto turn = db().pool().write_turn();
  const auto wait_until = [](const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
  };
  // Another writer holds the turn.
  auto holder = db().pool().acquire();
  ASSERT_TRUE(holder);
  ASSERT_TRUE((**holder).execute_batch("BEGIN IMMEDIATE"));

  auto artifact_done = std::async(std::launch::async, [&] {
    return run_task(repo_->upsert_artifact(artifact("a1", "c1", "cron_trigger", "job", 1)));
  });
  // It waits: for a gap in the line, or (were it an ordinary write) in it.
  const auto waiting = [&] {
    const WriteTurn::Traffic t = turn->traffic();
    return t.quiet_watches + t.waiting;
  };
  wait_until([&] { return waiting() == 1; });
  auto message_done = std::async(
      std::launch::async, [&] { return run_task(repo_->insert_message(message("m1", "c1", 2))); });
  wait_until([&] { return waiting() == 2; });
  ASSERT_TRUE((**holder).execute_batch("COMMIT"));

  EXPECT_TRUE(message_done.get());
  auto stored = artifact_done.get();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->id, "a1");
  auto rows = (**holder).fetch_all<std::string>("SELECT what FROM write_log ORDER BY n");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::string>{"message", "artifact"}));
}

TEST_F(ConversationMessagesTest, ArtifactListsAndStatus) {
  for (const auto& a : {artifact("b", "c1", "cron_trigger", "job", 10),
                        artifact("a", "c1", "cron_trigger", "job", 10),
                        artifact("first", "c1", "skill_suggest", "job", 5),
                        artifact("elsewhere", "c2", "cron_trigger", "job", 1)}) {
    ASSERT_TRUE(run_task(repo_->upsert_artifact(a)));
  }
  auto listed = run_task(repo_->list_artifacts("c1"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"first", "a", "b"}));

  auto updated = run_task(repo_->update_artifact_status("c1", "a", "dismissed", 77));
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((*updated)->status, "dismissed");
  EXPECT_EQ((*updated)->updated_at, 77);
  // The right id in the wrong conversation changes nothing.
  EXPECT_EQ(run_task(repo_->update_artifact_status("c2", "a", "saved", 88)).value(), std::nullopt);
  EXPECT_EQ(run_task(repo_->get_artifact("c1", "a")).value()->status, "dismissed");
  expect_error(run_task(repo_->update_artifact_status("c1", "a", "gone", 1)), DbError::Kind::Query,
               "");

  ASSERT_TRUE(run_task(repo_->delete_artifacts_by_conversation("c1")));
  ASSERT_TRUE(run_task(repo_->delete_artifacts_by_conversation("c1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_artifacts"), 1);
}

TEST_F(ConversationMessagesTest, MarkSkillSuggestionsSavedOnlyOnce) {
  ConversationArtifactRow saved_before = artifact("s0", "c2", "skill_suggest", "job", 1);
  saved_before.status = "saved";
  for (const auto& a : {saved_before, artifact("s1", "c1", "skill_suggest", "job", 2),
                        artifact("s2", "c2", "skill_suggest", "job", 3),
                        artifact("trigger", "c1", "cron_trigger", "job", 4),
                        artifact("other_job", "c1", "skill_suggest", "job2", 5)}) {
    ASSERT_TRUE(run_task(repo_->upsert_artifact(a)));
  }
  auto first = run_task(repo_->mark_skill_suggest_artifacts_saved("job", 500));
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"s0", "s1", "s2"}));
  std::vector<std::int64_t> times;
  for (const auto& a : *first) {
    EXPECT_EQ(a.status, "saved");
    times.push_back(a.updated_at);
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{1, 500, 500}));
  auto second = run_task(repo_->mark_skill_suggest_artifacts_saved("job", 900));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(run_task(repo_->get_artifact("c1", "other_job")).value()->status, "active");
}

TEST_F(ConversationMessagesTest, LegacyCronTriggerMessages) {
  insert(message("t2", "c1", 10, "cron_trigger"));
  insert(message("t1", "c1", 10, "cron_trigger"));
  insert(message("t0", "c1", 5, "cron_trigger"));
  insert(message("text", "c1", 1));
  insert(message("t9", "c2", 1, "cron_trigger"));
  auto listed = run_task(repo_->list_legacy_cron_trigger_messages("c1"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"t0", "t1", "t2"}));
}

}  // namespace
}  // namespace quroui::db
