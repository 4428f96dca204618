#include "quroui_db/repository/cron_repository.h"

#include <gtest/gtest.h>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/repo_test_fixture.h"
#include "quroui_db/write_turn.h"

namespace quroui::db {
namespace {

using models::CronJobRow;
using testing::expect_error;
using testing::run_task;
using namespace std::string_literals;

CronJobRow job(std::string id, std::string conversation, std::int64_t created) {
  return CronJobRow{.id = std::move(id),
                    .name = "daily",
                    .enabled = true,
                    .schedule_kind = "cron",
                    .schedule_value = "0 9 * * *",
                    .schedule_tz = "Europe/Berlin",
                    .schedule_description = "every day at nine",
                    .payload_message = "report",
                    .execution_mode = "existing",
                    .agent_config = R"({"backend":"claude"})",
                    .conversation_id = std::move(conversation),
                    .conversation_title = "Title",
                    .agent_type = "acp",
                    .created_by = "user",
                    .skill_content = "skill",
                    .description = "desc",
                    .created_at = created,
                    .updated_at = created,
                    .next_run_at = 5000,
                    .last_run_at = 4000,
                    .last_status = "ok",
                    .last_error = "old error",
                    .run_count = 2,
                    .retry_count = 1,
                    .max_retries = 5};
}

std::vector<std::string> ids_of(const std::vector<CronJobRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

class CronRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteCronRepository>(db());
  }
  CronJobRow stored(const std::string& id) {
    auto r = run_task(repo_->get_by_id(id));
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : CronJobRow{};
  }
  std::shared_ptr<ICronRepository> repo_;
};

TEST_F(CronRepositoryTest, InsertStoresEveryColumnAsGiven) {
  ASSERT_TRUE(run_task(repo_->insert(job("j1", "c1", 10))));
  EXPECT_EQ(stored("j1"), job("j1", "c1", 10));  // max_retries 5 included

  auto missing = run_task(repo_->get_by_id("nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Bad {
    const char* name;
    void (*spoil)(CronJobRow&);
  };
  const Bad bad[] = {
      {"duplicate id", [](CronJobRow&) {}},
      {"created_by", [](CronJobRow& j) { j.created_by = "system"; }},
      {"last_status", [](CronJobRow& j) { j.last_status = "failed"; }},
      {"schedule_kind", [](CronJobRow& j) { j.schedule_kind = "hourly"; }},
      {"execution_mode", [](CronJobRow& j) { j.execution_mode = "fresh"; }},
  };
  int n = 0;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    CronJobRow j = job(n++ == 0 ? "j1" : "bad" + std::to_string(n), "c1", 20);
    b.spoil(j);
    expect_error(run_task(repo_->insert(j)), DbError::Kind::Query, "");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM cron_jobs"), 1);

  // A job never run has no status.
  CronJobRow fresh = job("j2", "c1", 30);
  fresh.last_status = std::nullopt;
  EXPECT_TRUE(run_task(repo_->insert(fresh)));
}

TEST_F(CronRepositoryTest, UpdateWritesOnlyPresentFields) {
  struct Case {
    const char* name;
    UpdateCronJobParams params;
    void (*expect)(CronJobRow&);  // applied to the original row
    bool stamps;
  };
  const std::vector<Case> cases = {
      {"nothing present", {}, [](CronJobRow&) {}, false},
      {"disable only", {.enabled = false}, [](CronJobRow& j) { j.enabled = false; }, true},
      {"clear last_error",
       {.last_error = base::Patch<std::string>::null()},
       [](CronJobRow& j) { j.last_error = std::nullopt; },
       true},
      {"absent last_error stays",
       {.last_status = "error"s},
       [](CronJobRow& j) { j.last_status = "error"; },
       true},
      {"clear next_run_at and tz",
       {.schedule_tz = base::Patch<std::string>::null(),
        .next_run_at = base::Patch<std::int64_t>::null()},
       [](CronJobRow& j) {
         j.schedule_tz = std::nullopt;
         j.next_run_at = std::nullopt;
       },
       true},
      {"every field",
       {.enabled = false,
        .name = "n",
        .schedule_kind = "every",
        .schedule_value = "60000",
        .schedule_tz = "UTC"s,
        .schedule_description = "each minute"s,
        .payload_message = "p",
        .execution_mode = "new_conversation",
        .agent_config = "{}"s,
        .conversation_id = "c9",
        .conversation_title = "T9"s,
        .agent_type = "gemini",
        .skill_content = "s9"s,
        .description = "d9"s,
        .next_run_at = 9,
        .last_run_at = 8,
        .last_status = "missed"s,
        .last_error = "e9"s,
        .run_count = 7,
        .retry_count = 6,
        .max_retries = 5},
       [](CronJobRow& j) {
         j.enabled = false;
         j.name = "n";
         j.schedule_kind = "every";
         j.schedule_value = "60000";
         j.schedule_tz = "UTC";
         j.schedule_description = "each minute";
         j.payload_message = "p";
         j.execution_mode = "new_conversation";
         j.agent_config = "{}";
         j.conversation_id = "c9";
         j.conversation_title = "T9";
         j.agent_type = "gemini";
         j.skill_content = "s9";
         j.description = "d9";
         j.next_run_at = 9;
         j.last_run_at = 8;
         j.last_status = "missed";
         j.last_error = "e9";
         j.run_count = 7;
         j.retry_count = 6;
         j.max_retries = 5;
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "j" + std::to_string(n++);
    ASSERT_TRUE(run_task(repo_->insert(job(id, "c1", 10))));
    const std::int64_t before = common::now_ms();
    auto r = run_task(repo_->update(id, c.params));
    ASSERT_TRUE(r) << r.error().message();
    CronJobRow expected = job(id, "c1", 10);
    c.expect(expected);
    CronJobRow got = stored(id);
    if (c.stamps) {
      EXPECT_GE(got.updated_at, before);
      expected.updated_at = got.updated_at;
    }
    EXPECT_EQ(got, expected);  // created_by, created_at and max_retries never change
  }

  // A missing id: nothing present succeeds, anything present is NotFound.
  EXPECT_TRUE(run_task(repo_->update("missing", {})));
  expect_error(run_task(repo_->update("missing", {.name = "x"})), DbError::Kind::NotFound,
               "cron job 'missing'");
  // A refused value changes nothing.
  expect_error(run_task(repo_->update("j0", {.last_status = "failed"s})), DbError::Kind::Query, "");
  EXPECT_EQ(stored("j0"), job("j0", "c1", 10));
}

TEST_F(CronRepositoryTest, RecordRunCountsEveryRunAndBindsOnlyABlankConversation) {
  CronJobRow blank = job("j1", " \t", 10);
  ASSERT_TRUE(run_task(repo_->insert(blank)));
  ASSERT_TRUE(run_task(repo_->insert(job("j2", "c1", 20))));

  // Each recording adds one to the stored count, whatever the caller read.
  auto first = repo_->record_run(
      "j1", {.run_at = 7000, .status = "ok", .error = std::nullopt, .conversation_id = "new-1"});
  auto second = repo_->record_run(
      "j1", {.run_at = 7001, .status = "error", .error = "boom", .conversation_id = "new-2"});
  EXPECT_EQ(run_task(std::move(first)).value(), "new-1");
  EXPECT_EQ(run_task(std::move(second)).value(), "new-1");  // no longer blank
  CronJobRow got = stored("j1");
  EXPECT_EQ(got.run_count, blank.run_count + 2);
  EXPECT_EQ(got.retry_count, 0);
  EXPECT_EQ(got.last_run_at, 7001);
  EXPECT_EQ(got.last_status, "error");
  EXPECT_EQ(got.last_error, "boom");
  EXPECT_EQ(got.conversation_id, "new-1");
  EXPECT_GE(got.updated_at, blank.updated_at);

  // A bound job keeps its conversation; a blank id binds nothing; success
  // clears the error.
  EXPECT_EQ(run_task(repo_->record_run("j2", {.run_at = 1,
                                              .status = "ok",
                                              .error = std::nullopt,
                                              .conversation_id = "other"}))
                .value(),
            "c1");
  EXPECT_EQ(stored("j2").last_error, std::nullopt);
  ASSERT_TRUE(run_task(repo_->update("j2", {.conversation_id = ""s})));
  EXPECT_EQ(
      run_task(
          repo_->record_run(
              "j2", {.run_at = 2, .status = "ok", .error = std::nullopt, .conversation_id = "  "}))
          .value(),
      "");
  expect_error(run_task(repo_->record_run("missing", {.run_at = 1, .status = "ok"})),
               DbError::Kind::NotFound, "cron job 'missing'");
}

TEST_F(CronRepositoryTest, ClaimRunHasOneWinnerPerDueTime) {
  ASSERT_TRUE(run_task(repo_->insert(job("j1", "c1", 10))));  // due at 5000
  CronJobRow off = job("j2", "c2", 20);
  off.enabled = false;
  ASSERT_TRUE(run_task(repo_->insert(off)));

  // Two timers fire for the due time 5000: the first moves it on, the
  // second finds it gone.
  auto first = repo_->claim_run("j1", 5000, 7000);
  auto second = repo_->claim_run("j1", 5000, 7001);
  EXPECT_EQ(run_task(std::move(first)).value(), true);
  EXPECT_EQ(run_task(std::move(second)).value(), false);
  EXPECT_EQ(stored("j1").next_run_at, 7000);
  // The next due time is claimed the same way; a one-off leaves none.
  EXPECT_EQ(run_task(repo_->claim_run("j1", 7000, std::nullopt)).value(), true);
  EXPECT_EQ(stored("j1").next_run_at, std::nullopt);
  EXPECT_EQ(run_task(repo_->claim_run("j1", 7000, 9000)).value(), false);

  EXPECT_EQ(run_task(repo_->claim_run("j2", 5000, 7000)).value(), false);  // disabled
  EXPECT_EQ(stored("j2").next_run_at, 5000);
  EXPECT_EQ(run_task(repo_->claim_run("missing", 5000, 7000)).value(), false);
}

// Jobs due at one moment claim together: each claim gets its own answer,
// and claims that waited for another's write share the next one.
TEST_F(CronRepositoryTest, ClaimsMadeTogetherKeepTheirOwnAnswersAndShareWrites) {
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    CronJobRow row = job("j" + std::to_string(i), "c", i);
    row.enabled = i % 5 != 0;  // every fifth disabled: never claimed
    ASSERT_TRUE(run_task(repo_->insert(row)));
  }
  const std::uint64_t turns_before = db().pool().write_turn()->traffic().turns;
  // Two timers fire for each job's due time, each with a next time of its
  // own, and a claim of a job that does not exist.
  std::vector<std::optional<bool>> won(2 * kJobs + 1);
  std::vector<base::Task<void>> claims;
  auto claim = [this, &won](std::size_t slot, std::string id,
                            std::int64_t next) -> base::Task<void> {
    auto r = co_await repo_->claim_run(std::move(id), 5000, next);
    if (r) won[slot] = *r;
  };
  for (int i = 0; i < kJobs; ++i) {
    for (int timer = 0; timer < 2; ++timer) {
      claims.push_back(claim(2 * i + timer, "j" + std::to_string(i), 7000 + timer));
    }
  }
  claims.push_back(claim(2 * kJobs, "missing", 7000));
  testing::run_parallel(std::move(claims), 1);

  const std::uint64_t writes = db().pool().write_turn()->traffic().turns - turns_before;
  EXPECT_LT(writes, static_cast<std::uint64_t>(2 * kJobs + 1));
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(won[2 * i] && won[2 * i + 1]) << "claim of j" << i << " failed";
    const std::optional<std::int64_t> next = stored("j" + std::to_string(i)).next_run_at;
    if (i % 5 == 0) {
      EXPECT_FALSE(*won[2 * i] || *won[2 * i + 1]) << "disabled j" << i;
      EXPECT_EQ(next, 5000);
      continue;
    }
    // Exactly one timer won, and the stored time is the one it claimed.
    EXPECT_NE(*won[2 * i], *won[2 * i + 1]) << "j" << i;
    EXPECT_EQ(next, *won[2 * i] ? 7000 : 7001) << "j" << i;
  }
  EXPECT_EQ(won[2 * kJobs], false);
}

// A write of claims that fails fails every claim in it and stores none of
// them; the claims after it are written as before.
TEST_F(CronRepositoryTest, AFailedClaimWriteFailsItsClaimsAndLetsTheNextOnesThrough) {
  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(run_task(repo_->insert(job("j" + std::to_string(i), "c", i))));
  }
  exec(
      "CREATE TRIGGER refuse_j7 BEFORE UPDATE OF next_run_at ON cron_jobs "
      "WHEN OLD.id = 'j7' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::vector<std::optional<bool>> won(kJobs);
  std::vector<bool> failed(kJobs, false);
  std::vector<base::Task<void>> claims;
  for (int i = 0; i < kJobs; ++i) {
    claims.push_back([](ICronRepository& repo, int i, std::optional<bool>& won,
                        std::vector<bool>& failed) -> base::Task<void> {
      auto r = co_await repo.claim_run("j" + std::to_string(i), 5000, 7000);
      if (r) {
        won = *r;
      } else {
        failed[i] = true;
      }
    }(*repo_, i, won[i], failed));
  }
  testing::run_parallel(std::move(claims), 1);

  EXPECT_TRUE(failed[7]);
  for (int i = 0; i < kJobs; ++i) {
    const std::optional<std::int64_t> next = stored("j" + std::to_string(i)).next_run_at;
    if (failed[i]) {
      EXPECT_EQ(next, 5000) << "j" << i << " failed but was stored";
    } else {
      EXPECT_EQ(won[i], true) << "j" << i;
      EXPECT_EQ(next, 7000) << "j" << i;
    }
  }
  exec("DROP TRIGGER refuse_j7;");
  EXPECT_EQ(run_task(repo_->claim_run("j7", 5000, 7000)).value(), true);
}

TEST_F(CronRepositoryTest, ListsAndDeletes) {
  CronJobRow off = job("j2", "c2", 20);
  off.enabled = false;
  ASSERT_TRUE(run_task(repo_->insert(job("j3", "c1", 30))));
  ASSERT_TRUE(run_task(repo_->insert(off)));
  ASSERT_TRUE(run_task(repo_->insert(job("j1", "c1", 10))));

  EXPECT_EQ(ids_of(run_task(repo_->list_all()).value()),
            (std::vector<std::string>{"j1", "j2", "j3"}));
  EXPECT_EQ(ids_of(run_task(repo_->list_enabled()).value()),
            (std::vector<std::string>{"j1", "j3"}));
  EXPECT_EQ(ids_of(run_task(repo_->list_by_conversation("c1")).value()),
            (std::vector<std::string>{"j1", "j3"}));

  EXPECT_EQ(run_task(repo_->delete_by_conversation("c1")).value(), 2u);
  EXPECT_EQ(run_task(repo_->delete_by_conversation("c1")).value(), 0u);
  EXPECT_TRUE(run_task(repo_->remove("j2")));
  expect_error(run_task(repo_->remove("j2")), DbError::Kind::NotFound, "cron job 'j2'");
  EXPECT_TRUE(run_task(repo_->list_all()).value().empty());
}

}  // namespace
}  // namespace quroui::db
