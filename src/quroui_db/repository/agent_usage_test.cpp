#include "quroui_db/repository/agent_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using testing::run_task;

// Rows that name agent "gone" in every way a row can, beside rows that
// name another agent, a preset of the same id and settings that are not
// JSON.
class AgentUsageTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    exec(R"(
      INSERT INTO conversations (id, user_id, name, type, extra, created_at, updated_at) VALUES
        ('c-old', 'system_default_user', 'Old chat', 'acp', '{"agent_id":"gone"}', 1, 1),
        ('c-new', 'system_default_user', 'New chat', 'acp', '{"agent_id":"gone"}', 1, 5),
        ('c-mate', 'system_default_user', 'Mate', 'acp',
         '{"agent_id":"gone","teamId":"t1","slot_id":"s2"}', 1, 9),
        ('c-other', 'system_default_user', 'Other', 'acp', '{"agent_id":"kept"}', 1, 9),
        ('c-odd', 'system_default_user', 'Odd', 'acp', '{"legacy_invalid_extra":"x"}', 1, 9);
      INSERT INTO teams (id, name, agents, created_at, updated_at) VALUES
        ('t1', 'Builders', '[{"slot_id":"s1","name":"Lead","custom_agent_id":"kept"},
                             {"slot_id":"s2","name":"Mate","custom_agent_id":"gone"},
                             {"slot_id":"s3","name":"Helper","custom_agent_id":"gone"}]', 1, 1),
        ('t2', 'Another', '[{"slot_id":"s1","name":"Solo","custom_agent_id":"kept"}]', 1, 1),
        ('t3', 'Broken', 'not json', 1, 1);
      INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, payload_message,
                             execution_mode, agent_config, conversation_id, agent_type, created_by,
                             created_at, updated_at) VALUES
        ('j-own', 'Nightly', 'every', '60000', 'hi', 'new_conversation',
         '{"backend":"acp","name":"Gone","custom_agent_id":"gone"}', '', 'acp', 'user', 1, 1),
        ('j-bound', 'Bound', 'every', '60000', 'hi', 'existing', NULL, 'c-old', 'acp', 'user',
         1, 1),
        ('j-preset', 'Preset', 'every', '60000', 'hi', 'new_conversation',
         '{"backend":"acp","name":"P","custom_agent_id":"gone","is_preset":true}', '', 'acp',
         'user', 1, 1),
        ('j-other', 'Other', 'every', '60000', 'hi', 'existing', NULL, 'c-other', 'acp', 'user',
         1, 1);
    )");
  }
};

TEST_F(AgentUsageTest, ListsEveryConversationMemberAndJobThatNamesTheAgent) {
  AgentUsageQuery usage(db());
  auto users = run_task(usage.users_of("gone"));
  ASSERT_TRUE(users) << users.error().message();
  std::vector<std::string> conversations, members, jobs;
  for (const auto& c : users->conversations) conversations.push_back(c.id + ":" + c.name);
  for (const auto& m : users->team_members)
    members.push_back(m.team_id + ":" + m.team_name + ":" + m.member_name);
  for (const auto& j : users->jobs) jobs.push_back(j.id + ":" + j.name);
  EXPECT_EQ(conversations, (std::vector<std::string>{"c-new:New chat", "c-old:Old chat"}));
  EXPECT_EQ(members, (std::vector<std::string>{"t1:Builders:Mate", "t1:Builders:Helper"}));
  EXPECT_EQ(jobs, (std::vector<std::string>{"j-bound:Bound", "j-own:Nightly"}));
  EXPECT_FALSE(users->empty());

  auto unused = run_task(usage.users_of("never-used"));
  ASSERT_TRUE(unused) << unused.error().message();
  EXPECT_TRUE(unused->empty());
}

}  // namespace
}  // namespace quroui::db
