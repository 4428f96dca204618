#include "quroui_db/repository/settings_repository.h"

#include <gtest/gtest.h>

#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using testing::run_task;

class SettingsRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteSettingsRepository>(db());
  }
  std::shared_ptr<ISettingsRepository> repo_;
};

TEST_F(SettingsRepositoryTest, AbsentUntilTheFirstSaveThenReplacedWhole) {
  EXPECT_EQ(run_task(repo_->get_settings()).value(), std::nullopt);

  auto first = run_task(repo_->upsert_settings("zh-CN", false, true, false, true));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id, 1);
  EXPECT_EQ(first->language, "zh-CN");
  EXPECT_FALSE(first->notification_enabled);
  EXPECT_TRUE(first->cron_notification_enabled);
  EXPECT_FALSE(first->command_queue_enabled);
  EXPECT_TRUE(first->save_upload_to_workspace);
  EXPECT_EQ(run_task(repo_->get_settings()).value(), *first);

  exec("UPDATE system_settings SET updated_at = 1");
  auto second = run_task(repo_->upsert_settings("en-US", true, false, true, false));
  ASSERT_TRUE(second);
  EXPECT_GT(second->updated_at, 1);
  EXPECT_EQ(run_task(repo_->get_settings()).value(), *second);
  EXPECT_EQ(second->language, "en-US");
  EXPECT_TRUE(second->notification_enabled);
  EXPECT_FALSE(second->cron_notification_enabled);
  EXPECT_TRUE(second->command_queue_enabled);
  EXPECT_FALSE(second->save_upload_to_workspace);
  EXPECT_EQ(count("SELECT COUNT(*) FROM system_settings"), 1);
}

}  // namespace
}  // namespace quroui::db
