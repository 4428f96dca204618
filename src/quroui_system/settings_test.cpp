#include "quroui_system/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_db/repository/repo_test_fixture.h"
#include "quroui_system/test_support.h"

namespace quroui::system {
namespace {

using api_types::SystemSettingsResponse;
using api_types::UpdateSettingsRequest;

class SettingsServiceTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    service_.emplace(std::make_shared<db::SqliteSettingsRepository>(db()));
  }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM system_settings"); }

  std::optional<SettingsService> service_;
};

TEST_F(SettingsServiceTest, ReadingAnEmptyDatabaseAnswersTheDefaultsAndWritesNothing) {
  auto got = base::testing::run_task(service_->get_settings());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (SystemSettingsResponse{.language = "en-US",
                                          .notification_enabled = true,
                                          .cron_notification_enabled = false,
                                          .command_queue_enabled = false,
                                          .save_upload_to_workspace = false}));
  EXPECT_EQ(rows(), 0);
  // An empty update stores the defaults as the row.
  auto stored = base::testing::run_task(service_->update_settings({}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, SystemSettingsResponse{});
  EXPECT_EQ(rows(), 1);
}

TEST_F(SettingsServiceTest, AnUnsupportedLanguageIsRefusedAsSentAndNothingIsWritten) {
  for (const std::string code : {"en-us", "en", "en-US ", "", "EN-US", "zh-Hans"}) {
    auto refused = base::testing::run_task(service_->update_settings(
        {.language = code, .notification_enabled = false, .command_queue_enabled = true}));
    ASSERT_FALSE(refused) << code;
    EXPECT_EQ(refused.error(),
              SystemError::BadRequest("Unsupported language code: '" + code + "'"));
  }
  EXPECT_EQ(rows(), 0);
  for (const std::string code : {"en-US", "zh-TW", "pt-BR", "id-ID", "ar-SA"}) {
    EXPECT_TRUE(validate_language(code)) << code;
  }
}

TEST_F(SettingsServiceTest, AnUpdateChangesOnlyTheFieldsItGives) {
  ASSERT_TRUE(base::testing::run_task(service_->update_settings({.language = "ja-JP"})));
  auto after = base::testing::run_task(service_->update_settings({.notification_enabled = false}));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (SystemSettingsResponse{.language = "ja-JP", .notification_enabled = false}));
  EXPECT_EQ(*base::testing::run_task(service_->get_settings()), *after);
}

// Each task turns on a different switch; with the read-merge-write not
// serialised, a task that read before another's write puts that switch back.
TEST_F(SettingsServiceTest, ConcurrentUpdatesOfDifferentSwitchesAllStay) {
  for (int round = 0; round < 30; ++round) {
    exec("DELETE FROM system_settings");
    const SettingsService& service = *service_;
    std::vector<base::Task<void>> tasks;
    const UpdateSettingsRequest changes[] = {
        {.notification_enabled = false},
        {.cron_notification_enabled = true},
        {.command_queue_enabled = true},
        {.save_upload_to_workspace = true},
    };
    for (const auto& change : changes) {
      tasks.push_back([](const SettingsService& s, UpdateSettingsRequest c) -> base::Task<void> {
        auto done = co_await s.update_settings(std::move(c));
        EXPECT_TRUE(done);
      }(service, change));
    }
    db::testing::run_parallel(std::move(tasks), 4);
    auto got = base::testing::run_task(service_->get_settings());
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, (SystemSettingsResponse{.notification_enabled = false,
                                            .cron_notification_enabled = true,
                                            .command_queue_enabled = true,
                                            .save_upload_to_workspace = true}))
        << "round " << round;
  }
}

TEST_F(SettingsServiceTest, StorageFailuresAreInternalAndLeaveTheRowAsItWas) {
  ASSERT_TRUE(base::testing::run_task(service_->update_settings({.language = "de-DE"})));
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON system_settings "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = base::testing::run_task(service_->update_settings({.language = "fr-FR"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SystemError::Kind::Internal);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to update settings: "))
      << failed.error().message();
  EXPECT_EQ(base::testing::run_task(service_->get_settings())->language, "de-DE");

  exec("DROP TABLE system_settings");
  auto unreadable = base::testing::run_task(service_->get_settings());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), SystemError::Kind::Internal);
  EXPECT_TRUE(unreadable.error().message().starts_with("Failed to get settings: "));
}

}  // namespace
}  // namespace quroui::system
