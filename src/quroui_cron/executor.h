// The job executor's handles into the conversation subsystem, and the
// conversation queries that job creation and update use. Runs themselves
// are not carried out yet.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "quroui_cron/error.h"
#include "quroui_cron/types.h"
#include "quroui_db/repository/conversation_repository.h"

namespace quroui::cron {

class JobExecutor {
 public:
  explicit JobExecutor(std::shared_ptr<db::IConversationRepository> conversation_repo)
      : conversation_repo_(std::move(conversation_repo)) {}

  // None for an unknown id; a storage failure is Database.
  base::Task<CronResult<std::optional<db::models::ConversationRow>>> get_conversation_row(
      std::string conversation_id) const;

  // Records the job id in the conversation's extra under "cron_job_id" and
  // "cronJobId". Read, change and write happen in one write transaction, so
  // a key another writer adds meanwhile is kept. An unknown conversation,
  // or one already bound to the job, is left as it is.
  base::Task<CronResult<void>> bind_cron_job_to_conversation(std::string conversation_id,
                                                             std::string job_id) const;

  // The directory a run of the job works in, as stored: the configuration's
  // workspace (even blank), else the "workspace" string of the bound
  // conversation's extra, else empty.
  base::Task<CronResult<std::string>> resolve_job_workspace_raw(CronJob job) const;

  const std::shared_ptr<db::IConversationRepository>& conversation_repo() const {
    return conversation_repo_;
  }

 private:
  std::shared_ptr<db::IConversationRepository> conversation_repo_;
};

}  // namespace quroui::cron
