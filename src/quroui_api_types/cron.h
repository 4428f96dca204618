// API records of scheduled jobs: the request bodies and the query of
// /api/cron, the job as clients see it, and the execution event. Optional
// members are left out of the JSON when absent and read null as absent;
// unknown keys are ignored and a key given twice is refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/record.h"

namespace quroui::api_types {

struct CronScheduleAtDto {
  std::int64_t at_ms = 0;
  std::optional<std::string> description;
  friend bool operator==(const CronScheduleAtDto&, const CronScheduleAtDto&) = default;
};
struct CronScheduleEveryDto {
  std::int64_t every_ms = 0;
  std::optional<std::string> description;
  friend bool operator==(const CronScheduleEveryDto&, const CronScheduleEveryDto&) = default;
};
struct CronScheduleCronDto {
  std::string expr;
  std::optional<std::string> tz;
  std::optional<std::string> description;
  friend bool operator==(const CronScheduleCronDto&, const CronScheduleCronDto&) = default;
};
// Tagged by "kind" ("at", "every", "cron"), which may stand anywhere in the
// object.
using CronScheduleDto = std::variant<CronScheduleAtDto, CronScheduleEveryDto, CronScheduleCronDto>;

constexpr auto json_record(base::Tag<CronScheduleAtDto>) {
  using R = CronScheduleAtDto;
  return base::record<R>("CronScheduleAtDto", base::field("at_ms", &R::at_ms),
                         base::optional("description", &R::description));
}
constexpr auto json_record(base::Tag<CronScheduleEveryDto>) {
  using R = CronScheduleEveryDto;
  return base::record<R>("CronScheduleEveryDto", base::field("every_ms", &R::every_ms),
                         base::optional("description", &R::description));
}
constexpr auto json_record(base::Tag<CronScheduleCronDto>) {
  using R = CronScheduleCronDto;
  return base::record<R>("CronScheduleCronDto", base::field("expr", &R::expr),
                         base::optional("tz", &R::tz),
                         base::optional("description", &R::description));
}
constexpr auto json_union(base::Tag<CronScheduleDto>) {
  return base::tagged_union<CronScheduleDto>("CronScheduleDto", "kind",
                                             base::alternative<CronScheduleAtDto>("at"),
                                             base::alternative<CronScheduleEveryDto>("every"),
                                             base::alternative<CronScheduleCronDto>("cron"));
}

// The agent settings of a job's runs; also the stored JSON form of the
// job's configuration (`backend` and `name` required, the rest left out
// when absent).
struct CronAgentConfigDto {
  std::string backend;
  std::string name;
  std::optional<std::string> cli_path;
  std::optional<bool> is_preset;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> preset_agent_type;
  std::optional<std::string> mode;
  std::optional<std::string> model_id;
  std::optional<std::map<std::string, std::string>> config_options;
  std::optional<std::string> workspace;
  friend bool operator==(const CronAgentConfigDto&, const CronAgentConfigDto&) = default;
};
constexpr auto json_record(base::Tag<CronAgentConfigDto>) {
  using R = CronAgentConfigDto;
  return base::record<R>("CronAgentConfigDto", base::field("backend", &R::backend),
                         base::field("name", &R::name), base::optional("cli_path", &R::cli_path),
                         base::optional("is_preset", &R::is_preset),
                         base::optional("custom_agent_id", &R::custom_agent_id),
                         base::optional("preset_agent_type", &R::preset_agent_type),
                         base::optional("mode", &R::mode), base::optional("model_id", &R::model_id),
                         base::optional("config_options", &R::config_options),
                         base::optional("workspace", &R::workspace));
}

struct CreateCronJobRequest {
  std::string name;
  std::optional<std::string> description;
  CronScheduleDto schedule;
  std::optional<std::string> prompt;
  std::optional<std::string> message;
  std::string conversation_id;
  std::optional<std::string> conversation_title;
  std::string agent_type;
  std::string created_by;
  std::optional<std::string> execution_mode;
  std::optional<CronAgentConfigDto> agent_config;
};
constexpr auto json_record(base::Tag<CreateCronJobRequest>) {
  using R = CreateCronJobRequest;
  return base::record<R>(
      "CreateCronJobRequest", base::field("name", &R::name),
      base::optional("description", &R::description), base::field("schedule", &R::schedule),
      base::optional("prompt", &R::prompt), base::optional("message", &R::message),
      base::field("conversation_id", &R::conversation_id),
      base::optional("conversation_title", &R::conversation_title),
      base::field("agent_type", &R::agent_type), base::field("created_by", &R::created_by),
      base::optional("execution_mode", &R::execution_mode),
      base::optional("agent_config", &R::agent_config));
}

// Every key optional; a present key changes its field, null counts as absent.
struct UpdateCronJobRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::optional<CronScheduleDto> schedule;
  std::optional<std::string> message;
  std::optional<std::string> execution_mode;
  std::optional<CronAgentConfigDto> agent_config;
  std::optional<std::string> conversation_title;
  std::optional<std::int64_t> max_retries;
};
constexpr auto json_record(base::Tag<UpdateCronJobRequest>) {
  using R = UpdateCronJobRequest;
  return base::record<R>(
      "UpdateCronJobRequest", base::optional("name", &R::name),
      base::optional("description", &R::description), base::optional("enabled", &R::enabled),
      base::optional("schedule", &R::schedule), base::optional("message", &R::message),
      base::optional("execution_mode", &R::execution_mode),
      base::optional("agent_config", &R::agent_config),
      base::optional("conversation_title", &R::conversation_title),
      base::optional("max_retries", &R::max_retries));
}

struct SaveCronSkillRequest {
  std::string content;
};
constexpr auto json_record(base::Tag<SaveCronSkillRequest>) {
  using R = SaveCronSkillRequest;
  return base::record<R>("SaveCronSkillRequest", base::field("content", &R::content));
}

struct ListCronJobsQuery {
  std::optional<std::string> conversation_id;
};
constexpr auto json_record(base::Tag<ListCronJobsQuery>) {
  using R = ListCronJobsQuery;
  return base::record<R>("ListCronJobsQuery",
                         base::optional("conversation_id", &R::conversation_id));
}

struct CronJobPayloadDto {
  std::string kind = "message";
  std::string text;
};
constexpr auto json_record(base::Tag<CronJobPayloadDto>) {
  using R = CronJobPayloadDto;
  return base::record<R>("CronJobPayloadDto", base::field("kind", &R::kind),
                         base::field("text", &R::text));
}
struct CronJobTargetDto {
  CronJobPayloadDto payload;
  std::string execution_mode;
};
constexpr auto json_record(base::Tag<CronJobTargetDto>) {
  using R = CronJobTargetDto;
  return base::record<R>("CronJobTargetDto", base::field("payload", &R::payload),
                         base::field("execution_mode", &R::execution_mode));
}
struct CronJobMetadataDto {
  std::string conversation_id;
  std::optional<std::string> conversation_title;
  std::string agent_type;
  std::string created_by;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<CronAgentConfigDto> agent_config;
};
constexpr auto json_record(base::Tag<CronJobMetadataDto>) {
  using R = CronJobMetadataDto;
  return base::record<R>(
      "CronJobMetadataDto", base::field("conversation_id", &R::conversation_id),
      base::optional("conversation_title", &R::conversation_title),
      base::field("agent_type", &R::agent_type), base::field("created_by", &R::created_by),
      base::field("created_at", &R::created_at), base::field("updated_at", &R::updated_at),
      base::optional("agent_config", &R::agent_config));
}
struct CronJobStateDto {
  std::optional<std::int64_t> next_run_at_ms;
  std::optional<std::int64_t> last_run_at_ms;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
  std::int64_t run_count = 0;
  std::int64_t retry_count = 0;
  std::int64_t max_retries = 0;
};
constexpr auto json_record(base::Tag<CronJobStateDto>) {
  using R = CronJobStateDto;
  return base::record<R>(
      "CronJobStateDto", base::optional("next_run_at_ms", &R::next_run_at_ms),
      base::optional("last_run_at_ms", &R::last_run_at_ms),
      base::optional("last_status", &R::last_status), base::optional("last_error", &R::last_error),
      base::field("run_count", &R::run_count), base::field("retry_count", &R::retry_count),
      base::field("max_retries", &R::max_retries));
}
struct CronJobResponse {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  CronScheduleDto schedule;
  CronJobTargetDto target;
  CronJobMetadataDto metadata;
  CronJobStateDto state;
};
constexpr auto json_record(base::Tag<CronJobResponse>) {
  using R = CronJobResponse;
  return base::record<R>(
      "CronJobResponse", base::field("id", &R::id), base::field("name", &R::name),
      base::optional("description", &R::description), base::field("enabled", &R::enabled),
      base::field("schedule", &R::schedule), base::field("target", &R::target),
      base::field("metadata", &R::metadata), base::field("state", &R::state));
}

struct CronJobExecutedEvent {
  std::string job_id;
  std::string status;
  std::optional<std::string> error;
};
constexpr auto json_record(base::Tag<CronJobExecutedEvent>) {
  using R = CronJobExecutedEvent;
  return base::record<R>("CronJobExecutedEvent", base::field("job_id", &R::job_id),
                         base::field("status", &R::status), base::optional("error", &R::error));
}

}  // namespace quroui::api_types
