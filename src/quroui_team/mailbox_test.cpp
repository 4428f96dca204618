#include "quroui_team/mailbox.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quroui_team/team_db_test_fixture.h"

namespace quroui::team {
namespace {

class MailboxTest : public testing::TeamDbTest {
 protected:
  void SetUp() override {
    TeamDbTest::SetUp();
    mailbox_.emplace(repo_);
  }
  // A stored message row; `created_at` orders the fixture.
  void seed(const char* id, const char* team, const char* to, const char* type, int read,
            int created_at) {
    exec(std::string("INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, "
                     "content, read, created_at) VALUES ('") +
         id + "', '" + team + "', '" + to + "', 's9', '" + type + "', 'hi " + id + "', " +
         std::to_string(read) + ", " + std::to_string(created_at) + ")");
  }
  std::optional<Mailbox> mailbox_;
};

// What a write stores, column by column as the sqlite3 tool shows it, and
// that the answer is the stored row read back.
TEST_F(MailboxTest, WriteStoresTheMessageUnread) {
  struct Case {
    MailboxMessageType type;
    std::optional<std::string> summary;
    std::optional<std::vector<std::string>> files;
    const char* columns;  // type|summary|files|read, "<null>" for NULL
  };
  const Case cases[] = {
      {MailboxMessageType::Message, std::nullopt, std::nullopt, "message|<null>|<null>|0"},
      {MailboxMessageType::Message, "s", std::vector<std::string>{}, "message|s|<null>|0"},
      {MailboxMessageType::IdleNotification, std::nullopt,
       std::vector<std::string>{"a.txt", "dir/b c.md"},
       R"(idle_notification|<null>|["a.txt","dir/b c.md"]|0)"},
      {MailboxMessageType::ShutdownRequest, "why", std::vector<std::string>{"\"q\".txt"},
       R"(shutdown_request|why|["\"q\".txt"]|0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    auto written =
        run(mailbox_->write_with_files("t1", "s1", "s2", "body", c.type, c.summary, c.files));
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(sql_value("SELECT type, ifnull(summary, '<null>'), ifnull(files, '<null>'), read "
                        "FROM mailbox WHERE id = '" +
                        written->id + "'"),
              c.columns);
    EXPECT_EQ(written->files, c.files && !c.files->empty() ? c.files : std::nullopt);
    auto unread = run(mailbox_->peek_unread("t1", "s1"));
    ASSERT_TRUE(unread);
    ASSERT_FALSE(unread->empty());
    EXPECT_EQ(unread->back(), *written);
    EXPECT_EQ(written->from_agent_id, "s2");
    EXPECT_EQ(written->content, "body");
  }
}

TEST_F(MailboxTest, PeekUnreadIsOldestFirstAndMarksNothing) {
  seed("m3", "t1", "s1", "message", 0, 30);
  seed("m1", "t1", "s1", "idle_notification", 0, 10);
  seed("m4", "t1", "s1", "message", 1, 5);
  seed("m5", "t1", "s2", "message", 0, 1);
  seed("m6", "t2", "s1", "message", 0, 1);
  for (int pass = 0; pass < 2; ++pass) {
    auto unread = run(mailbox_->peek_unread("t1", "s1"));
    ASSERT_TRUE(unread);
    std::vector<std::string> ids;
    for (const auto& m : *unread) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m3"}));
  }
  EXPECT_EQ(sql_value("SELECT count(*) FROM mailbox WHERE read = 0"), "4");
}

// Every unread row of the named slots of the team is marked, past the
// repository's 500-id statements too; nothing else changes.
TEST_F(MailboxTest, MarkAllUnreadForAgentsRead) {
  struct Case {
    std::vector<std::string> agents;
    std::size_t marked;
    const char* still_unread;
  };
  const Case cases[] = {
      {{"s1", "s2"}, 1203, "m5|m6"},
      {{"s2"}, 1, "m1|m5|m6|s1-bulk"},
      {{}, 0, "m1|m2|m5|m6|s1-bulk"},
      {{"nobody"}, 0, "m1|m2|m5|m6|s1-bulk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.still_unread);
    exec("DELETE FROM mailbox");
    seed("m1", "t1", "s1", "message", 0, 10);
    seed("m2", "t1", "s2", "message", 0, 11);
    seed("m3", "t1", "s1", "message", 1, 12);
    seed("m5", "t1", "s3", "message", 0, 13);
    seed("m6", "t2", "s1", "message", 0, 14);
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
        "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, read, "
        "created_at) SELECT 'b' || i, 't1', 's1', 's9', 'message', 'x', 0, 100 + i FROM n");
    auto marked = run(mailbox_->mark_all_unread_for_agents_read("t1", c.agents));
    ASSERT_TRUE(marked) << marked.error().to_string();
    EXPECT_EQ(*marked, c.marked);
    EXPECT_EQ(sql_value("SELECT group_concat(g, '|') FROM (SELECT DISTINCT CASE WHEN id LIKE 'b%' "
                        "THEN 's1-bulk' ELSE id END AS g FROM mailbox WHERE read = 0 ORDER BY g)"),
              c.still_unread);
  }
}

}  // namespace
}  // namespace quroui::team
