#include "quroui_db/repository/conversation_repository.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::ConversationRow;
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
  create(conversation("c1", 1));
  create(conversation("c2", 1));
  exec(R"(
    INSERT INTO messages (id, conversation_id, type, content, created_at) VALUES
      ('m1', 'c1', 'text', '{}', 1), ('m2', 'c2', 'text', '{}', 1);
    INSERT INTO conversation_artifacts (id, conversation_id, kind, created_at, updated_at)
      VALUES ('a1', 'c1', 'cron_trigger', 1, 1);
    INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, name,
      agent_backend, rule_resource_type, default_model_mode, default_permission_mode,
      default_skills_mode, default_mcps_mode, created_at, updated_at)
      VALUES ('d1', 'k1', 'user', 'user', 'A', 'claude', 'none', 'auto', 'auto', 'auto', 'auto',
              1, 1);
    INSERT INTO conversation_assistant_snapshots (conversation_id, assistant_definition_id,
      assistant_key, assistant_source, assistant_name, agent_backend, default_model_mode,
      default_permission_mode, default_skills_mode, default_mcps_mode, created_at, updated_at)
      VALUES ('c1', 'd1', 'k1', 'user', 'A', 'claude', 'auto', 'auto', 'auto', 'auto', 1, 1);
    INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id)
      VALUES ('c1', 'claude', 'builtin', '2d23ff1c');
  )");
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
  exec(R"(
    INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, name,
      agent_backend, rule_resource_type, default_model_mode, default_permission_mode,
      default_skills_mode, default_mcps_mode, created_at, updated_at)
      VALUES ('d1', 'k1', 'user', 'user', 'A', 'claude', 'none', 'auto', 'auto', 'auto', 'auto',
              1, 1);
  )");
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

TEST_F(ConversationRepositoryTest, AClosedDatabaseFailsWithAQueryError) {
  db().close_sync();
  expect_error(run_task(repo_->get("c1")), DbError::Kind::Query, "");
  expect_error(run_task(repo_->list_paginated(std::string(kUser), {})), DbError::Kind::Query, "");
}

}  // namespace
}  // namespace quroui::db
