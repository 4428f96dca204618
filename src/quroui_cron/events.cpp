#include "quroui_cron/events.h"

#include "quroui_api_types/websocket.h"
#include "quroui_conversation/service.h"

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

void CronEventEmitter::emit_conversation_tips(std::string_view conversation_id,
                                              std::string_view content,
                                              std::string_view kind) const {
  if (!broadcaster_) return;
  base::Json data = base::Json::object();
  data["conversation_id"] = std::string(conversation_id);
  data["msg_id"] = conversation::ConversationService::mint_msg_id();
  data["type"] = "tips";
  data["data"] = base::Json{{"content", std::string(content)}, {"type", std::string(kind)}};
  data["hidden"] = false;
  broadcaster_->broadcast(api_types::WsMessage{"message.stream", std::move(data)});
}

}  // namespace quroui::cron
