#include "quroui_db/repository/conversation_repository.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/json.h"
#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::ConversationRow;
using models::MessageRow;
using testing::expect_error;
using testing::run_task;

constexpr std::string_view kUser = "system_default_user";
constexpr std::string_view kOther = "user_other";

ConversationRow conversation(std::string id, std::int64_t updated_at, std::string_view user = kUser,
                             std::string extra = "{}") {
  return ConversationRow{.id = std::move(id),
                         .user_id = std::string(user),
                         .name = "chat",
                         .type = "acp",
                         .extra = std::move(extra),
                         .model = std::nullopt,
                         .status = "pending",
                         .source = std::nullopt,
                         .channel_chat_id = std::nullopt,
                         .pinned = false,
                         .pinned_at = std::nullopt,
                         .created_at = 1,
                         .updated_at = updated_at};
}

std::vector<std::string> ids_of(const std::vector<ConversationRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

class ConversationRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    exec(
        "INSERT INTO users (id, username, password_hash, created_at, updated_at) "
        "VALUES ('user_other', 'other', '', 1, 1)");
    repo_ = std::make_shared<SqliteConversationRepository>(db());
  }

  void create(ConversationRow row) {
    auto done = run_task(repo_->create(std::move(row)));
    ASSERT_TRUE(done) << done.error().message();
  }

  common::PaginatedResult<ConversationRow> list(ConversationFilters filters,
                                                std::string_view user = kUser) {
    auto page = run_task(repo_->list_paginated(std::string(user), std::move(filters)));
    EXPECT_TRUE(page) << page.error().message();
    return page.value_or(common::PaginatedResult<ConversationRow>{});
  }

  // Conversations c1 and c2, one message each, and for c1 an artifact, an
  // assistant snapshot (of 'd1', named 'A') and an ACP session row.
  void add_conversations_with_children() {
    create(conversation("c1", 1));
    create(conversation("c2", 1));
    add_assistant_definition();
    exec(R"(
      INSERT INTO messages (id, conversation_id, type, content, created_at) VALUES
        ('m1', 'c1', 'text', '{}', 1), ('m2', 'c2', 'text', '{}', 1);
      INSERT INTO conversation_artifacts (id, conversation_id, kind, created_at, updated_at)
        VALUES ('a1', 'c1', 'cron_trigger', 1, 1);
      INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id)
        VALUES ('c1', 'claude', 'builtin', '2d23ff1c');
    )");
    add_assistant_snapshot("c1");
  }

  std::shared_ptr<IConversationRepository> repo_;
};

TEST_F(ConversationRepositoryTest, CreateStoresTheRowAsGiven) {
  ConversationRow row = conversation("c1", 20);
  row.model = R"({"provider_id":"p","model":"m"})";
  row.source = "telegram";
  row.channel_chat_id = "chat-9";
  row.pinned = true;
  row.pinned_at = 15;
  create(row);
  auto got = run_task(repo_->get("c1"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, row);
  EXPECT_EQ(run_task(repo_->get("missing")).value(), std::nullopt);

  // Refused by the schema: a taken id, an unknown user, a status outside
  // the list, an extra that is not JSON. Each is a query error.
  ConversationRow unknown_user = conversation("c2", 1, "nobody");
  ConversationRow bad_status = conversation("c3", 1);
  bad_status.status = "done";
  ConversationRow bad_extra = conversation("c4", 1, kUser, "{not json");
  for (const ConversationRow& bad : {conversation("c1", 1), unknown_user, bad_status, bad_extra}) {
    expect_error(run_task(repo_->create(bad)), DbError::Kind::Query, "");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
}

TEST_F(ConversationRepositoryTest, UpdateWritesOnlyThePresentFields) {
  ConversationRow row = conversation("c1", 20);
  row.model = R"({"model":"m"})";
  row.pinned_at = 7;
  create(row);

  ConversationRowUpdate update;
  update.name = "renamed";
  update.pinned = true;
  update.pinned_at = base::Patch<std::int64_t>::null();
  update.model = base::Patch<std::string>::null();
  update.status = "running";
  ASSERT_TRUE(run_task(repo_->update("c1", update)));
  ConversationRow expected = row;
  expected.name = "renamed";
  expected.pinned = true;
  expected.pinned_at = std::nullopt;
  expected.model = std::nullopt;
  expected.status = "running";  // updated_at stays: it was not given
  EXPECT_EQ(run_task(repo_->get("c1")).value(), expected);

  ASSERT_TRUE(run_task(repo_->update("c1", {.extra = R"({"a":1})", .updated_at = 99})));
  expected.extra = R"({"a":1})";
  expected.updated_at = 99;
  EXPECT_EQ(run_task(repo_->get("c1")).value(), expected);

  // Nothing to write succeeds without looking at the id; something to
  // write for an unknown id is not found.
  EXPECT_TRUE(run_task(repo_->update("nope", {})));
  expect_error(run_task(repo_->update("nope", {.name = "x"})), DbError::Kind::NotFound,
               "Conversation 'nope' not found");
  // A status outside the list is refused and changes nothing.
  expect_error(run_task(repo_->update("c1", {.name = "y", .status = "done"})), DbError::Kind::Query,
               "");
  EXPECT_EQ(run_task(repo_->get("c1")).value(), expected);
}

TEST_F(ConversationRepositoryTest, RemoveTakesMessagesArtifactsAndSnapshotAlong) {
  add_conversations_with_children();
  ASSERT_TRUE(run_task(repo_->remove("c1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_artifacts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_assistant_snapshots"), 0);
  // The ACP session row has no foreign key: its owner removes it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM acp_session"), 1);
  expect_error(run_task(repo_->remove("c1")), DbError::Kind::NotFound,
               "Conversation 'c1' not found");
}

TEST_F(ConversationRepositoryTest, ListPaginatedPagesBySize) {
  struct Case {
    const char* name;
    int rows;
    std::uint32_t limit;
    std::size_t items;
    bool has_more;
  };
  const Case cases[] = {
      {"one more than the page", 6, 5, 5, true},
      {"exactly one page", 5, 5, 5, false},
      {"limit 0 means 20", 25, 0, 20, true},
      {"a limit whose probe would wrap in 32 bits", 3, std::numeric_limits<std::uint32_t>::max(), 3,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM conversations");
    for (int i = 0; i < c.rows; ++i) create(conversation(fmt::format("c{:02}", i), 100 + i));
    create(conversation("theirs", 500, kOther));
    auto page = list({.limit = c.limit});
    EXPECT_EQ(page.items.size(), c.items);
    EXPECT_EQ(page.has_more, c.has_more);
    EXPECT_EQ(page.total, static_cast<std::uint64_t>(c.rows));
    ASSERT_FALSE(page.items.empty());
    EXPECT_EQ(page.items.front().id, fmt::format("c{:02}", c.rows - 1));  // newest first
  }
}

TEST_F(ConversationRepositoryTest, TheCursorWalksEqualTimesWithoutSkippingOrRepeating) {
  // Three share one updated_at: the id breaks the tie, greater first.
  for (const char* id : {"b", "c", "a"}) create(conversation(id, 50));
  create(conversation("newest", 60));
  create(conversation("oldest", 40));
  create(conversation("theirs", 55, kOther));

  std::vector<std::string> walked;
  std::optional<std::string> cursor;
  for (int guard = 0; guard < 10; ++guard) {
    auto page = list({.cursor = cursor, .limit = 2});
    EXPECT_EQ(page.total, 5u);  // the same on every page
    for (const auto& row : page.items) walked.push_back(row.id);
    if (!page.has_more) break;
    cursor = page.items.back().id;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"newest", "c", "b", "a", "oldest"}));

  // A cursor that is not one of this user's conversations gives nothing,
  // while the total still counts every match.
  for (const char* foreign : {"missing", "theirs"}) {
    SCOPED_TRACE(foreign);
    auto page = list({.cursor = std::string(foreign)});
    EXPECT_TRUE(page.items.empty());
    EXPECT_FALSE(page.has_more);
    EXPECT_EQ(page.total, 5u);
  }
}

TEST_F(ConversationRepositoryTest, ListFiltersAndJobLookups) {
  ConversationRow camel = conversation("camel", 30, kUser, R"({"cronJobId":"job1"})");
  ConversationRow snake = conversation("snake", 20, kUser, R"({"cron_job_id":"job1"})");
  snake.pinned = true;
  ConversationRow tg = conversation("tg", 10);
  tg.source = "telegram";
  tg.pinned = true;
  create(camel);
  create(snake);
  create(tg);
  create(conversation("theirs", 40, kOther, R"({"cronJobId":"job1"})"));

  struct Case {
    const char* name;
    ConversationFilters filters;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"cron job, either key", {.cron_job_id = "job1"}, {"camel", "snake"}},
      {"pinned", {.pinned = true}, {"snake", "tg"}},
      {"not pinned", {.pinned = false}, {"camel"}},
      {"source", {.source = "telegram"}, {"tg"}},
      {"all together", {.cron_job_id = "job1", .pinned = true}, {"snake"}},
      {"no match", {.source = "lark"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = list(c.filters);
    EXPECT_EQ(ids_of(page.items), c.ids);
    EXPECT_EQ(page.total, c.ids.size());
  }

  auto by_job = run_task(repo_->list_by_cron_job(std::string(kUser), "job1"));
  ASSERT_TRUE(by_job);
  EXPECT_EQ(ids_of(*by_job), (std::vector<std::string>{"camel", "snake"}));
}

// A job's list reads the job's conversations by either key's index: a
// conversation with both keys is listed once, one whose keys name two jobs
// is in both lists, and the job filter pages by cursor with the total of the
// whole list.
TEST_F(ConversationRepositoryTest, AJobsConversationsByEitherKeyEachOnce) {
  create(conversation("camel", 50, kUser, R"({"cronJobId":"job1"})"));
  create(conversation("both", 40, kUser, R"({"cronJobId":"job1","cron_job_id":"job1"})"));
  create(conversation("split", 40, kUser, R"({"cronJobId":"job2","cron_job_id":"job1"})"));
  create(conversation("snake", 30, kUser, R"({"cron_job_id":"job1"})"));
  create(conversation("number", 20, kUser, R"({"cronJobId":1})"));
  create(conversation("nested", 10, kUser, R"({"job":{"cronJobId":"job1"}})"));
  create(conversation("theirs", 60, kOther, R"({"cron_job_id":"job1"})"));

  struct Case {
    const char* job;
    std::vector<std::string> by_job;  // rows of one time in the order written
    std::vector<std::string> listed;  // rows of one time by id, descending
  };
  const Case cases[] = {
      {"job1", {"camel", "both", "split", "snake"}, {"camel", "split", "both", "snake"}},
      {"job2", {"split"}, {"split"}},
      {"1", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    auto by_job = run_task(repo_->list_by_cron_job(std::string(kUser), c.job));
    ASSERT_TRUE(by_job) << by_job.error().message();
    EXPECT_EQ(ids_of(*by_job), c.by_job);
    auto page = list({.cron_job_id = c.job});
    EXPECT_EQ(ids_of(page.items), c.listed);
    EXPECT_EQ(page.total, c.listed.size());
  }

  auto first = list({.limit = 2, .cron_job_id = "job1"});
  EXPECT_EQ(ids_of(first.items), (std::vector<std::string>{"camel", "split"}));
  EXPECT_TRUE(first.has_more);
  auto second = list({.cursor = "split", .limit = 2, .cron_job_id = "job1"});
  EXPECT_EQ(ids_of(second.items), (std::vector<std::string>{"both", "snake"}));
  EXPECT_FALSE(second.has_more);
  EXPECT_EQ(second.total, 4u);
}

TEST_F(ConversationRepositoryTest, FindBySourceAndChatTakesTheNewest) {
  for (auto [id, updated, chat] : {std::tuple{"old", 10, "chat1"}, std::tuple{"new", 30, "chat1"},
                                   std::tuple{"elsewhere", 50, "chat2"}}) {
    ConversationRow row = conversation(id, updated);
    row.source = "lark";
    row.channel_chat_id = chat;
    create(row);
  }
  auto found = run_task(repo_->find_by_source_and_chat(std::string(kUser), "lark", "chat1", "acp"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "new");
  EXPECT_EQ(run_task(repo_->find_by_source_and_chat(std::string(kUser), "lark", "chat1", "gemini"))
                .value(),
            std::nullopt);
}

TEST_F(ConversationRepositoryTest, ListAssociatedFindsTheSameWorkspace) {
  create(conversation("anchor", 10, kUser, R"({"workspace":"/w"})"));
  create(conversation("sibling_old", 20, kUser, R"({"workspace":"/w"})"));
  create(conversation("sibling_new", 30, kUser, R"({"workspace":"/w","x":1})"));
  create(conversation("elsewhere", 40, kUser, R"({"workspace":"/v"})"));
  create(conversation("theirs", 50, kOther, R"({"workspace":"/w"})"));
  auto found = run_task(repo_->list_associated(std::string(kUser), "anchor"));
  ASSERT_TRUE(found);
  EXPECT_EQ(ids_of(*found), (std::vector<std::string>{"sibling_new", "sibling_old"}));

  // An anchor without a usable workspace has no associates.
  for (const char* extra : {"{}", R"({"workspace":""})", R"({"workspace":5})", "[1,2]"}) {
    SCOPED_TRACE(extra);
    exec(fmt::format("UPDATE conversations SET extra = '{}' WHERE id = 'anchor'", extra));
    auto none = run_task(repo_->list_associated(std::string(kUser), "anchor"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  // Another user's anchor is not found.
  expect_error(run_task(repo_->list_associated(std::string(kOther), "anchor")),
               DbError::Kind::NotFound, "Conversation 'anchor' not found");
}

// Any user's conversation counts; only the exact stored text matches.
TEST_F(ConversationRepositoryTest, HasWorkspaceMatchesTheStoredTextExactly) {
  create(conversation("mine", 10, kUser, R"({"workspace":"/w"})"));
  create(conversation("theirs", 20, kOther, R"({"workspace":"/v/x"})"));
  create(conversation("none", 30, kUser, "{}"));
  struct Case {
    const char* workspace;
    bool found;
  };
  for (const Case c : {Case{"/w", true}, Case{"/v/x", true}, Case{"/w/", false},
                       Case{"/v", false}, Case{"", false}, Case{"/W", false}}) {
    SCOPED_TRACE(c.workspace);
    auto got = run_task(repo_->has_workspace(c.workspace));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.found);
  }
}

ConversationAssistantSnapshotInput snapshot_input(std::optional<std::string> avatar) {
  return ConversationAssistantSnapshotInput{.conversation_id = "c1",
                                            .assistant_definition_id = "d1",
                                            .assistant_key = "k1",
                                            .assistant_source = "user",
                                            .assistant_name = "Helper",
                                            .assistant_avatar_type = "emoji",
                                            .assistant_avatar_value = std::move(avatar),
                                            .agent_backend = "claude",
                                            .rules_content = "be brief",
                                            .default_model_mode = "fixed",
                                            .resolved_model_id = "m1",
                                            .default_permission_mode = "auto",
                                            .resolved_permission_value = std::nullopt,
                                            .default_skills_mode = "auto",
                                            .resolved_skill_ids = R"(["s1"])",
                                            .resolved_disabled_builtin_skill_ids = "[]",
                                            .default_mcps_mode = "auto",
                                            .resolved_mcp_ids = "[]"};
}

TEST_F(ConversationRepositoryTest, SnapshotUpsertKeepsCreatedAtAndReplacesTheRest) {
  create(conversation("c1", 1));
  add_assistant_definition();
  auto first = run_task(repo_->upsert_assistant_snapshot(snapshot_input("🙂")));
  ASSERT_TRUE(first && *first) << (first ? "absent" : first.error().message());
  EXPECT_EQ((*first)->assistant_avatar_value, "🙂");
  EXPECT_EQ((*first)->created_at, (*first)->updated_at);
  exec("UPDATE conversation_assistant_snapshots SET created_at = 5, updated_at = 5");

  ConversationAssistantSnapshotInput second_input = snapshot_input(std::nullopt);
  second_input.rules_content = "be thorough";
  auto second = run_task(repo_->upsert_assistant_snapshot(second_input));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->created_at, 5);
  EXPECT_GT((*second)->updated_at, 5);
  EXPECT_EQ((*second)->assistant_avatar_value, std::nullopt);
  EXPECT_EQ((*second)->rules_content, "be thorough");
  EXPECT_EQ(run_task(repo_->get_assistant_snapshot("c1")).value(), *second);

  // A mode outside auto/fixed is refused and the stored snapshot stays.
  ConversationAssistantSnapshotInput bad = snapshot_input(std::nullopt);
  bad.default_model_mode = "sometimes";
  expect_error(run_task(repo_->upsert_assistant_snapshot(bad)), DbError::Kind::Query, "");
  EXPECT_EQ(run_task(repo_->get_assistant_snapshot("c1")).value(), *second);

  EXPECT_EQ(run_task(repo_->delete_assistant_snapshot("c1")).value(), true);
  EXPECT_EQ(run_task(repo_->delete_assistant_snapshot("c1")).value(), false);
  EXPECT_EQ(run_task(repo_->get_assistant_snapshot("c1")).value(), std::nullopt);
}

// --- write transactions ---------------------------------------------------------

models::AssistantPreferenceFields preference_input() {
  return {.definition_id = "d1",
          .last_model_id = "m2",
          .last_permission_value = std::nullopt,
          .last_skill_ids = R"(["s2"])",
          .last_disabled_builtin_skill_ids = "[]",
          .last_mcp_ids = "[]"};
}

TEST_F(ConversationRepositoryTest, AWriteTransactionCommitsOrRollsBackEverythingTogether) {
  add_conversations_with_children();
  const ConversationRow before = *run_task(repo_->get("c1")).value();
  const auto snapshot_before = run_task(repo_->get_assistant_snapshot("c1")).value();

  // One write of every kind; each is read back inside, where the body sees
  // its own writes.
  auto write_everything = [&](bool commit) {
    return [&, commit](ConversationTx& tx) {
      EXPECT_TRUE(tx.update("c1", {.name = "renamed", .updated_at = 50}));
      auto row = tx.get("c1");
      EXPECT_TRUE(row && *row && (*row)->name == "renamed");
      auto snapshot = tx.upsert_assistant_snapshot(snapshot_input("🙂"));
      auto preference = tx.upsert_assistant_preference(preference_input());
      if (!snapshot || !*snapshot || !preference) {
        ADD_FAILURE() << "an upsert failed";
        return false;
      }
      EXPECT_EQ((*snapshot)->assistant_name, "Helper");
      EXPECT_EQ((*snapshot)->created_at, 1);  // the stored snapshot's
      EXPECT_EQ(tx.get_assistant_snapshot("c1").value(), *snapshot);
      EXPECT_EQ(tx.get_assistant_preference("d1").value(), *preference);
      auto definition = tx.get_assistant_definition_by_key("k1");
      EXPECT_TRUE(definition && *definition && (*definition)->definition_id == "d1");
      EXPECT_EQ(tx.delete_acp_session("c1").value(), true);
      EXPECT_EQ(tx.delete_acp_session("c1").value(), false);
      EXPECT_EQ(tx.clear_history("c1", 1).value(), true);
      return commit;
    };
  };

  // Rolled back: the body's choice, so write_transaction itself succeeds.
  ASSERT_TRUE(run_task(repo_->write_transaction(write_everything(false))));
  EXPECT_EQ(run_task(repo_->get("c1")).value(), before);
  EXPECT_EQ(run_task(repo_->get_assistant_snapshot("c1")).value(), snapshot_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_preferences"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM acp_session"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_artifacts"), 1);

  ASSERT_TRUE(run_task(repo_->write_transaction(write_everything(true))));
  ConversationRow expected = before;
  expected.name = "renamed";
  expected.updated_at = 50;
  EXPECT_EQ(run_task(repo_->get("c1")).value(), expected);
  auto snapshot = run_task(repo_->get_assistant_snapshot("c1")).value();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->assistant_name, "Helper");
  EXPECT_EQ(one<std::string>("SELECT last_skill_ids FROM assistant_preferences"), R"(["s2"])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM acp_session"), 0);
  // The cleared history is gone for readers at once and from the file
  // once purged.
  EXPECT_EQ(run_task(repo_->get_messages("c1", 1, 50, false)).value().total, 0);
  EXPECT_TRUE(run_task(repo_->list_artifacts("c1")).value().empty());
  while (run_task(repo_->purge_removed_rows("c1", 1)).value() > 0) {
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_artifacts"), 0);
}

TEST_F(ConversationRepositoryTest, AFailedStatementInsideATransactionIsTheBodysToJudge) {
  add_conversations_with_children();
  exec(
      "CREATE TRIGGER keep_conversations BEFORE DELETE ON conversations "
      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  struct Case {
    const char* name;
    bool commit;
    std::int64_t acp_rows;
    const char* conversation_name;
  };
  // Rolling back first leaves the fixture as it was for the second case.
  const Case cases[] = {
      {"rolled back: nothing changed", false, 1, "chat"},
      {"committed: the failed statement alone is undone", true, 0, "renamed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DbError> seen;
    auto done = run_task(repo_->write_transaction([&](ConversationTx& tx) {
      EXPECT_EQ(tx.delete_acp_session("c1").value(), true);
      EXPECT_TRUE(tx.update("c1", {.name = "renamed"}));
      auto removed = tx.remove("c1");
      if (!removed) seen = removed.error();
      return c.commit;
    }));
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->query_error()) << seen->message();
    EXPECT_EQ(seen->query_error()->detail(), "no");
    EXPECT_EQ(seen->query_error()->primary_code(), 19);  // SQLITE_CONSTRAINT
    EXPECT_EQ(count("SELECT COUNT(*) FROM acp_session"), c.acp_rows);
    EXPECT_EQ(one<std::string>("SELECT name FROM conversations WHERE id = 'c1'"),
              c.conversation_name);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c1'"), 1);
  }
}

TEST_F(ConversationRepositoryTest, AThrowingBodyRollsBackAndTheExceptionReachesTheCaller) {
  create(conversation("c1", 1));
  EXPECT_THROW(run_task(repo_->write_transaction([](ConversationTx& tx) -> bool {
                 EXPECT_TRUE(tx.update("c1", {.name = "renamed"}));
                 throw std::runtime_error("body failed");
               })),
               std::runtime_error);
  EXPECT_EQ(one<std::string>("SELECT name FROM conversations WHERE id = 'c1'"), "chat");
  // The connection went back to the pool usable.
  ASSERT_TRUE(run_task(repo_->write_transaction(
      [](ConversationTx& tx) { return tx.update("c1", {.name = "again"}).has_value(); })));
  EXPECT_EQ(one<std::string>("SELECT name FROM conversations WHERE id = 'c1'"), "again");
}

TEST_F(ConversationRepositoryTest, TransactionOperationsAnswerAsTheRepositoryDoes) {
  create(conversation("c1", 1));
  add_assistant_definition();
  exec("UPDATE assistant_definitions SET deleted_at = 5");
  ASSERT_TRUE(run_task(repo_->write_transaction([](ConversationTx& tx) {
    expect_error(tx.update("nope", {.name = "x"}), DbError::Kind::NotFound,
                 "Conversation 'nope' not found");
    EXPECT_TRUE(tx.update("nope", {}));  // nothing to write
    expect_error(tx.remove("nope"), DbError::Kind::NotFound, "Conversation 'nope' not found");
    EXPECT_EQ(tx.get("nope").value(), std::nullopt);
    EXPECT_EQ(tx.get_assistant_snapshot("c1").value(), std::nullopt);
    EXPECT_EQ(tx.get_assistant_definition_by_key("k1").value(), std::nullopt);  // deleted
    EXPECT_EQ(tx.get_assistant_preference("d1").value(), std::nullopt);
    EXPECT_EQ(tx.delete_acp_session("c1").value(), false);
    ConversationAssistantSnapshotInput bad = snapshot_input(std::nullopt);
    bad.default_model_mode = "sometimes";
    expect_error(tx.upsert_assistant_snapshot(bad), DbError::Kind::Query, "");
    return true;
  })));
}

TEST_F(ConversationRepositoryTest, AConversationScopedMessageUpdateInATransactionStaysInside) {
  add_conversations_with_children();
  ASSERT_TRUE(run_task(repo_->write_transaction([](ConversationTx& tx) {
    // c2's writer naming c1's message: NotFound, and c1's row is untouched.
    expect_error(tx.update_conversation_message("c2", "m1", {.content = R"({"x":1})"}),
                 DbError::Kind::NotFound, "Message 'm1' not found");
    EXPECT_TRUE(tx.update_conversation_message("c2", "m1", {}));  // nothing to write
    EXPECT_TRUE(tx.update_conversation_message(
        "c1", "m1", {.content = R"({"x":2})", .status = std::string("finish"), .hidden = true}));
    expect_error(tx.update_conversation_message("c1", "m1", {.status = std::string("done")}),
                 DbError::Kind::Query, "");
    return true;
  })));
  EXPECT_EQ(one<std::string>("SELECT content || status || hidden FROM messages WHERE id = 'm1'"),
            R"({"x":2}finish1)");
  EXPECT_EQ(one<std::string>("SELECT content FROM messages WHERE id = 'm2'"), "{}");
}

TEST_F(ConversationRepositoryTest, ACreationTransactionStoresRowSessionAndRuntimeTogether) {
  const AcpSessionRowInput session{.conversation_id = "c1",
                                   .agent_backend = "claude",
                                   .agent_source = "builtin",
                                   .agent_id = "a1"};
  auto create_all = [&](bool commit) {
    return [&, commit](ConversationTx& tx) {
      EXPECT_TRUE(tx.create(conversation("c1", 7)));
      auto row = tx.create_acp_session(session);
      EXPECT_TRUE(row && row->agent_id == "a1" && row->session_status == "idle" &&
                  row->session_config == "{}");
      EXPECT_EQ(tx.save_acp_runtime_state("c1", {.current_model_id = std::string("m")}).value(),
                true);
      return commit;
    };
  };
  ASSERT_TRUE(run_task(repo_->write_transaction(create_all(false))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM acp_session"), 0);

  ASSERT_TRUE(run_task(repo_->write_transaction(create_all(true))));
  EXPECT_EQ(run_task(repo_->get("c1")).value(), conversation("c1", 7));
  EXPECT_EQ(one<std::string>("SELECT session_config FROM acp_session WHERE conversation_id = 'c1'"),
            R"({"runtime":{"current_model_id":"m"}})");
}

TEST_F(ConversationRepositoryTest, CreationOperationsInATransactionFailAsTheRepositoriesDo) {
  create(conversation("c1", 1));
  ASSERT_TRUE(run_task(repo_->write_transaction([](ConversationTx& tx) {
    // A clashing id and an unknown user are both plain query failures.
    expect_error(tx.create(conversation("c1", 2)), DbError::Kind::Query, "");
    expect_error(tx.create(conversation("c2", 2, "nobody")), DbError::Kind::Query, "");
    const AcpSessionRowInput session{
        .conversation_id = "c1", .agent_backend = "", .agent_source = "builtin", .agent_id = ""};
    EXPECT_TRUE(tx.create_acp_session(session));
    expect_error(tx.create_acp_session(session), DbError::Kind::Conflict,
                 "acp_session row for conversation 'c1' already exists");
    // No row: nothing written; nothing to change: true without a look.
    EXPECT_EQ(tx.save_acp_runtime_state("c9", {.current_mode_id = std::string("m")}).value(),
              false);
    EXPECT_EQ(tx.save_acp_runtime_state("c9", {}).value(), true);
    auto bad = tx.save_acp_runtime_state("c1", {.context_usage = std::string("{")});
    EXPECT_TRUE(!bad && bad.error().kind() == DbError::Kind::Init &&
                bad.error().payload_text().starts_with("invalid context_usage JSON: "));
    return true;
  })));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
  EXPECT_EQ(one<std::string>("SELECT session_config FROM acp_session WHERE conversation_id = 'c1'"),
            "{}");
}

TEST_F(ConversationRepositoryTest, UpdateExtraIfUnchangedWritesOnlyOverTheExpectedText) {
  struct Case {
    const char* name;
    const char* id;
    const char* expected_extra;
    bool updated;
  };
  const Case cases[] = {
      {"the stored text", "c1", R"({"a":1})", true},
      {"the same JSON written differently", "c1", R"({"a": 1})", false},
      {"a stale text", "c1", R"({"a":0})", false},
      {"an unknown conversation", "nope", R"({"a":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM conversations");
    create(conversation("c1", 20, kUser, R"({"a":1})"));
    std::expected<bool, DbError> answer = false;
    ASSERT_TRUE(run_task(repo_->write_transaction([&](ConversationTx& tx) {
      answer = tx.update_extra_if_unchanged(c.id, c.expected_extra, R"({"a":2})");
      return true;
    })));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, c.updated);
    ConversationRow expected =
        conversation("c1", 20, kUser, c.updated ? R"({"a":2})" : R"({"a":1})");
    EXPECT_EQ(run_task(repo_->get("c1")).value(), expected);  // updated_at untouched
  }
}

// Adds the key "k{i}" to c1's extra by reading, merging and writing it back
// in one transaction.
base::Task<void> add_extra_key(std::shared_ptr<IConversationRepository> repo, int i,
                               std::atomic<int>* failures) {
  std::function<bool(ConversationTx&)> body = [i, failures](ConversationTx& tx) {
    auto row = tx.get("c1");
    if (!row || !*row) {
      failures->fetch_add(1);
      return false;
    }
    auto parsed = base::parse_json((*row)->extra);
    if (!parsed) {
      failures->fetch_add(1);
      return false;
    }
    parsed->value[fmt::format("k{}", i)] = i;
    return tx.update("c1", {.extra = base::dump_compact(parsed->value)}).has_value();
  };
  auto done = co_await repo->write_transaction(std::move(body));
  if (!done) failures->fetch_add(1);
}

TEST_F(ConversationRepositoryTest, ConcurrentReadMergeWritesLoseNoKey) {
  create(conversation("c1", 1));
  constexpr int kWriters = 50;
  std::atomic<int> failures{0};
  std::vector<base::Task<void>> tasks;
  for (int i = 0; i < kWriters; ++i) tasks.push_back(add_extra_key(repo_, i, &failures));
  testing::run_parallel(std::move(tasks), 4);
  EXPECT_EQ(failures.load(), 0);
  auto extra = base::parse_json(run_task(repo_->get("c1")).value()->extra);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->value.size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(extra->value.value(fmt::format("k{}", i), -1), i);
}

TEST_F(ConversationRepositoryTest, AClosedDatabaseFailsWithAQueryError) {
  db().close_sync();
  expect_error(run_task(repo_->get("c1")), DbError::Kind::Query, "");
  expect_error(run_task(repo_->list_paginated(std::string(kUser), {})), DbError::Kind::Query, "");
  // No transaction could begin: the body is not called.
  bool called = false;
  expect_error(run_task(repo_->write_transaction([&](ConversationTx&) { return called = true; })),
               DbError::Kind::Query, "");
  EXPECT_FALSE(called);
}

// --- writes under contention ------------------------------------------------------

// Writers through the repository while another program holds the file's
// write lock and while the writers themselves keep it busy: every write
// waits its turn and lands.

constexpr int kStreamWriters = 8;  // more than the pool's connections
constexpr int kStreamMessages = 2;
constexpr int kStreamUpdates = 8;
// How long each write of the conversation tables keeps the write lock: a
// commit on a disk busy with other work.
constexpr int kWriteHoldMs = 10;
// How long the other program holds the lock, of the 5 s a write may wait.
constexpr auto kForeignHold = std::chrono::seconds(4);

MessageRow message(const std::string& id, const std::string& conversation_id) {
  return MessageRow{.id = id,
                    .conversation_id = conversation_id,
                    .msg_id = id,
                    .type = "text",
                    .content = R"({"content":""})",
                    .position = "left",
                    .status = "work",
                    .hidden = false,
                    .created_at = 1};
}

std::string streamed(int update) { return fmt::format(R"({{"content":"part {}"}})", update); }

// sleep_ms(n): a SQL function that sleeps, on every connection the process
// opens while it is registered, so that triggers can make writes slow.
void sleep_ms(sqlite3_context* context, int, sqlite3_value** argv) {
  std::this_thread::sleep_for(std::chrono::milliseconds(sqlite3_value_int(argv[0])));
  sqlite3_result_null(context);
}
int register_sleep_ms(sqlite3* db, const char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "sleep_ms", 1, SQLITE_UTF8, nullptr, sleep_ms, nullptr,
                                 nullptr);
}
using AutoExtension = void (*)();
const auto kSleepExtension = reinterpret_cast<AutoExtension>(&register_sleep_ms);

// A connection of another program: opened with the C API, not through the
// pool, with the settings any program would choose.
class ForeignConnection {
 public:
  explicit ForeignConnection(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    exec("PRAGMA journal_mode = WAL");
  }
  ~ForeignConnection() { sqlite3_close_v2(db_); }
  ForeignConnection(const ForeignConnection&) = delete;
  ForeignConnection& operator=(const ForeignConnection&) = delete;

  void exec(const char* sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
  }

 private:
  sqlite3* db_ = nullptr;
};

// What went wrong, from any thread.
class Failures {
 public:
  void add(const std::string& what, const DbError& error) {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{}: {}", what, error.message()));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// One writer's turn, the way the stream persistence writes it: the
// conversation, then each message inserted and rewritten as text arrives,
// then every message and the conversation finished in one transaction.
// Every argument of a co_await is named: GCC 12 destroys temporaries owning
// resources twice there.
base::Task<void> stream_turn(std::shared_ptr<SqliteConversationRepository> repo, int writer,
                             Failures& failures) {
  const std::string id = fmt::format("c{}", writer);
  ConversationRow row = conversation(id, 1);
  auto created = co_await repo->create(std::move(row));
  if (!created) {
    failures.add(id, created.error());
    co_return;
  }
  for (int m = 0; m < kStreamMessages; ++m) {
    const std::string msg = fmt::format("{}-m{}", id, m);
    MessageRow inserted_row = message(msg, id);
    auto inserted = co_await repo->insert_message(std::move(inserted_row));
    if (!inserted) failures.add(msg + " insert", inserted.error());
    for (int u = 1; u <= kStreamUpdates; ++u) {
      MessageRowUpdate update{.content = streamed(u)};
      auto updated = co_await repo->update_conversation_message(id, msg, std::move(update));
      if (!updated) failures.add(fmt::format("{} update {}", msg, u), updated.error());
    }
  }
  std::function<bool(ConversationTx&)> finish = [id](ConversationTx& tx) {
    for (int m = 0; m < kStreamMessages; ++m) {
      MessageRowUpdate update;
      update.status = std::string("finish");
      if (!tx.update_conversation_message(id, fmt::format("{}-m{}", id, m), update)) return false;
    }
    ConversationRowUpdate done{.status = std::string("finished")};
    return tx.update(id, done).has_value();
  };
  auto finished = co_await repo->write_transaction(std::move(finish));
  if (!finished) failures.add(id + " finish", finished.error());
}

class ConversationWriteContentionTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_auto_extension(kSleepExtension), SQLITE_OK);
    RepositoryTest::SetUp();
    for (const char* event : {"INSERT", "UPDATE"}) {
      for (const char* table : {"conversations", "messages"}) {
        exec(
            fmt::format("CREATE TRIGGER slow_{0}_{1} AFTER {0} ON {1} BEGIN SELECT sleep_ms({2}); "
                        "END",
                        event, table, kWriteHoldMs));
      }
    }
  }
  void TearDown() override {
    RepositoryTest::TearDown();
    sqlite3_cancel_auto_extension(kSleepExtension);
  }
};

// Eight writers, more than the pool has connections, stream into a
// conversation each on a multi-threaded io_context while another program
// holds the write lock for 4 s: the writers that waited from the start
// have 1 s left when it lets go, and the others keep the lock busy then.
// None may give up, and every row must be there.
TEST_F(ConversationWriteContentionTest, EveryWriteLandsWhileTheLockIsHeldAndBusy) {
  auto repo = std::make_shared<SqliteConversationRepository>(db());
  ForeignConnection foreign(db().path());
  foreign.exec("BEGIN IMMEDIATE");
  foreign.exec(
      "INSERT INTO users (id, username, password_hash, created_at, updated_at) "
      "VALUES ('foreign', 'foreign', '', 1, 1)");

  Failures failures;
  std::vector<base::Task<void>> tasks;
  for (int w = 0; w < kStreamWriters; ++w) tasks.push_back(stream_turn(repo, w, failures));
  std::thread release([&] {
    std::this_thread::sleep_for(kForeignHold);
    foreign.exec("COMMIT");
  });
  testing::run_parallel(std::move(tasks), 4);
  release.join();

  EXPECT_TRUE(failures.lines().empty()) << fmt::format("{}", fmt::join(failures.lines(), "\n"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE status = 'finished'"), kStreamWriters);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM messages WHERE status = 'finish' AND "
                              "content = '{}'",
                              streamed(kStreamUpdates))),
            kStreamWriters * kStreamMessages);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'foreign'"), 1);
}

}  // namespace
}  // namespace quroui::db
