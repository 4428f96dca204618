#include "quroui_cron/types.h"

#include <fmt/format.h>

#include <limits>

namespace quroui::cron {

namespace {

template <class E, std::size_t N>
std::optional<E> cron_enum_from(std::string_view text,
                                const std::pair<E, std::string_view> (&names)[N]) {
  for (const auto& [value, name] : names) {
    if (name == text) return value;
  }
  return std::nullopt;
}

constexpr std::pair<ExecutionMode, std::string_view> kCronModeNames[] = {
    {ExecutionMode::Existing, "existing"}, {ExecutionMode::NewConversation, "new_conversation"}};
constexpr std::pair<CreatedBy, std::string_view> kCronCreatedByNames[] = {
    {CreatedBy::User, "user"}, {CreatedBy::Agent, "agent"}};
constexpr std::pair<JobStatus, std::string_view> kCronStatusNames[] = {
    {JobStatus::Ok, "ok"},
    {JobStatus::Error, "error"},
    {JobStatus::Skipped, "skipped"},
    {JobStatus::Missed, "missed"}};

}  // namespace

std::string_view to_string(ExecutionMode mode) {
  return kCronModeNames[static_cast<int>(mode)].second;
}
std::string_view to_string(CreatedBy by) {
  return kCronCreatedByNames[static_cast<int>(by)].second;
}
std::string_view to_string(JobStatus status) {
  return kCronStatusNames[static_cast<int>(status)].second;
}

CronResult<ExecutionMode> parse_execution_mode_text(std::string_view text) {
  if (auto v = cron_enum_from(text, kCronModeNames)) return *v;
  return std::unexpected(CronError::make(CronError::Kind::InvalidExecutionMode, std::string(text)));
}
CronResult<CreatedBy> parse_created_by(std::string_view text) {
  if (auto v = cron_enum_from(text, kCronCreatedByNames)) return *v;
  return std::unexpected(CronError::make(CronError::Kind::InvalidCreatedBy, std::string(text)));
}
CronResult<JobStatus> parse_job_status(std::string_view text) {
  if (auto v = cron_enum_from(text, kCronStatusNames)) return *v;
  return std::unexpected(CronError::make(CronError::Kind::InvalidJobStatus, std::string(text)));
}

std::string agent_config_to_json(const CronAgentConfig& config) { return base::write_json(config); }

std::expected<CronAgentConfig, std::string> agent_config_from_json(std::string_view text) {
  auto read = base::read_json<CronAgentConfig>(text);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<std::int64_t, std::string_view> parse_i64_strict(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return std::unexpected("invalid digit found in string");
  }
  // Accumulate towards the sign's side so that the minimum is reachable.
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      if (value < (kMin + digit) / 10)
        return std::unexpected("number too small to fit in target type");
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10)
        return std::unexpected("number too large to fit in target type");
      value = value * 10 + digit;
    }
  }
  return value;
}

std::string_view schedule_kind(const CronSchedule& schedule) {
  constexpr std::string_view kKinds[] = {"at", "every", "cron"};
  return kKinds[schedule.index()];
}

std::string schedule_value(const CronSchedule& schedule) {
  if (const auto* at = std::get_if<AtSchedule>(&schedule)) return std::to_string(at->at_ms);
  if (const auto* every = std::get_if<EverySchedule>(&schedule)) {
    return std::to_string(every->every_ms);
  }
  return std::get<CronExprSchedule>(schedule).expr;
}

const std::optional<std::string>& schedule_description(const CronSchedule& schedule) {
  return std::visit(
      [](const auto& s) -> const std::optional<std::string>& { return s.description; }, schedule);
}

CronResult<db::models::CronJobRow> cron_job_to_row(const CronJob& job) {
  db::models::CronJobRow row;
  row.id = job.id;
  row.name = job.name;
  row.enabled = job.enabled;
  row.schedule_kind = std::string(schedule_kind(job.schedule));
  row.schedule_value = schedule_value(job.schedule);
  if (const auto* c = std::get_if<CronExprSchedule>(&job.schedule)) row.schedule_tz = c->tz;
  row.schedule_description = schedule_description(job.schedule);
  row.payload_message = job.payload_message;
  row.execution_mode = std::string(to_string(job.execution_mode));
  if (job.agent_config) row.agent_config = agent_config_to_json(*job.agent_config);
  row.conversation_id = job.conversation_id;
  row.conversation_title = job.conversation_title;
  row.agent_type = job.agent_type;
  row.created_by = std::string(to_string(job.created_by));
  row.skill_content = job.skill_content;
  row.description = job.description;
  row.created_at = job.created_at;
  row.updated_at = job.updated_at;
  row.next_run_at = job.next_run_at;
  row.last_run_at = job.last_run_at;
  if (job.last_status) row.last_status = std::string(to_string(*job.last_status));
  row.last_error = job.last_error;
  row.run_count = job.run_count;
  row.retry_count = job.retry_count;
  row.max_retries = job.max_retries;
  return row;
}

namespace {

CronResult<CronSchedule> cron_schedule_from_row(db::models::CronJobRow& row) {
  auto number = [&](std::string_view what) -> CronResult<std::int64_t> {
    auto n = parse_i64_strict(row.schedule_value);
    if (!n) {
      return std::unexpected(
          CronError::make(CronError::Kind::InvalidSchedule,
                          fmt::format("invalid {} '{}': {}", what, row.schedule_value, n.error())));
    }
    return *n;
  };
  if (row.schedule_kind == "at") {
    auto n = number("at_ms");
    if (!n) return std::unexpected(std::move(n.error()));
    return AtSchedule{*n, std::move(row.schedule_description)};
  }
  if (row.schedule_kind == "every") {
    auto n = number("every_ms");
    if (!n) return std::unexpected(std::move(n.error()));
    return EverySchedule{*n, std::move(row.schedule_description)};
  }
  if (row.schedule_kind == "cron") {
    return CronExprSchedule{std::move(row.schedule_value), std::move(row.schedule_tz),
                            std::move(row.schedule_description)};
  }
  return std::unexpected(
      CronError::make(CronError::Kind::InvalidSchedule,
                      fmt::format("unknown schedule kind: {}", row.schedule_kind)));
}

}  // namespace

CronResult<CronJob> cron_job_from_row(db::models::CronJobRow row) {
  CronJob job;
  auto schedule = cron_schedule_from_row(row);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  job.schedule = std::move(*schedule);
  auto mode = parse_execution_mode_text(row.execution_mode);
  if (!mode) return std::unexpected(std::move(mode.error()));
  job.execution_mode = *mode;
  auto by = parse_created_by(row.created_by);
  if (!by) return std::unexpected(std::move(by.error()));
  job.created_by = *by;
  if (row.agent_config) {
    auto config = agent_config_from_json(*row.agent_config);
    if (!config) return std::unexpected(CronError::make(CronError::Kind::Json, config.error()));
    job.agent_config = std::move(*config);
  }
  if (row.last_status) {
    auto status = parse_job_status(*row.last_status);
    if (!status) return std::unexpected(std::move(status.error()));
    job.last_status = *status;
  }
  job.id = std::move(row.id);
  job.name = std::move(row.name);
  job.description = std::move(row.description);
  job.enabled = row.enabled;
  job.payload_message = std::move(row.payload_message);
  job.conversation_id = std::move(row.conversation_id);
  job.conversation_title = std::move(row.conversation_title);
  job.agent_type = std::move(row.agent_type);
  job.skill_content = std::move(row.skill_content);
  job.created_at = row.created_at;
  job.updated_at = row.updated_at;
  job.next_run_at = row.next_run_at;
  job.last_run_at = row.last_run_at;
  job.last_error = std::move(row.last_error);
  job.run_count = row.run_count;
  job.retry_count = row.retry_count;
  job.max_retries = row.max_retries;
  return job;
}

CronSchedule schedule_from_dto(const api_types::CronScheduleDto& dto) {
  return std::visit(
      [](const auto& s) -> CronSchedule {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, api_types::CronScheduleAtDto>) {
          return AtSchedule{s.at_ms, s.description};
        } else if constexpr (std::is_same_v<S, api_types::CronScheduleEveryDto>) {
          return EverySchedule{s.every_ms, s.description};
        } else {
          return CronExprSchedule{s.expr, s.tz, s.description};
        }
      },
      dto);
}

api_types::CronScheduleDto schedule_to_dto(const CronSchedule& schedule) {
  return std::visit(
      [](const auto& s) -> api_types::CronScheduleDto {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AtSchedule>) {
          return api_types::CronScheduleAtDto{s.at_ms, s.description};
        } else if constexpr (std::is_same_v<S, EverySchedule>) {
          return api_types::CronScheduleEveryDto{s.every_ms, s.description};
        } else {
          return api_types::CronScheduleCronDto{s.expr, s.tz, s.description};
        }
      },
      schedule);
}

api_types::CronJobResponse cron_job_to_response(const CronJob& job) {
  api_types::CronJobResponse r;
  r.id = job.id;
  r.name = job.name;
  r.description = job.description;
  r.enabled = job.enabled;
  r.schedule = schedule_to_dto(job.schedule);
  r.target.payload.text = job.payload_message;
  r.target.execution_mode = std::string(to_string(job.execution_mode));
  r.metadata.conversation_id = job.conversation_id;
  r.metadata.conversation_title = job.conversation_title;
  r.metadata.agent_type = job.agent_type;
  r.metadata.created_by = std::string(to_string(job.created_by));
  r.metadata.created_at = job.created_at;
  r.metadata.updated_at = job.updated_at;
  r.metadata.agent_config = job.agent_config;
  r.state.next_run_at_ms = job.next_run_at;
  r.state.last_run_at_ms = job.last_run_at;
  if (job.last_status) r.state.last_status = std::string(to_string(*job.last_status));
  r.state.last_error = job.last_error;
  r.state.run_count = job.run_count;
  r.state.retry_count = job.retry_count;
  r.state.max_retries = job.max_retries;
  return r;
}

}  // namespace quroui::cron
