#include "quroui_cron/events.h"

#include "quroui_api_types/websocket.h"

namespace quroui::cron {

void CronEventEmitter::broadcast(std::string_view name,
                                 const api_types::CronJobResponse& job) const {
  if (broadcaster_) broadcaster_->broadcast(api_types::make_event(name, job));
}

void CronEventEmitter::emit_job_removed(std::string_view job_id) const {
  if (!broadcaster_) return;
  broadcaster_->broadcast(
      api_types::WsMessage{"cron.job-removed", base::Json{{"job_id", std::string(job_id)}}});
}

void CronEventEmitter::emit_job_executed(std::string_view job_id, std::string_view status,
                                         std::optional<std::string> error) const {
  if (!broadcaster_) return;
  broadcaster_->broadcast(api_types::make_event(
      "cron.job-executed",
      api_types::CronJobExecutedEvent{std::string(job_id), std::string(status), std::move(error)}));
}

}  // namespace quroui::cron
