// The scheduled job and its parts, their wire strings, and the conversions
// to and from a `cron_jobs` row and to the API record. Plain data and pure
// functions: no storage, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/record.h"
#include "quroui_api_types/cron.h"
#include "quroui_cron/error.h"
#include "quroui_db/models/cron_job.h"

namespace quroui::cron {

enum class ExecutionMode { Existing, NewConversation };
enum class CreatedBy { User, Agent };
enum class JobStatus { Ok, Error, Skipped, Missed };

std::string_view to_string(ExecutionMode mode);
std::string_view to_string(CreatedBy by);
std::string_view to_string(JobStatus status);
// Exactly the wire strings (case-sensitive, untrimmed); anything else is
// the matching Invalid… error carrying the text.
CronResult<ExecutionMode> parse_execution_mode_text(std::string_view text);
CronResult<CreatedBy> parse_created_by(std::string_view text);
CronResult<JobStatus> parse_job_status(std::string_view text);

struct AtSchedule {
  std::int64_t at_ms = 0;
  std::optional<std::string> description;
  friend bool operator==(const AtSchedule&, const AtSchedule&) = default;
};
struct EverySchedule {
  std::int64_t every_ms = 0;
  std::optional<std::string> description;
  friend bool operator==(const EverySchedule&, const EverySchedule&) = default;
};
struct CronExprSchedule {
  std::string expr;
  std::optional<std::string> tz;
  std::optional<std::string> description;
  friend bool operator==(const CronExprSchedule&, const CronExprSchedule&) = default;
};
using CronSchedule = std::variant<AtSchedule, EverySchedule, CronExprSchedule>;

// The job's agent settings are the API record itself: same fields, same
// order, and its JSON form is the stored `agent_config` column.
using CronAgentConfig = api_types::CronAgentConfigDto;

// The saved skill a run follows: the folder name ("cron-" + job id) and
// the text of its SKILL.md.
struct SavedSkillContext {
  std::string skill_name;
  std::string content;
  friend bool operator==(const SavedSkillContext&, const SavedSkillContext&) = default;
};

// The answer of run-now: the conversation the run goes into.
struct RunNowResponse {
  std::string conversation_id;
  friend bool operator==(const RunNowResponse&, const RunNowResponse&) = default;
};
constexpr auto json_record(base::Tag<RunNowResponse>) {
  using R = RunNowResponse;
  return base::record<R>("RunNowResponse", base::field("conversation_id", &R::conversation_id));
}

struct CronJob {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;
  CronSchedule schedule;
  std::string payload_message;
  ExecutionMode execution_mode = ExecutionMode::Existing;
  std::optional<CronAgentConfig> agent_config;
  std::string conversation_id;
  std::optional<std::string> conversation_title;
  std::string agent_type;
  CreatedBy created_by = CreatedBy::User;
  std::optional<std::string> skill_content;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::int64_t> last_run_at;
  std::optional<JobStatus> last_status;
  std::optional<std::string> last_error;
  std::int64_t run_count = 0;
  std::int64_t retry_count = 0;
  std::int64_t max_retries = 3;
  friend bool operator==(const CronJob&, const CronJob&) = default;
};

// The stored form of the configuration: compact JSON, absent fields left out.
std::string agent_config_to_json(const CronAgentConfig& config);
// `backend` and `name` required, null as absent, a repeated key refused;
// the reader's message on failure.
std::expected<CronAgentConfig, std::string> agent_config_from_json(std::string_view text);

// Reads a signed 64-bit decimal (optional sign, digits only). The failure
// is one of "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type", "number too small
// to fit in target type".
std::expected<std::int64_t, std::string_view> parse_i64_strict(std::string_view text);

// "at", "every" or "cron".
std::string_view schedule_kind(const CronSchedule& schedule);
// at_ms / every_ms as decimal text, or the expression as written.
std::string schedule_value(const CronSchedule& schedule);
const std::optional<std::string>& schedule_description(const CronSchedule& schedule);

// Fails only with Json (the configuration could not be written).
CronResult<db::models::CronJobRow> cron_job_to_row(const CronJob& job);
// Schedule, execution mode, created-by, configuration, last status in that
// order; the first failure is the result.
CronResult<CronJob> cron_job_from_row(db::models::CronJobRow row);
// The same variant with its values copied; validates nothing.
CronSchedule schedule_from_dto(const api_types::CronScheduleDto& dto);
api_types::CronScheduleDto schedule_to_dto(const CronSchedule& schedule);
api_types::CronJobResponse cron_job_to_response(const CronJob& job);

}  // namespace quroui::cron
