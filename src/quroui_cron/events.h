// The job events the user interface receives: "cron.job-created",
// "cron.job-updated", "cron.job-removed" {"job_id"} and "cron.job-executed"
// {"job_id","status","error"?}, and the tips a job leaves in a conversation
// ("message.stream" of type "tips"). Sending never fails the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quroui_api_types/cron.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::cron {

class CronEventEmitter {
 public:
  explicit CronEventEmitter(std::shared_ptr<realtime::EventBroadcaster> broadcaster)
      : broadcaster_(std::move(broadcaster)) {}

  void broadcast(std::string_view name, const api_types::CronJobResponse& job) const;
  void emit_job_updated(const api_types::CronJobResponse& job) const {
    broadcast("cron.job-updated", job);
  }
  void emit_job_removed(std::string_view job_id) const;
  void emit_job_executed(std::string_view job_id, std::string_view status,
                         std::optional<std::string> error) const;
  // A visible message in the conversation: {"conversation_id", "msg_id" (a
  // fresh one), "type": "tips", "data": {"content", "type": kind},
  // "hidden": false}.
  void emit_conversation_tips(std::string_view conversation_id, std::string_view content,
                              std::string_view kind) const;

 private:
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
};

}  // namespace quroui::cron
