// Deleting a conversation in bounded steps: gone for every reader with the
// first step, its bulk left to later steps that touch nothing else.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quroui_db/repository/conversation_repository.h"
#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using testing::expect_error;
using testing::run_task;

constexpr std::int64_t kBatch = 10;

class ConversationRemovalTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    if (HasFatalFailure()) return;
    repo_ = std::make_shared<SqliteConversationRepository>(db());
    // "big" has 25 messages (more than two batches) that all hold the word
    // "needle", three artifacts, a snapshot, an ACP session and a channel
    // session; "keep" shares the scheduled job and the word.
    exec(R"(
      INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES
        ('big', 'system_default_user', 'Big', 'acp', 1, 2),
        ('keep', 'system_default_user', 'Keep', 'acp', 1, 1);
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25)
        INSERT INTO messages (id, conversation_id, type, content, created_at)
        SELECT 'big-' || i, 'big', 'text', '{"content":"needle ' || i || '"}', i FROM n;
      INSERT INTO messages (id, conversation_id, type, content, created_at) VALUES
        ('keep-1', 'keep', 'text', '{"content":"needle kept"}', 1);
      INSERT INTO conversation_artifacts (id, conversation_id, cron_job_id, kind, created_at,
        updated_at) VALUES
        ('a1', 'big', 'job', 'skill_suggest', 1, 1), ('a2', 'big', 'job', 'cron_trigger', 2, 2),
        ('a3', 'big', 'job', 'cron_trigger', 3, 3), ('k1', 'keep', 'job', 'skill_suggest', 1, 1);
      INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id)
        VALUES ('big', 'claude', 'builtin', 'agent-1');
      INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at)
        VALUES ('u1', 'p1', 'telegram', 1);
      INSERT INTO assistant_sessions (id, user_id, agent_type, conversation_id, created_at,
        last_activity) VALUES ('s1', 'u1', 'acp', 'big', 1, 1);
    )");
    add_assistant_definition();
    add_assistant_snapshot("big");
  }

  std::int64_t rows_of(const std::string& id) {
    return count("SELECT (SELECT COUNT(*) FROM messages WHERE conversation_id = '" + id +
                 "') + (SELECT COUNT(*) FROM conversation_artifacts WHERE conversation_id = '" +
                 id + "')");
  }

  std::shared_ptr<IConversationRepository> repo_;
};

TEST_F(ConversationRemovalTest, TheFirstStepHidesTheConversationAndLaterStepsTakeTheRest) {
  auto first = run_task(repo_->remove_in_steps("big", kBatch));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first) << "15 messages are left";
  EXPECT_EQ(rows_of("big"), 15);

  // Gone for every reader at once, the small tables with it.
  EXPECT_EQ(run_task(repo_->get("big")).value(), std::nullopt);
  auto listed = run_task(repo_->list_paginated("system_default_user", {})).value();
  ASSERT_EQ(listed.items.size(), 1u);
  EXPECT_EQ(listed.items[0].id, "keep");
  auto hits = run_task(repo_->search_messages("system_default_user", "needle", 1, 50)).value();
  ASSERT_EQ(hits.total, 1);
  EXPECT_EQ(hits.items[0].conversation_id, "keep");
  auto saved = run_task(repo_->mark_skill_suggest_artifacts_saved("job", 9)).value();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, "k1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM acp_session WHERE conversation_id = 'big'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_assistant_snapshots"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_message_counts WHERE conversation_id = 'big'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_sessions WHERE conversation_id IS NULL"), 1);
  EXPECT_EQ(run_task(repo_->list_removed_with_rows()).value(), std::vector<std::string>{"big"});

  // Every pooled connection enforces foreign keys again.
  std::vector<PooledConnection> held;
  for (std::size_t n = db().pool().size(); n > 0; --n) {
    auto conn = db().pool().acquire();
    ASSERT_TRUE(conn);
    EXPECT_TRUE((*conn)->enforces_foreign_keys());
    held.push_back(std::move(*conn));
  }
  held.clear();

  // A batch per step, then nothing; the other conversation is untouched.
  std::vector<std::int64_t> steps;
  for (;;) {
    auto step = run_task(repo_->purge_removed_rows("big", kBatch));
    ASSERT_TRUE(step) << step.error().message();
    steps.push_back(*step);
    if (*step == 0) break;
  }
  EXPECT_EQ(steps, (std::vector<std::int64_t>{10, 5, 0}));
  EXPECT_EQ(rows_of("big"), 0);
  EXPECT_EQ(rows_of("keep"), 2);
  EXPECT_EQ(run_task(repo_->list_removed_with_rows()).value(), std::vector<std::string>{});
  expect_error(run_task(repo_->remove_in_steps("big", kBatch)), DbError::Kind::NotFound,
               "Conversation 'big' not found");
}

TEST_F(ConversationRemovalTest, ASmallConversationGoesWholeAndAnExistingOneIsNeverPurged) {
  EXPECT_EQ(run_task(repo_->purge_removed_rows("keep", kBatch)).value(), 0);
  EXPECT_EQ(rows_of("keep"), 2);
  EXPECT_EQ(run_task(repo_->remove_in_steps("keep", kBatch)).value(), false);
  EXPECT_EQ(rows_of("keep"), 0);
  EXPECT_EQ(run_task(repo_->list_removed_with_rows()).value(), std::vector<std::string>{});

  // A first step that fails keeps everything, and the connection enforces
  // foreign keys again: a message of no conversation is still refused.
  exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON acp_session "
      "BEGIN SELECT RAISE(ABORT, 'row is protected'); END;");
  expect_error(run_task(repo_->remove_in_steps("big", kBatch)), DbError::Kind::Query, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id = 'big'"), 1);
  EXPECT_EQ(rows_of("big"), 28);
  expect_error(run_task(repo_->insert_message({.id = "orphan",
                                               .conversation_id = "nobody",
                                               .type = "text",
                                               .content = "{}",
                                               .created_at = 1})),
               DbError::Kind::Query, "");
}

}  // namespace
}  // namespace quroui::db
