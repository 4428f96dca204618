// The executor's skill steps of a run, over a scratch data directory, and
// the marking of skill suggestions over a real, migrated database.
#include "quroui_cron/executor.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing.h"
#include "quroui_cron/artifacts.h"
#include "quroui_cron/service.h"
#include "quroui_db/database.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "support/temp_dir.h"

namespace quroui::cron {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

std::optional<std::string> execTestRead(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void execTestWrite(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

constexpr std::string_view kValidSkill =
    "---\nname: news\ndescription: Reads the news\n---\n\nSummarise the headlines.";

class CronPrepareSkillTest : public ::testing::Test {
 protected:
  CronJob job(std::optional<std::string> stored) const {
    CronJob j;
    j.id = "cron_1";
    j.name = "Morning";
    j.schedule = CronExprSchedule{.expr = "0 9 * * *", .tz = std::nullopt, .description = "9am"};
    j.skill_content = std::move(stored);
    return j;
  }
  fs::path skill_file() const { return dir_ / "cron/skills/cron-cron_1/SKILL.md"; }
  CronResult<std::optional<SavedSkillContext>> prepare(CronJob j) {
    return base::testing::run_task(executor_.prepare_saved_skill(std::move(j)));
  }

  TempDir dir_;
  JobExecutor executor_{nullptr, nullptr, dir_.path()};
};

TEST_F(CronPrepareSkillTest, WithoutFileOrStoredTextTheRunHasNoSkill) {
  for (const auto& stored : {std::optional<std::string>(), std::optional<std::string>(" \n\t")}) {
    auto got = prepare(job(stored));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::nullopt);
    EXPECT_FALSE(fs::exists(dir_ / "cron")) << "nothing is written for a job without a skill";
  }
}

TEST_F(CronPrepareSkillTest, AFileWithTextWinsAndIsNotRewritten) {
  execTestWrite(skill_file(), "on disk\n");
  auto got = prepare(job(std::string(kValidSkill)));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (SavedSkillContext{"cron-cron_1", "on disk\n"}));
  EXPECT_EQ(execTestRead(skill_file()), "on disk\n");
}

TEST_F(CronPrepareSkillTest, StoredTextIsWrittenWhenTheFileIsMissingOrBlank) {
  struct Case {
    const char* name;
    std::optional<std::string> file_before;
    std::string stored;
    std::string file_after;
  };
  const Case cases[] = {
      // A valid skill file is written trimmed, byte for byte.
      {"valid, no file", std::nullopt, "\n  " + std::string(kValidSkill) + "\n\n",
       std::string(kValidSkill)},
      // Plain text gets a generated file around it, with the job's schedule.
      {"plain, blank file", std::string("  \n"), "  Say hello\n",
       "---\nname: Morning\ndescription: Saved cron skill for Morning\n---\n\n"
       "This is a scheduled task: **Morning**\nSchedule: 9am\n\n## Instructions\n\n"
       "You are executing a scheduled task. Follow the instructions below directly.\n"
       "Do NOT ask clarifying questions — just execute the task and produce the result.\n\n"
       "Say hello"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "cron");
    if (c.file_before) execTestWrite(skill_file(), *c.file_before);
    auto got = prepare(job(c.stored));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, (SavedSkillContext{"cron-cron_1", c.file_after})) << c.name;
    EXPECT_EQ(execTestRead(skill_file()), c.file_after) << c.name;
  }
}

TEST_F(CronPrepareSkillTest, FileFailuresAreTheRunsErrors) {
  // An id that would leave the skill root.
  auto bad = job(std::string("Say hello"));
  bad.id = "../x";
  auto got = prepare(bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Invalid skill content: invalid cron job id: ../x");
  // SKILL.md is a folder: reading it fails instead of counting as missing.
  fs::create_directories(skill_file());
  got = prepare(job(std::string("Say hello")));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CronError::Kind::InvalidSkillContent);
}

class CronMarkSuggestionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::init_database_sync(dir_ / db::kDatabaseFileName);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    repo_ = std::make_shared<db::SqliteConversationRepository>(*db_);
    auto seeded = db_->run_sync([](db::Connection& c) -> std::expected<void, db::DbError> {
      if (auto ran = c.execute_batch(
              "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
              "('u1', 'alice', '', 1, 1);"
              "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
              "VALUES ('c1', 'u1', 'A', 'acp', 1, 1), ('c2', 'u1', 'B', 'acp', 1, 1)");
          !ran) {
        return std::unexpected(db::DbError::Query(ran.error()));
      }
      return {};
    });
    ASSERT_TRUE(seeded) << seeded.error().message();
  }
  void TearDown() override {
    repo_.reset();
    if (db_) db_->close_sync();
  }
  void store(db::models::ConversationArtifactRow row) {
    auto stored = base::testing::run_task(repo_->upsert_artifact(std::move(row)));
    ASSERT_TRUE(stored) << stored.error().message();
  }

  TempDir dir_;
  std::optional<db::Database> db_;
  std::shared_ptr<db::IConversationRepository> repo_;
  std::shared_ptr<realtime::RecordingBroadcaster> bus_ =
      std::make_shared<realtime::RecordingBroadcaster>();
};

TEST_F(CronMarkSuggestionsTest, MarksAndAnnouncesEveryOneOfTheJobsSuggestions) {
  store(build_skill_suggest_artifact("c2", "cron_1", "n2", "d", "b", 20));
  store(build_skill_suggest_artifact("c1", "cron_1", "n1", "d", "b", 10));
  auto earlier = build_skill_suggest_artifact("c1", "cron_9", "n9", "d", "b", 5);
  store(earlier);
  CronJob job;
  job.id = "cron_1";
  job.name = "Morning";
  store(build_cron_trigger_artifact("c1", job, 30));

  JobExecutor executor(repo_, bus_, dir_.path());
  auto done = base::testing::run_task(executor.mark_skill_suggest_artifacts_saved("cron_1"));
  ASSERT_TRUE(done.has_value()) << done.error().message();

  const auto events = bus_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "conversation.artifact");
  EXPECT_EQ(events[0].data["id"], "c1:skill_suggest:cron_1");
  EXPECT_EQ(events[1].data["id"], "c2:skill_suggest:cron_1");
  for (const auto& e : events) {
    EXPECT_EQ(e.data["status"], "saved");
    EXPECT_EQ(e.data["payload"]["cron_job_id"], "cron_1");
  }
  // Another job's suggestion and the trigger are left as they were.
  auto other = base::testing::run_task(repo_->get_artifact("c1", earlier.id));
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->status, "pending");
}

TEST_F(CronMarkSuggestionsTest, SavingASkillMarksTheJobsSuggestionsSaved) {
  CronJob job;
  job.id = "cron_1";
  job.name = "Morning";
  job.schedule = EverySchedule{.every_ms = 60000, .description = std::nullopt};
  job.payload_message = "hi";
  job.conversation_id = "c1";
  job.agent_type = "acp";
  auto row = cron_job_to_row(job);
  ASSERT_TRUE(row) << row.error().message();
  auto cron_repo = std::make_shared<db::SqliteCronRepository>(*db_);
  ASSERT_TRUE(base::testing::run_task(cron_repo->insert(std::move(*row))));
  store(build_skill_suggest_artifact("c1", "cron_1", "n1", "d", "b", 10));

  boost::asio::io_context io;
  auto executor = std::make_shared<JobExecutor>(repo_, bus_, dir_.path());
  CronService service(cron_repo,
                      std::make_shared<CronScheduler>(io.get_executor(), [](std::string) {}),
                      executor, CronEventEmitter(bus_), dir_.path());
  auto saved = base::testing::run_task(service.save_skill("cron_1", "Say hello"));
  ASSERT_TRUE(saved.has_value()) << saved.error().message();

  const auto events = bus_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "conversation.artifact");
  EXPECT_EQ(events[0].data["status"], "saved");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "cron/skills/cron-cron_1/SKILL.md"));
  // The run then follows the saved file.
  auto skill = base::testing::run_task(executor->prepare_saved_skill(job));
  ASSERT_TRUE(skill && *skill);
  EXPECT_TRUE((*skill)->content.ends_with("\n\nSay hello")) << (*skill)->content;
}

}  // namespace
}  // namespace quroui::cron
