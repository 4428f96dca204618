#include "quroui_cron/types.h"

#include <gtest/gtest.h>

#include <limits>

namespace quroui::cron {
namespace {

db::models::CronJobRow typesTestRow() {
  return db::models::CronJobRow{.id = "cron_1",
                                .name = "daily",
                                .enabled = true,
                                .schedule_kind = "cron",
                                .schedule_value = "0 9 * * *",
                                .schedule_tz = "Asia/Tokyo",
                                .schedule_description = "nine",
                                .payload_message = "hi",
                                .execution_mode = "existing",
                                .agent_config = R"({"backend":"claude","name":"Claude"})",
                                .conversation_id = "c1",
                                .conversation_title = std::nullopt,
                                .agent_type = "acp",
                                .created_by = "user",
                                .skill_content = "skill",
                                .description = std::nullopt,
                                .created_at = 1,
                                .updated_at = 2,
                                .next_run_at = 3,
                                .last_run_at = std::nullopt,
                                .last_status = "ok",
                                .last_error = std::nullopt,
                                .run_count = 4,
                                .retry_count = 0,
                                .max_retries = 3};
}

TEST(CronRowMapping, RoundTripsAJob) {
  auto job = cron_job_from_row(typesTestRow());
  ASSERT_TRUE(job.has_value()) << job.error().message();
  auto row = cron_job_to_row(*job);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, typesTestRow());
  auto again = cron_job_from_row(*row);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *job);
}

TEST(CronRowMapping, RowFaultsGiveTheFirstStepsError) {
  struct Case {
    void (*change)(db::models::CronJobRow&);
    const char* message;
  };
  const Case cases[] = {
      {[](auto& r) { r.schedule_kind = "CRON"; }, "Invalid schedule: unknown schedule kind: CRON"},
      {[](auto& r) { r.schedule_kind = "every", r.schedule_value = " 5"; },
       "Invalid schedule: invalid every_ms ' 5': invalid digit found in string"},
      {[](auto& r) { r.schedule_kind = "every", r.schedule_value = ""; },
       "Invalid schedule: invalid every_ms '': cannot parse integer from empty string"},
      {[](auto& r) { r.schedule_kind = "every", r.schedule_value = "+"; },
       "Invalid schedule: invalid every_ms '+': invalid digit found in string"},
      {[](auto& r) { r.schedule_kind = "at", r.schedule_value = "9223372036854775808"; },
       "Invalid schedule: invalid at_ms '9223372036854775808': number too large to fit in "
       "target type"},
      {[](auto& r) { r.schedule_kind = "at", r.schedule_value = "-9223372036854775809"; },
       "Invalid schedule: invalid at_ms '-9223372036854775809': number too small to fit in "
       "target type"},
      {[](auto& r) { r.schedule_kind = "bad", r.execution_mode = "x"; },
       "Invalid schedule: unknown schedule kind: bad"},
      {[](auto& r) { r.execution_mode = "Existing"; }, "Invalid execution mode: Existing"},
      {[](auto& r) { r.created_by = ""; }, "Invalid created-by value: "},
      {[](auto& r) { r.agent_config = "{}"; }, "JSON error: missing field `backend`"},
      {[](auto& r) { r.agent_config = R"({"backend":"a","name":"b","name":"c"})"; },
       "JSON error: duplicate field `name`"},
      {[](auto& r) { r.last_status = "OK"; }, "Invalid job status: OK"},
  };
  for (const auto& c : cases) {
    auto row = typesTestRow();
    c.change(row);
    auto job = cron_job_from_row(row);
    ASSERT_FALSE(job.has_value()) << c.message;
    EXPECT_EQ(job.error().message(), c.message);
  }
}

TEST(CronRowMapping, NumbersAndLeftovers) {
  auto row = typesTestRow();
  row.schedule_kind = "every";
  row.schedule_value = "+42";
  auto job = cron_job_from_row(row);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(std::get<EverySchedule>(job->schedule).every_ms, 42);
  row.schedule_value = "-9223372036854775808";
  EXPECT_EQ(std::get<EverySchedule>(cron_job_from_row(row)->schedule).every_ms,
            std::numeric_limits<std::int64_t>::min());
  // An at-row keeps no zone once written back; unknown config keys vanish.
  row = typesTestRow();
  row.schedule_kind = "at";
  row.schedule_value = "77";
  row.agent_config = R"({"backend":"b","name":"n","extra":1,"mode":null})";
  row.last_status = std::nullopt;
  job = cron_job_from_row(row);
  ASSERT_TRUE(job.has_value()) << job.error().message();
  EXPECT_EQ(job->last_status, std::nullopt);
  auto written = cron_job_to_row(*job);
  EXPECT_EQ(written->schedule_tz, std::nullopt);
  EXPECT_EQ(written->schedule_value, "77");
  EXPECT_EQ(written->agent_config, R"({"backend":"b","name":"n"})");
}

TEST(CronResponse, LeavesAbsentValuesOut) {
  auto row = typesTestRow();
  row.schedule_tz = std::nullopt;
  row.last_status = std::nullopt;
  row.agent_config = std::nullopt;
  auto job = cron_job_from_row(row);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(base::write_json(cron_job_to_response(*job)),
            R"({"id":"cron_1","name":"daily","enabled":true,)"
            R"("schedule":{"kind":"cron","expr":"0 9 * * *","description":"nine"},)"
            R"("target":{"payload":{"kind":"message","text":"hi"},"execution_mode":"existing"},)"
            R"("metadata":{"conversation_id":"c1","agent_type":"acp","created_by":"user",)"
            R"("created_at":1,"updated_at":2},)"
            R"("state":{"next_run_at_ms":3,"run_count":4,"retry_count":0,"max_retries":3}})");
}

TEST(CronRequests, ReadTheBodies) {
  auto every = base::read_json<api_types::CronScheduleDto>(R"({"every_ms":5,"kind":"every"})");
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(std::get<api_types::CronScheduleEveryDto>(*every).every_ms, 5);
  const std::pair<const char*, const char*> refused[] = {
      {R"({"every_ms":5})", "missing field `kind`"},
      {R"({"kind":"every","kind":"every","every_ms":5})", "duplicate field `kind`"},
      {R"({"kind":"daily"})", "unknown variant `daily`, expected one of `at`, `every`, `cron`"},
      {R"({"kind":"every","every_ms":1.5})", ""},
  };
  for (const auto& [text, message] : refused) {
    auto r = base::read_json<api_types::CronScheduleDto>(text);
    ASSERT_FALSE(r.has_value()) << text;
    if (*message != 0) {
      EXPECT_EQ(r.error().message, message) << text;
    }
  }
  auto create = base::read_json<api_types::CreateCronJobRequest>(
      R"({"name":"n","schedule":{"kind":"at","at_ms":1},"conversation_id":"",)"
      R"("agent_type":"acp","created_by":"user","execution_mode":null})");
  ASSERT_TRUE(create.has_value());
  EXPECT_EQ(create->execution_mode, std::nullopt);
  auto no_by = base::read_json<api_types::CreateCronJobRequest>(
      R"({"name":"n","schedule":{"kind":"at","at_ms":1},"conversation_id":"","agent_type":"acp"})");
  ASSERT_FALSE(no_by.has_value());
  EXPECT_EQ(no_by.error().message, "missing field `created_by`");
  auto empty = base::read_json<api_types::UpdateCronJobRequest>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->name || empty->schedule || empty->enabled || empty->max_retries);
}

}  // namespace
}  // namespace quroui::cron
