// The scheduled-jobs service: creating, changing, listing and removing
// jobs for the /api/cron routes and for the cron commands agents write
// (ICronService), and removing a deleted conversation's jobs
// (OnConversationDelete). No lock is held across an operation; each step
// that stores is one statement, and the timer registry keeps one timer
// per job however operations interleave.
//
// The agent doors never fail as calls: every error becomes the answer's
// text with success false. An agent reaches only the jobs bound to its own
// conversation; another conversation's job is "Cron job not found: {id}".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/task.h"
#include "quroui_common/hooks.h"
#include "quroui_conversation/response_middleware.h"
#include "quroui_cron/error.h"
#include "quroui_cron/events.h"
#include "quroui_cron/executor.h"
#include "quroui_cron/run_queue.h"
#include "quroui_cron/scheduler.h"
#include "quroui_cron/types.h"
#include "quroui_db/repository/cron_repository.h"

namespace quroui::cron {

// How long after its firing a timed run may wait for its conversation to
// take its prompt (behind earlier runs, or another turn), unless set.
inline constexpr std::chrono::minutes kRunWaitLimit{60};

// The first member of `keys` that is a non-empty string (not trimmed).
std::optional<std::string> get_string(const base::Json& value,
                                      std::initializer_list<std::string_view> keys);
// Absent and "existing" are Existing; otherwise the exact wire string.
CronResult<ExecutionMode> parse_execution_mode(const std::optional<std::string>& text);
// Every agent type but acp is refused ("This agent type is no longer
// supported for new conversations."); a text that names no agent type
// passes.
CronResult<void> reject_deprecated_new_conversation_agent_type(std::string_view agent_type);
// A cron schedule without a zone keeps the zone of an existing cron
// schedule; at and every never carry one.
CronSchedule schedule_from_dto_with_existing_timezone(const api_types::CronScheduleDto& dto,
                                                      const CronSchedule& existing);
// The agent settings an agent-created job takes from its conversation.
CronAgentConfig derive_agent_config(const db::models::ConversationRow& conversation);
// Exactly the columns the request names (next_run_at with schedule or
// enabled).
db::UpdateCronJobParams build_update_params(const CronJob& job,
                                            const api_types::UpdateCronJobRequest& request);

class CronService final : public conversation::ICronService,
                          public common::OnConversationDelete,
                          public std::enable_shared_from_this<CronService> {
 public:
  CronService(std::shared_ptr<db::ICronRepository> repo, std::shared_ptr<CronScheduler> scheduler,
              std::shared_ptr<JobExecutor> executor, CronEventEmitter events,
              std::filesystem::path data_dir)
      : repo_(std::move(repo)),
        scheduler_(std::move(scheduler)),
        executor_(std::move(executor)),
        events_(std::move(events)),
        data_dir_(std::move(data_dir)) {}

  base::Task<CronResult<CronJob>> add_job(api_types::CreateCronJobRequest request);
  base::Task<CronResult<CronJob>> update_job(std::string job_id,
                                             api_types::UpdateCronJobRequest request);
  // Cancels the timer, removes the skill folder, deletes the row (the
  // repository's NotFound for an unknown id) and announces the removal.
  base::Task<CronResult<void>> remove_job(std::string job_id);
  base::Task<CronResult<CronJob>> get_job(std::string job_id);
  // All jobs, or those bound to one conversation; oldest first. One row
  // that does not read fails the whole list.
  base::Task<CronResult<std::vector<CronJob>>> list_jobs(
      std::optional<std::string> conversation_id);
  // Deletes the conversation's job rows, then cancels their timers and
  // announces their removal; a failed delete is only logged.
  base::Task<void> delete_jobs_by_conversation(std::string conversation_id);

  // The job's skill file: whether it has one (the file, else a non-blank
  // stored text), saving a posted text (file first, then the row) and
  // removing it (folder first, then the row). Unknown ids: NotFound.
  base::Task<CronResult<bool>> has_skill(std::string job_id);
  base::Task<CronResult<void>> save_skill(std::string job_id, std::string content);
  base::Task<CronResult<void>> delete_skill(std::string job_id);

  // --- timed runs ---------------------------------------------------------------

  // Start-up, awaited before the server serves: loads the enabled jobs,
  // deletes the existing-mode jobs whose conversation is gone (unless a turn
  // holds it), arms a timer for every other one and logs "Cron service
  // initialized" (scheduled, orphans). A stored next_run_at in the past
  // fires at once. Never fails.
  base::Task<void> init();
  // The firing of a due job: load, gate (gone: cancel its timer; disabled:
  // nothing), run, record. A job that runs in an existing conversation
  // first waits its turn in that conversation's line (RunQueue, due order)
  // and then, should another turn hold the conversation (a user's, a
  // run-now), for that turn's end; a job with max_retries 0 does not wait.
  // A run that does not get the conversation within the wait limit of its
  // firing is Skipped. The job is read again before each attempt to send:
  // one deleted or disabled meanwhile sends nothing and records nothing,
  // one whose due time moved (edited, or run by another process) is armed
  // for the stored time.
  base::Task<void> tick(std::string job_id);
  // Records an outcome. Success and Failed are one statement each
  // (ICronRepository::record_run), so overlapping runs are all counted; a
  // lazily created conversation that the prompt went into is then bound to
  // the job. Every outcome reschedules and sends "cron.job-executed" (Busy
  // is recorded as Skipped).
  base::Task<void> handle_execution_result(CronJob job, ExecutionResult result);
  // Reads the job afresh, so that an edit made during the run holds: one
  // removed meanwhile is left without a timer; an at-job still at the time
  // that fired is disabled (timer cancelled, "cron.job-updated"), one set
  // to another time is armed for it; every and cron jobs get next_run_at
  // from now by their current schedule and a fresh timer. `fired` is the
  // job as loaded when it fired (used as it is when the row cannot be read).
  base::Task<void> reschedule_after_execution(CronJob fired);
  // How long after its firing a timed run may wait for its conversation
  // (kRunWaitLimit unless set; tests shorten it). Set before runs start.
  void set_wait_limit(std::chrono::milliseconds limit) { wait_limit_ = limit; }
  // The line of timed runs per conversation.
  const RunQueue& run_queue() const { return queue_; }

  // --- run now and system resume ---------------------------------------------------

  // Prepares the run (saved skill, workspace, target, busy check: 409
  // "conversation {} is already running") and starts it detached, busy
  // retries off; answers the target at once. A disabled job runs too; the
  // job's timetable is never touched.
  base::Task<CronResult<RunNowResponse>> run_now(std::string job_id);
  // Records a run-now outcome (Success or Failed) and sends
  // "cron.job-executed"; no rescheduling.
  base::Task<void> handle_run_now_result(CronJob job, ExecutionResult result);
  // After the machine woke: every enabled job whose next_run_at passed is
  // marked "missed" without running (tip in its conversation, at-jobs
  // disabled, others rescheduled, "cron.job-executed" "missed"); the other
  // enabled jobs get fresh timers. Every failure is logged and passed over.
  base::Task<void> handle_system_resume();

  // A job that runs in an existing conversation may not run in a team
  // member's: the team drives that conversation's turns.
  base::Task<CronResult<void>> reject_team_conversation(CronJob job);
  base::Task<CronResult<void>> validate_job_workspace(CronJob job);
  base::Task<void> bind_existing_conversation_if_needed(CronJob job);

  // ICronService (the leading user id is not read).
  base::Task<conversation::CronCommandResult> create_job(
      std::string user_id, std::string conversation_id,
      conversation::CronCreateParams params) override;
  base::Task<conversation::CronCommandResult> update_job(
      std::string user_id, std::string conversation_id,
      conversation::CronUpdateParams params) override;
  base::Task<conversation::CronCommandResult> list_jobs(std::string user_id,
                                                        std::string conversation_id) override;
  base::Task<conversation::CronCommandResult> delete_job(std::string user_id,
                                                         std::string conversation_id,
                                                         std::string job_id) override;

  base::Task<void> on_conversation_deleted(std::string conversation_id) override;

  const std::shared_ptr<JobExecutor>& executor() const { return executor_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  base::Task<bool> is_orphan(const CronJob& job);
  // A timed run into an existing conversation: its place in the line, the
  // wait for the conversation, the run and its record (see tick).
  base::Task<void> run_in_line(CronJob job);
  // The stored job when it exists and is enabled; a job gone has its timer
  // cancelled. None also when the row cannot be read.
  base::Task<std::optional<CronJob>> current_enabled_job(const std::string& job_id);
  base::Task<void> record_outcome(const CronJob& job, const ExecutionResult& result);
  base::Task<void> record_missed_execution(CronJob job);
  base::Task<void> insert_missed_job_tips(CronJob job);
  base::Task<void> reschedule_after_missed(CronJob job);

  // The job if it exists and is bound to the conversation; else NotFound.
  base::Task<CronResult<CronJob>> job_of_conversation(std::string job_id,
                                                      std::string conversation_id);

  // Arms the job's timer and remembers the due time it was armed for.
  void arm(const CronJob& job);
  // Before a timed run: claims its due time in the database (so that of
  // several servers on one data directory only one runs it) and answers
  // whether this process won. A timer whose due time the stored job no
  // longer has (taken by another process, or the job changed) is armed
  // again for the stored one.
  base::Task<bool> claim_timed_run(CronJob& job);

  struct ArmedRun {
    std::optional<std::int64_t> due;
    // Claims of this due time the database failed, one after another.
    int claim_failures = 0;
  };

  std::shared_ptr<db::ICronRepository> repo_;
  std::shared_ptr<CronScheduler> scheduler_;
  std::mutex armed_mu_;
  std::unordered_map<std::string, ArmedRun> armed_;
  // The (job, due time) of the timed runs waiting in a conversation's line.
  std::set<std::pair<std::string, std::int64_t>> waiting_runs_;
  std::shared_ptr<JobExecutor> executor_;
  CronEventEmitter events_;
  std::filesystem::path data_dir_;
  RunQueue queue_;
  std::chrono::milliseconds wait_limit_{kRunWaitLimit};
};

}  // namespace quroui::cron
