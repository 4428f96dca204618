// The job executor's handles into the conversation subsystem, and the
// conversation queries that job creation and update use, and the steps of
// a run around its skill. Runs themselves are not carried out yet.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "quroui_cron/error.h"
#include "quroui_cron/types.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::cron {

class JobExecutor {
 public:
  JobExecutor(std::shared_ptr<db::IConversationRepository> conversation_repo,
              std::shared_ptr<realtime::EventBroadcaster> broadcaster,
              std::filesystem::path data_dir)
      : conversation_repo_(std::move(conversation_repo)),
        broadcaster_(std::move(broadcaster)),
        data_dir_(std::move(data_dir)) {}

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

  // The skill a run of the job follows, taken before its prompt is built.
  // A SKILL.md with non-blank text wins, even over a different stored
  // text, and is never rewritten here; otherwise a non-blank stored text is
  // written to the file first (as a save would) and the file is used, or
  // the trimmed stored text when the file is gone again. None: the job has
  // no skill. File failures are InvalidSkillContent.
  base::Task<CronResult<std::optional<SavedSkillContext>>> prepare_saved_skill(CronJob job) const;

  // Marks the job's skill suggestions saved and announces every one of
  // them (oldest first) as "conversation.artifact"; the first artifact
  // that cannot be announced stops the loop and is the error.
  base::Task<CronResult<void>> mark_skill_suggest_artifacts_saved(std::string job_id) const;

  const std::shared_ptr<db::IConversationRepository>& conversation_repo() const {
    return conversation_repo_;
  }

 private:
  std::shared_ptr<db::IConversationRepository> conversation_repo_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  std::filesystem::path data_dir_;
};

}  // namespace quroui::cron
