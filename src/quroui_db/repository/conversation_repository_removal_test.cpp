// Deleting a conversation in bounded steps: gone for every reader with the
// first step, its bulk left to later steps that touch nothing else.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

// --- a reset: the history goes, the conversation stays ------------------------------

class ConversationResetTest : public ConversationRemovalTest {
 protected:
  // A reset's clearing, as the conversation service writes it: true when
  // rows are left for the purge.
  bool clear(const std::string& id) {
    std::optional<bool> left;
    auto done = run_task(repo_->write_transaction([&](ConversationTx& tx) {
      auto cleared = tx.clear_history(id, kBatch);
      if (!cleared) return false;
      left = *cleared;
      return true;
    }));
    EXPECT_TRUE(done && left) << (done ? "clear_history failed" : done.error().message());
    return left.value_or(false);
  }

  void purge_all(const std::string& id) {
    for (;;) {
      auto step = run_task(repo_->purge_removed_rows(id, kBatch));
      ASSERT_TRUE(step) << step.error().message();
      if (*step == 0) return;
    }
  }

  void add_message(const std::string& id, const std::string& conversation, std::int64_t at) {
    auto added = run_task(repo_->insert_message({.id = id,
                                                 .conversation_id = conversation,
                                                 .msg_id = "m-" + id,
                                                 .type = "text",
                                                 .content = R"({"content":"needle new"})",
                                                 .position = "left",
                                                 .status = "work",
                                                 .created_at = at}));
    ASSERT_TRUE(added) << added.error().message();
  }

  std::vector<std::string> page_ids(const std::string& id, std::uint32_t page, std::uint32_t size,
                                    bool descending) {
    auto read = run_task(repo_->get_messages(id, page, size, descending));
    EXPECT_TRUE(read) << read.error().message();
    std::vector<std::string> ids;
    if (read) {
      for (const auto& row : read->items) ids.push_back(row.id);
    }
    return ids;
  }
};

TEST_F(ConversationResetTest, TheClearedHistoryIsGoneForEveryReaderAndWritersAtOnce) {
  // Open runtime rows of the conversation, which the start-up recovery
  // would otherwise close.
  exec("UPDATE messages SET position = 'left', status = 'work', msg_id = 'm-' || id");
  ASSERT_TRUE(clear("big"));
  EXPECT_EQ(rows_of("big"), 18) << "a batch went at once, the rest is left to the purge";

  EXPECT_TRUE(run_task(repo_->get("big")).value().has_value()) << "the conversation stays";
  auto page = run_task(repo_->get_messages("big", 1, 50, false)).value();
  EXPECT_EQ(page.total, 0);
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(run_task(repo_->get_message("big", "big-1")).value(), std::nullopt);
  EXPECT_EQ(run_task(repo_->get_message_by_msg_id("big", "m-big-1", "text")).value(), std::nullopt);
  expect_error(run_task(repo_->update_conversation_message("big", "big-1", {.hidden = true})),
               DbError::Kind::NotFound, "Message 'big-1' not found");
  expect_error(run_task(repo_->update_message("big-2", {.hidden = true})), DbError::Kind::NotFound,
               "Message 'big-2' not found");
  auto hits = run_task(repo_->search_messages("system_default_user", "needle", 1, 50)).value();
  ASSERT_EQ(hits.total, 1);
  EXPECT_EQ(hits.items[0].conversation_id, "keep");
  const auto open_rows = run_task(repo_->list_stale_runtime_messages()).value();
  EXPECT_EQ(open_rows.size(), 1u) << "keep's";
  for (const auto& open : open_rows) {
    EXPECT_NE(open.conversation_id, "big") << open.id;
  }
  EXPECT_TRUE(run_task(repo_->list_artifacts("big")).value().empty());
  EXPECT_EQ(run_task(repo_->get_artifact("big", "a1")).value(), std::nullopt);
  EXPECT_EQ(run_task(repo_->update_artifact_status("big", "a2", "dismissed", 9)).value(),
            std::nullopt);
  auto saved = run_task(repo_->mark_skill_suggest_artifacts_saved("job", 9)).value();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, "k1");
  // A restart takes the purge up again.
  EXPECT_EQ(run_task(repo_->list_removed_with_rows()).value(), std::vector<std::string>{"big"});

  // What comes after the reset is there, and stays through the purge.
  add_message("new-1", "big", 100);
  std::vector<std::int64_t> steps;
  for (;;) {
    auto step = run_task(repo_->purge_removed_rows("big", kBatch));
    ASSERT_TRUE(step) << step.error().message();
    steps.push_back(*step);
    EXPECT_EQ(page_ids("big", 1, 50, false), std::vector<std::string>{"new-1"});
    EXPECT_EQ(run_task(repo_->get_messages("big", 1, 50, false)).value().total, 1);
    if (*step == 0) break;
  }
  EXPECT_EQ(steps, (std::vector<std::int64_t>{10, 8, 0}));
  EXPECT_EQ(rows_of("big"), 1);
  EXPECT_EQ(rows_of("keep"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_resets"), 0);
  EXPECT_EQ(run_task(repo_->list_removed_with_rows()).value(), std::vector<std::string>{});
  EXPECT_FALSE(clear("keep")) << "a short history goes whole at once";
  EXPECT_EQ(rows_of("keep"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation_resets"), 0);
}

TEST_F(ConversationResetTest, RowsWrittenAfterAResetStayWhenTheTablesLargestRowsAreGone) {
  // "keep" holds the largest row numbers of both tables; once it is
  // deleted, the largest left are cleared rows of "big", and SQLite's own
  // choice of the next number would fall at or below the reset's mark.
  ASSERT_TRUE(clear("big"));
  ASSERT_FALSE(run_task(repo_->remove_in_steps("keep", kBatch)).value());
  ASSERT_EQ(run_task(repo_->purge_removed_rows("big", kBatch)).value(), kBatch);

  add_message("new-1", "big", 100);
  EXPECT_EQ(page_ids("big", 1, 50, false), std::vector<std::string>{"new-1"});
  // A suggestion keeps its id (conversation and job) across a reset: the
  // new one is a new row, not an update of the cleared one.
  auto suggested = run_task(repo_->upsert_artifact({.id = "a1",
                                                    .conversation_id = "big",
                                                    .cron_job_id = "job",
                                                    .kind = "skill_suggest",
                                                    .status = "pending",
                                                    .payload = "{}",
                                                    .created_at = 100,
                                                    .updated_at = 100}));
  ASSERT_TRUE(suggested) << suggested.error().message();
  auto listed = run_task(repo_->list_artifacts("big")).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "a1");
  EXPECT_EQ(listed[0].status, "pending");

  purge_all("big");
  EXPECT_EQ(rows_of("big"), 2) << "the new message and the new suggestion";
  EXPECT_EQ(page_ids("big", 1, 50, false), std::vector<std::string>{"new-1"});
  EXPECT_EQ(run_task(repo_->list_artifacts("big")).value().size(), 1u);
}

TEST_F(ConversationResetTest, PagesAfterAResetCountOnlyTheNewRowsWhileTheOldAreBeingPurged) {
  // A cleared row later than everything new (the clock went back), and
  // enough new rows for page anchors.
  exec("UPDATE messages SET created_at = 1000000 WHERE id = 'big-25'");
  ASSERT_TRUE(clear("big"));
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string id = fmt::format("new-{:03}", i);
    add_message(id, "big", 100 + i);
    expected.push_back(id);
  }
  std::vector<std::string> reversed(expected.rbegin(), expected.rend());
  auto expect_pages = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(run_task(repo_->get_messages("big", 1, 100, false)).value().total, 300);
    for (std::uint32_t page = 1; page <= 3; ++page) {
      const auto from = static_cast<std::ptrdiff_t>((page - 1) * 100);
      EXPECT_EQ(page_ids("big", page, 100, false),
                std::vector<std::string>(expected.begin() + from, expected.begin() + from + 100))
          << "ascending page " << page;
      EXPECT_EQ(page_ids("big", page, 100, true),
                std::vector<std::string>(reversed.begin() + from, reversed.begin() + from + 100))
          << "descending page " << page;
    }
  };
  expect_pages("cleared rows still stored");
  ASSERT_EQ(run_task(repo_->purge_removed_rows("big", kBatch)).value(), kBatch);
  expect_pages("part purged");
  purge_all("big");
  expect_pages("purged");
}

}  // namespace
}  // namespace quroui::db
