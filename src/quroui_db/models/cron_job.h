// Row of `cron_jobs`: a job that sends a prompt to a conversation on a
// timetable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

struct CronJobRow {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string schedule_kind;
  std::string schedule_value;
  std::optional<std::string> schedule_tz;
  std::optional<std::string> schedule_description;
  std::string payload_message;
  std::string execution_mode;
  std::optional<std::string> agent_config;
  std::string conversation_id;
  std::optional<std::string> conversation_title;
  std::string agent_type;
  std::string created_by;
  std::optional<std::string> skill_content;
  std::optional<std::string> description;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
  std::int64_t run_count = 0;
  std::int64_t retry_count = 0;
  std::int64_t max_retries = 0;

  friend bool operator==(const CronJobRow&, const CronJobRow&) = default;
};
constexpr auto sql_row(base::Tag<CronJobRow>) {
  using R = CronJobRow;
  return row<R>(
      column("id", &R::id), column("name", &R::name), column("enabled", &R::enabled),
      column("schedule_kind", &R::schedule_kind), column("schedule_value", &R::schedule_value),
      column("schedule_tz", &R::schedule_tz),
      column("schedule_description", &R::schedule_description),
      column("payload_message", &R::payload_message), column("execution_mode", &R::execution_mode),
      column("agent_config", &R::agent_config), column("conversation_id", &R::conversation_id),
      column("conversation_title", &R::conversation_title), column("agent_type", &R::agent_type),
      column("created_by", &R::created_by), column("skill_content", &R::skill_content),
      column("description", &R::description), column("created_at", &R::created_at),
      column("updated_at", &R::updated_at), column("next_run_at", &R::next_run_at),
      column("last_run_at", &R::last_run_at), column("last_status", &R::last_status),
      column("last_error", &R::last_error), column("run_count", &R::run_count),
      column("retry_count", &R::retry_count), column("max_retries", &R::max_retries));
}

}  // namespace quroui::db::models
