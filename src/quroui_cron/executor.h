// The job executor: one run of a scheduled job. It finds or creates the
// conversation the run goes into, gets that conversation's agent running
// with the job's settings (workspace, session mode), turns the job's
// message into a prompt and hands it to the conversation service as a
// hidden user message, exactly as a user's message is sent. Once the
// message is accepted a "cron_trigger" artifact is stored and announced,
// and the run waits for the end of the turn it started (at most its turn
// limit): a turn that fails fails the run, with what the conversation told
// the user.
//
// Every failure is a value (ExecutionResult::Failed with the error's text,
// or a CronError); nothing throws and the executor never retries by itself.
// It takes no lock: the conversation service's one-turn rule is the only
// guard between runs aimed at one conversation (the service lines timed
// runs up, RunQueue).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_ai_agent/agent_instance.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/build_task_options.h"
#include "quroui_api_types/agent_error.h"
#include "quroui_common/types.h"
#include "quroui_cron/error.h"
#include "quroui_cron/types.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::ai_agent {
class AgentRegistry;
class IWorkerTaskManager;
}  // namespace quroui::ai_agent

namespace quroui::conversation {
class ConversationService;
}

namespace quroui::cron {

class SkillSuggestDetector;

// The outcome of one run.
struct ExecutionResult {
  enum class Kind {
    Success,  // `text`: the conversation whose turn the prompt started
    Busy,     // the target conversation's turn was taken; nothing was sent
    Skipped,  // the target stayed busy for longer than the job may wait
    Failed,   // `text`: the error's message (the failed turn's, once sent)
  };
  Kind kind = Kind::Failed;
  std::string text;
  // The conversation the prompt was accepted into: set for Success, and
  // for a Failed run whose turn failed after the prompt went out.
  std::optional<std::string> conversation_id;

  static ExecutionResult success(std::string conversation_id) {
    std::string id = conversation_id;
    return {Kind::Success, std::move(conversation_id), std::move(id)};
  }
  static ExecutionResult busy() { return {Kind::Busy, {}, std::nullopt}; }
  static ExecutionResult skipped() { return {Kind::Skipped, {}, std::nullopt}; }
  static ExecutionResult failed(std::string message) {
    return {Kind::Failed, std::move(message), std::nullopt};
  }
  // The prompt went out into `conversation_id`, and its turn failed.
  static ExecutionResult turn_failed(std::string message, std::string conversation_id) {
    return {Kind::Failed, std::move(message), std::move(conversation_id)};
  }
  friend bool operator==(const ExecutionResult&, const ExecutionResult&) = default;
};

// How long a run waits for the end of the turn it started, unless set.
inline constexpr std::chrono::minutes kRunTurnLimit{60};

// A limit as its messages name it: "60 minutes", "1 minute", "3 seconds",
// "250 ms".
std::string duration_text(std::chrono::milliseconds span);

// The text a failed turn's run records: what the conversation's error tip
// said, and its detail when it adds to that ("The model provider rate
// limited the request: Quota exceeded").
std::string turn_failure_text(const api_types::AgentStreamErrorData& failure);

// What run-now prepares before it answers: the target and the saved skill.
struct PreparedExecution {
  std::string conversation_id;
  std::optional<SavedSkillContext> skill;
};

// The owner of conversations whose own owner is unknown or blank.
inline constexpr std::string_view kCronSystemUser = "system_default_user";
// The file an agent leaves for a skill suggestion, in its working directory.
inline constexpr std::string_view kSkillSuggestFileName = "SKILL_SUGGEST.md";

// The prompt of a run: template A for the existing mode, B for a new
// conversation with a saved skill, C without one (which asks the agent for
// SKILL_SUGGEST.md). Lines joined by "\n", no final line feed.
std::string build_prompt(const CronJob& job, bool has_saved_skill);

// The model of a new conversation on the built-in engine: only for
// agent_type "qurors" with a non-blank configured backend.
std::optional<common::ProviderWithModel> resolve_model(const CronJob& job);

// "<root>/conversations/<label>-temp-<id>", the label being the configured
// backend trimmed (else "acp"). A label that cannot be one directory name
// ("/" or a NUL byte; so "../../x" never leaves the folder) is refused with
// Scheduler "create fallback cron workspace: {reason}".
CronResult<std::filesystem::path> default_temp_workspace_path(const std::filesystem::path& root,
                                                              const CronJob& job,
                                                              std::string_view conversation_id);

// Reads the receiver until the turn ends (finish, error, or the channel
// closed: true) or `limit` passes (false). Lagged receives are skipped.
base::Task<bool> wait_for_terminal_event(ai_agent::AgentRuntime::EventReceiver receiver,
                                         std::chrono::milliseconds limit);

// The waits of the skill-suggestion flow: the turn's end at most
// `turn_limit` away, then one attempt after each of `attempts`. Tests
// shorten them.
struct SkillSuggestTimings {
  std::chrono::milliseconds turn_limit{std::chrono::seconds(120)};
  std::vector<std::chrono::milliseconds> attempts{std::chrono::milliseconds(1000),
                                                  std::chrono::milliseconds(2000),
                                                  std::chrono::milliseconds(3000)};
};

class JobExecutor {
 public:
  struct Deps {
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
    std::shared_ptr<db::IConversationRepository> conversation_repo;
    std::shared_ptr<const conversation::ConversationService> conversation_service;
    std::filesystem::path workspace_root;
    std::filesystem::path data_dir;
    std::shared_ptr<realtime::EventBroadcaster> broadcaster;
    std::shared_ptr<ai_agent::AgentRegistry> agent_registry;
  };
  explicit JobExecutor(Deps deps, SkillSuggestTimings timings = SkillSuggestTimings());
  // Only the conversation repository, broadcaster and data directory: the
  // skill-file and binding steps, without runs.
  JobExecutor(std::shared_ptr<db::IConversationRepository> conversation_repo,
              std::shared_ptr<realtime::EventBroadcaster> broadcaster,
              std::filesystem::path data_dir);
  ~JobExecutor();

  // --- runs -------------------------------------------------------------------

  // One timed run: saved skill, workspace check, target conversation, the
  // busy check, then the dispatch; a busy target is Busy (the caller waits
  // or skips).
  base::Task<ExecutionResult> execute(CronJob job) const;
  // The dispatch into a known target (steps 1-14 of a run), and the wait
  // for the end of its turn. A send refused as Busy is Busy when
  // `busy_is_outcome`, else Failed with the refusal's text. `known`: the
  // target's row as the run just read it, else it is read here; the steps
  // before the send take what they need from that one row.
  base::Task<ExecutionResult> execute_inner(
      CronJob job, std::string conversation_id, std::optional<SavedSkillContext> skill,
      bool busy_is_outcome, std::optional<db::models::ConversationRow> known = std::nullopt) const;
  // Run-now's preparation: saved skill, workspace, target, busy check
  // (Conversation Busy "conversation {id} is already running").
  base::Task<CronResult<PreparedExecution>> prepare_run_now(CronJob job) const;
  // The dispatch of a prepared run; a busy target fails it.
  base::Task<ExecutionResult> execute_prepared(CronJob job, PreparedExecution prepared) const;
  // Whether a run of the job makes a conversation of its own.
  static bool makes_new_conversation(const CronJob& job);
  // A conversation made for a run that sent nothing into it (failed before
  // its prompt, or found busy) is removed: the job records only the
  // conversations of its runs, and a run that never got going leaves no
  // empty one in the user's list.
  base::Task<void> discard_unused_conversation(const CronJob& job,
                                               const std::string& conversation_id,
                                               const ExecutionResult& result) const;

  // --- conversations and workspaces -------------------------------------------

  // The job's conversation as stored (none for an unknown id), read only
  // when the workspace check or the target needs it: none without a
  // conversation, or for a new conversation with a configured workspace.
  base::Task<CronResult<std::optional<db::models::ConversationRow>>> read_job_conversation(
      const CronJob& job) const;
  // NewConversation mode or a blank conversation_id: a new conversation;
  // otherwise the job's conversation, `stored` (read_job_conversation),
  // which must exist (Scheduler "conversation {} not found") and, when it
  // names its agent ("agent_id" of an acp conversation's extra), with that
  // agent still there (as below).
  base::Task<CronResult<std::string>> resolve_conversation_from(
      CronJob job, std::optional<SavedSkillContext> skill,
      const std::optional<db::models::ConversationRow>& stored) const;
  // InvalidAgentConfig "the job's agent {id} no longer exists; choose
  // {choose} for this job" when the catalogue holds no agent `agent_id`.
  base::Task<CronResult<void>> ensure_agent_exists(std::string agent_id,
                                                   std::string_view choose) const;
  // A fresh acp conversation for a run: owner inherited from the job's
  // conversation (else the system user), extra labelled with the job and
  // its agent identity, and always a stored workspace (the fallback
  // directory when the conversation service gave none).
  base::Task<CronResult<std::string>> create_new_conversation(
      CronJob job, std::optional<SavedSkillContext> skill) const;
  // The configuration's workspace as stored (even blank), else the
  // "workspace" string of the conversation's extra, else empty.
  base::Task<CronResult<std::string>> resolve_execution_workspace_raw(
      CronJob job, std::string conversation_id) const;
  base::Task<CronResult<std::string>> resolve_job_workspace_raw(CronJob job) const;
  // The same from the job's conversation `row` already read (none: not
  // stored).
  static std::string job_workspace_raw(const CronJob& job,
                                       const std::optional<db::models::ConversationRow>& row);
  static std::string workspace_raw_of(const CronJob& job, const db::models::ConversationRow& row);
  // Writes the trimmed workspace into the conversation's extra when it has
  // no non-blank "workspace" string. Read, change and write are one write
  // transaction, so a key another writer adds meanwhile is kept.
  base::Task<CronResult<void>> persist_workspace_if_missing(std::string conversation_id,
                                                            std::string workspace) const;
  // Puts the agent into the configuration's mode (trimmed) unless it is
  // already there. An ACP agent whose session does not offer the mode keeps
  // its own (a warning "cron session mode not offered by the agent, kept
  // its own"): a job made for another agent still runs. Other ACP refusals:
  // Scheduler "set session mode to {}: {}".
  base::Task<CronResult<void>> ensure_agent_session_mode(CronJob job,
                                                         ai_agent::AgentInstance agent) const;

  // --- queries and small writes -------------------------------------------------

  // None for an unknown id; a storage failure is Database.
  base::Task<CronResult<std::optional<db::models::ConversationRow>>> get_conversation_row(
      std::string conversation_id) const;
  // Whether the conversation service holds a claimed turn for it.
  bool is_conversation_claimed(std::string_view conversation_id) const;
  // Whether the conversations' runtime is stopping (no turn starts any more).
  bool is_shutting_down() const;
  // Returns (true) once the conversation has no claimed turn (at once
  // without a runtime state), or when the awaiting coroutine is cancelled.
  base::Task<bool> wait_until_unclaimed(std::string conversation_id) const;

  // How long a run waits for its turn's end (kRunTurnLimit unless set;
  // tests shorten it). Set before runs start.
  void set_turn_limit(std::chrono::milliseconds limit) { turn_limit_ = limit; }

  // Records the job id in the conversation's extra under "cron_job_id" and
  // "cronJobId". Read, change and write happen in one write transaction, so
  // a key another writer adds meanwhile is kept. An unknown conversation,
  // or one already bound to the job, is left as it is.
  base::Task<CronResult<void>> bind_cron_job_to_conversation(std::string conversation_id,
                                                             std::string job_id) const;
  // Stores a visible tip row {"content", "type": tip_type} ("tips",
  // "center", "finish") in the conversation.
  base::Task<CronResult<void>> insert_tips_message(std::string conversation_id, std::string text,
                                                   std::string tip_type) const;

  // --- skills -------------------------------------------------------------------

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

  // Starts, detached on the caller's executor, the wait for the turn's end
  // and then the detector's check for SKILL_SUGGEST.md in `workspace`.
  base::Task<void> spawn_skill_suggest_flow(ai_agent::AgentRuntime::EventReceiver receiver,
                                            std::string conversation_id, std::string job_id,
                                            std::string workspace) const;

  const std::shared_ptr<db::IConversationRepository>& conversation_repo() const {
    return deps_.conversation_repo;
  }
  const std::shared_ptr<SkillSuggestDetector>& skill_suggest_detector() const { return detector_; }

 private:
  // The skills a run's turn injects: the saved skill's name in a new
  // conversation, else the "skills" of the conversation's extra.
  static std::vector<std::string> task_skill_names(ExecutionMode mode,
                                                   const std::optional<SavedSkillContext>& skill,
                                                   const db::models::ConversationRow& row);
  base::Task<CronResult<std::string>> resolve_conversation_owner_user_id(CronJob job) const;
  base::Task<base::Json> build_conversation_extra(CronJob job,
                                                  std::optional<SavedSkillContext> skill) const;
  base::Task<void> upsert_cron_trigger_artifact(CronJob job, std::string conversation_id) const;

  // What a dispatch reads before it starts the agent (steps 1-4): the
  // target's row, the skills its turn injects and the turn's options.
  struct DispatchPlan {
    db::models::ConversationRow conversation;
    bool workspace_blank = false;
    std::vector<std::string> skills;
    ai_agent::BuildTaskOptions options;
  };
  using PlanResult = std::expected<DispatchPlan, ExecutionResult>;
  // A timed run up to its agent: the saved skill, the workspace check, the
  // target and its busy check, then the dispatch's plan. `ended` is set
  // when the run ends before it has a target to dispatch to.
  struct TimedStart {
    std::optional<ExecutionResult> ended;
    std::string conversation_id;
    std::optional<SavedSkillContext> skill;
    std::optional<PlanResult> plan;
  };
  base::Task<TimedStart> start_timed_run(CronJob job) const;
  // Steps 1-4 of a dispatch; a failure is the run's result.
  base::Task<PlanResult> plan_dispatch(CronJob job, std::string conversation_id,
                                       std::optional<SavedSkillContext> skill,
                                       std::optional<db::models::ConversationRow> known) const;
  // Steps 5-12: the agent, the send and the wait for the turn's end.
  base::Task<ExecutionResult> dispatch(CronJob job, std::string conversation_id,
                                       std::optional<SavedSkillContext> skill, bool busy_is_outcome,
                                       DispatchPlan plan) const;
  // Reads the conversation's extra (unreadable: an empty object), lets
  // `change` edit it and writes it back when it answers true, all in one
  // write transaction. An unknown conversation is left alone.
  base::Task<CronResult<void>> change_extra(std::string conversation_id,
                                            std::function<bool(base::Json&)> change) const;

  Deps deps_;
  SkillSuggestTimings timings_;
  std::chrono::milliseconds turn_limit_{kRunTurnLimit};
  std::shared_ptr<SkillSuggestDetector> detector_;
};

}  // namespace quroui::cron
