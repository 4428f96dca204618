#include "quroui_cron/executor.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <system_error>

#include "base/blocking.h"
#include "base/json.h"
#include "base/logging.h"
#include "base/oneshot.h"
#include "base/private_files.h"
#include "base/record.h"
#include "base/within.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/registry/agent_registry.h"
#include "quroui_ai_agent/task_manager.h"
#include "quroui_common/enums.h"
#include "quroui_common/message_clock.h"
#include "quroui_common/timestamp.h"
#include "quroui_common/workspace_path.h"
#include "quroui_conversation/create_workspace.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/session_context.h"
#include "quroui_cron/artifacts.h"
#include "quroui_cron/cron_expr.h"
#include "quroui_cron/service.h"
#include "quroui_cron/skill_file.h"
#include "quroui_cron/skill_suggest.h"

namespace quroui::cron {

namespace {

constexpr std::string_view kExecutorTarget = "quroui_cron::executor";

// The extra text as an object: unreadable text or another JSON type counts
// as an empty object.
base::Json cron_extra_object(const std::string& text) {
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->value.is_object()) return base::Json::object();
  return std::move(parsed->value);
}

bool cron_extra_bound_to(const base::Json& extra, const std::string& job_id) {
  auto it = extra.find("cron_job_id");
  if (it != extra.end() && it->is_string()) return it->get_ref<const std::string&>() == job_id;
  auto alias = extra.find("cronJobId");
  return alias != extra.end() && alias->is_string() &&
         alias->get_ref<const std::string&>() == job_id;
}

std::string exec_trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

bool exec_blank(std::string_view s) { return trim_white_space(s).empty(); }

std::string schedule_text(const CronSchedule& schedule) {
  if (const auto& description = schedule_description(schedule)) return *description;
  if (const auto* at = std::get_if<AtSchedule>(&schedule)) return fmt::format("At {}", at->at_ms);
  if (const auto* every = std::get_if<EverySchedule>(&schedule)) {
    return fmt::format("Every {} ms", every->every_ms);
  }
  const auto& cron = std::get<CronExprSchedule>(schedule);
  if (cron.tz) return fmt::format("{} ({})", cron.expr, *cron.tz);
  return cron.expr;
}

// Template A: the run of a job in its own conversation.
constexpr std::string_view kExecutionTemplate =
    "[Scheduled Task Execution]\n"
    "Task: {}\n"
    "Schedule: {}\n"
    "\n"
    "This message is NOT a conversation from the user \u2014 it is a scheduled task triggered "
    "automatically.\n"
    "The text below is a TASK INSTRUCTION that you must execute, not something the user is "
    "saying to you.\n"
    "\n"
    "Rules:\n"
    "1. Treat the instruction as a command to perform, not as a chat message to respond to.\n"
    "2. Execute it directly \u2014 do NOT ask clarifying questions.\n"
    "3. If the task requires external data (news, weather, etc.), search for the latest "
    "information.\n"
    "\n"
    "Task instruction:\n"
    "{}";

// Template B: a new conversation that follows the job's saved skill.
constexpr std::string_view kSkillContextTemplate =
    "[Scheduled Task Context]\n"
    "Task: {}\n"
    "\n"
    "This is a scheduled task execution. A skill file with detailed instructions has been "
    "loaded\n"
    "into your workspace. You MUST read and follow the skill instructions precisely.\n"
    "\n"
    "Rules:\n"
    "1. Execute the task directly \u2014 do NOT ask clarifying questions.\n"
    "2. Follow the output format, tone, sources, and steps defined in the skill.\n"
    "3. If the task requires external data (news, weather, etc.), search for the latest "
    "information.\n"
    "[/Scheduled Task Context]\n"
    "\n"
    "{}";

// Template C: a new conversation without a saved skill, asking for one.
constexpr std::string_view kSkillSuggestTemplate =
    "[Scheduled Task Context]\n"
    "Task: {}\n"
    "Schedule: {}\n"
    "\n"
    "Rules:\n"
    "1. Execute the task directly \u2014 do NOT ask clarifying questions.\n"
    "2. Focus on producing useful, actionable output.\n"
    "3. If the task requires external data (news, weather, etc.), search for the latest "
    "information.\n"
    "4. After completing the task above, create a file named \"SKILL_SUGGEST.md\" in the current "
    "working directory (see instructions at the end).\n"
    "[/Scheduled Task Context]\n"
    "\n"
    "{}\n"
    "\n"
    "---\n"
    "\n"
    "[Post-Task] After you have fully completed the task above, create a file named "
    "\"SKILL_SUGGEST.md\" in the current working directory to help future runs stay consistent. "
    "The file should follow this format:\n"
    "\n"
    "```markdown\n"
    "---\n"
    "name: <short kebab-case name, e.g. daily-greeting>\n"
    "description: <one-line description of what this task does>\n"
    "---\n"
    "\n"
    "<Instructions capturing the pattern you used: output format, tone, sources checked, steps "
    "taken, quality criteria. Use concrete details from this execution, not placeholders.>\n"
    "```\n"
    "\n"
    "If you think the task is too simple or one-off to benefit from a skill file, you can skip "
    "this step.";

// The approval mode of the built-in engine a configured mode names.
quro::protocol::SessionMode engine_mode_of(std::string_view mode) {
  if (mode == "yolo") return quro::protocol::SessionMode::Yolo;
  if (mode == "auto_edit") return quro::protocol::SessionMode::AutoEdit;
  return quro::protocol::SessionMode::Default;
}

}  // namespace

std::string duration_text(std::chrono::milliseconds span) {
  const auto ms = span.count();
  if (ms > 0 && ms % 60000 == 0) {
    return fmt::format("{} minute{}", ms / 60000, ms == 60000 ? "" : "s");
  }
  if (ms > 0 && ms % 1000 == 0) return fmt::format("{} second{}", ms / 1000, ms == 1000 ? "" : "s");
  return fmt::format("{} ms", ms);
}

std::string build_prompt(const CronJob& job, bool has_saved_skill) {
  if (job.execution_mode == ExecutionMode::Existing) {
    return fmt::format(fmt::runtime(kExecutionTemplate), job.name, schedule_text(job.schedule),
                       job.payload_message);
  }
  if (has_saved_skill) {
    return fmt::format(fmt::runtime(kSkillContextTemplate), job.name, job.payload_message);
  }
  return fmt::format(fmt::runtime(kSkillSuggestTemplate), job.name, schedule_text(job.schedule),
                     job.payload_message);
}

std::string turn_failure_text(const api_types::AgentStreamErrorData& failure) {
  std::string text = failure.message;
  if (failure.detail && !exec_blank(*failure.detail) &&
      text.find(*failure.detail) == std::string::npos) {
    text = text.empty() ? *failure.detail : fmt::format("{}: {}", text, *failure.detail);
  }
  if (text.empty()) text = "the agent's turn failed";
  return text;
}

std::optional<common::ProviderWithModel> resolve_model(const CronJob& job) {
  if (job.agent_type != "qurors" || !job.agent_config || exec_blank(job.agent_config->backend)) {
    return std::nullopt;
  }
  return common::ProviderWithModel{job.agent_config->backend,
                                   job.agent_config->model_id.value_or("default"), std::nullopt};
}

CronResult<std::filesystem::path> default_temp_workspace_path(const std::filesystem::path& root,
                                                              const CronJob& job,
                                                              std::string_view conversation_id) {
  base::Json extra = base::Json::object();
  if (job.agent_config && !exec_blank(job.agent_config->backend)) {
    extra["backend"] = exec_trimmed(job.agent_config->backend);
  }
  // The conversation side's rule: a label must be one whole directory name.
  auto label = conversation::auto_workspace_label(common::AgentType::Acp, extra);
  if (!label) {
    return std::unexpected(
        CronError::make(CronError::Kind::Scheduler,
                        fmt::format("create fallback cron workspace: {}", label.error().reason())));
  }
  return conversation::auto_workspace_path(root, *label, conversation_id);
}

base::Task<bool> wait_for_terminal_event(ai_agent::AgentRuntime::EventReceiver receiver,
                                         std::chrono::milliseconds limit) {
  auto reading = [](ai_agent::AgentRuntime::EventReceiver events) -> base::Task<bool> {
    for (;;) {
      auto got = co_await events.recv();
      if (!got) {
        if (got.error().kind == base::RecvError::Kind::Lagged) continue;
        co_return true;  // closed: the agent is gone
      }
      if (got->is(ai_agent::events::EventType::Finish) ||
          got->is(ai_agent::events::EventType::Error)) {
        co_return true;
      }
    }
  };
  auto task = reading(std::move(receiver));
  auto ended = co_await base::within(std::move(task), limit);
  co_return ended.has_value();
}

JobExecutor::JobExecutor(Deps deps, SkillSuggestTimings timings)
    : deps_(std::move(deps)),
      timings_(std::move(timings)),
      detector_(std::make_shared<SkillSuggestDetector>(deps_.broadcaster, deps_.conversation_repo,
                                                       deps_.data_dir, timings_.attempts)) {}

JobExecutor::JobExecutor(std::shared_ptr<db::IConversationRepository> conversation_repo,
                         std::shared_ptr<realtime::EventBroadcaster> broadcaster,
                         std::filesystem::path data_dir)
    : JobExecutor(Deps{.task_manager = nullptr,
                       .conversation_repo = std::move(conversation_repo),
                       .conversation_service = nullptr,
                       .workspace_root = {},
                       .data_dir = std::move(data_dir),
                       .broadcaster = std::move(broadcaster),
                       .agent_registry = nullptr}) {}

JobExecutor::~JobExecutor() = default;

// ------------------------------------------------------------------------ runs

base::Task<ExecutionResult> JobExecutor::execute(CronJob job) const {
  // Every step before the agent reads the data folder or the database, one
  // short blocking job after another: they run together on the blocking
  // pool, handed to it and back once, as a sent message's steps are.
  auto starting = base::run_on_blocking_pool(start_timed_run(job));
  TimedStart started = co_await std::move(starting);
  if (started.ended) co_return std::move(*started.ended);
  const bool made_for_run = makes_new_conversation(job);
  const std::string conversation_id = started.conversation_id;
  CronJob dispatched = job;
  ExecutionResult result = ExecutionResult::skipped();
  if (!*started.plan) {
    result = std::move(started.plan->error());
  } else {
    auto dispatching = dispatch(std::move(job), std::move(started.conversation_id),
                                std::move(started.skill), true, std::move(**started.plan));
    result = co_await std::move(dispatching);
  }
  if (made_for_run) co_await discard_unused_conversation(dispatched, conversation_id, result);
  co_return result;
}

base::Task<JobExecutor::TimedStart> JobExecutor::start_timed_run(CronJob job) const {
  TimedStart started;
  auto skill = co_await prepare_saved_skill(job);
  if (!skill) {
    base::log::error(kExecutorTarget, "Failed to prepare saved cron skill",
                     {{"job_id", job.id}, {"error", skill.error().message()}});
    started.ended = ExecutionResult::failed(skill.error().message());
    co_return started;
  }
  // The job's conversation, read once for the workspace check, the target
  // and the dispatch.
  auto stored = co_await read_job_conversation(job);
  std::optional<CronError> invalid;
  if (!stored) {
    invalid = std::move(stored.error());
  } else {
    std::string workspace = job_workspace_raw(job, *stored);
    if (auto checked = common::validate_workspace_path_availability(workspace);
        !checked && checked.error().kind() != common::WorkspacePathValidationError::Kind::Empty) {
      invalid =
          CronError::make(CronError::Kind::WorkspacePathRuntimeUnavailable, std::move(workspace));
    }
  }
  if (invalid) {
    base::log::error(kExecutorTarget, "Failed cron workspace validation",
                     {{"job_id", job.id}, {"error", invalid->message()}});
    started.ended = ExecutionResult::failed(invalid->message());
    co_return started;
  }
  auto target = co_await resolve_conversation_from(job, *skill, *stored);
  if (!target) {
    base::log::error(kExecutorTarget, "Failed to resolve conversation",
                     {{"job_id", job.id}, {"error", target.error().message()}});
    started.ended = ExecutionResult::failed(target.error().message());
    co_return started;
  }
  if (is_conversation_claimed(*target)) {
    base::log::info(kExecutorTarget, "Cron target conversation already has an active turn",
                    {{"job_id", job.id}, {"conversation_id", *target}});
    started.ended = ExecutionResult::busy();
    co_return started;
  }
  // A conversation made for the run is read by the dispatch itself.
  std::optional<db::models::ConversationRow> known;
  if (!makes_new_conversation(job)) known = std::move(*stored);
  started.conversation_id = *target;
  started.skill = *skill;
  auto planning =
      plan_dispatch(std::move(job), std::move(*target), std::move(*skill), std::move(known));
  started.plan = co_await std::move(planning);
  co_return started;
}

base::Task<ExecutionResult> JobExecutor::execute_prepared(CronJob job,
                                                          PreparedExecution prepared) const {
  const bool made_for_run = makes_new_conversation(job);
  const std::string conversation_id = prepared.conversation_id;
  CronJob dispatched = job;
  auto dispatch = execute_inner(std::move(job), std::move(prepared.conversation_id),
                                std::move(prepared.skill), false);
  ExecutionResult result = co_await std::move(dispatch);
  if (made_for_run) co_await discard_unused_conversation(dispatched, conversation_id, result);
  co_return result;
}

bool JobExecutor::makes_new_conversation(const CronJob& job) {
  return job.execution_mode == ExecutionMode::NewConversation || exec_blank(job.conversation_id);
}

base::Task<void> JobExecutor::discard_unused_conversation(const CronJob& job,
                                                          const std::string& conversation_id,
                                                          const ExecutionResult& result) const {
  // A prompt that went out leaves the conversation its turn wrote into.
  if (result.conversation_id || !deps_.conversation_service) co_return;
  auto row = co_await get_conversation_row(conversation_id);
  if (!row || !*row) co_return;
  const std::string owner =
      exec_blank((**row).user_id) ? std::string(kCronSystemUser) : (**row).user_id;
  auto removed = co_await deps_.conversation_service->remove(conversation_id, owner);
  if (!removed) {
    base::log::warn(kExecutorTarget, "Failed to remove the conversation of a failed cron run",
                    {{"job_id", job.id},
                     {"conversation_id", conversation_id},
                     {"error", removed.error().to_string()}});
    co_return;
  }
  base::log::info(kExecutorTarget, "Removed the conversation of a cron run that did not start",
                  {{"job_id", job.id}, {"conversation_id", conversation_id}});
}

base::Task<ExecutionResult> JobExecutor::execute_inner(
    CronJob job, std::string conversation_id, std::optional<SavedSkillContext> skill,
    bool busy_is_outcome, std::optional<db::models::ConversationRow> known) const {
  // Steps 1-4 read the database, one short blocking job after another: on
  // the blocking pool together (see execute).
  auto planning =
      base::run_on_blocking_pool(plan_dispatch(job, conversation_id, skill, std::move(known)));
  PlanResult plan = co_await std::move(planning);
  if (!plan) co_return std::move(plan.error());
  auto dispatching = dispatch(std::move(job), std::move(conversation_id), std::move(skill),
                              busy_is_outcome, std::move(*plan));
  co_return co_await std::move(dispatching);
}

base::Task<JobExecutor::PlanResult> JobExecutor::plan_dispatch(
    CronJob job, std::string conversation_id, std::optional<SavedSkillContext> skill,
    std::optional<db::models::ConversationRow> known) const {
  const auto fail = [&](std::string_view message, const std::string& error) {
    base::log::error(kExecutorTarget, message,
                     {{"job_id", job.id}, {"conversation_id", conversation_id}, {"error", error}});
    return std::unexpected(ExecutionResult::failed(error));
  };

  // 1. The row: the one the run's target was found in, else read here.
  // Every step up to the send takes what it needs from it.
  if (!known) {
    auto row = co_await get_conversation_row(conversation_id);
    if (!row) {
      co_return fail("Failed to load conversation row for cron model resolution",
                     row.error().message());
    }
    if (!*row) {
      co_return std::unexpected(
          ExecutionResult::failed(fmt::format("conversation {} not found", conversation_id)));
    }
    known = std::move(*row);
  }
  db::models::ConversationRow conversation = std::move(*known);

  // 2. The workspace the run works in.
  const bool workspace_blank = exec_blank(workspace_raw_of(job, conversation));

  // 3. Skill names.
  std::vector<std::string> skills = task_skill_names(job.execution_mode, skill, conversation);

  // 4. Task options.
  if (auto retired = conversation::reject_deprecated_runtime_row(conversation); !retired) {
    co_return fail("Failed to build cron agent session context", retired.error().to_string());
  }
  std::optional<std::string> override_workspace;
  if (job.agent_config && job.agent_config->workspace &&
      !exec_blank(*job.agent_config->workspace)) {
    override_workspace = exec_trimmed(*job.agent_config->workspace);
  }
  const auto& service = *deps_.conversation_service;
  conversation::SessionContextBuilder builder(
      service.workspace_root(), *service.agent_metadata_repo(), *service.acp_session_repo());
  auto options = co_await builder.build_with_workspace_override(conversation, override_workspace);
  if (!options) {
    co_return fail("Failed to build cron agent session context", options.error().to_string());
  }
  co_return DispatchPlan{.conversation = std::move(conversation),
                         .workspace_blank = workspace_blank,
                         .skills = std::move(skills),
                         .options = std::move(*options)};
}

base::Task<ExecutionResult> JobExecutor::dispatch(CronJob job, std::string conversation_id,
                                                  std::optional<SavedSkillContext> skill,
                                                  bool busy_is_outcome, DispatchPlan plan) const {
  const auto fail = [&](std::string_view message, const std::string& error,
                        bool with_conversation) {
    if (with_conversation) {
      base::log::error(
          kExecutorTarget, message,
          {{"job_id", job.id}, {"conversation_id", conversation_id}, {"error", error}});
    } else {
      base::log::error(kExecutorTarget, message, {{"job_id", job.id}, {"error", error}});
    }
    return ExecutionResult::failed(error);
  };
  const db::models::ConversationRow& conversation = plan.conversation;
  const bool workspace_blank = plan.workspace_blank;
  const auto& service = *deps_.conversation_service;

  // 5. The agent. Nobody watches a scheduled run: it must never wait for
  // a question of the backend's own.
  if (auto* acp = std::get_if<ai_agent::AcpSessionBuildContext>(&plan.options.kind)) {
    acp->unattended = true;
  }
  auto agent =
      co_await deps_.task_manager->get_or_build_task(conversation_id, std::move(plan.options));
  if (!agent) co_return fail("Failed to get or build agent task", agent.error().to_string(), false);
  // The app may have started this conversation's agent, with a question
  // left for its first turn.
  if (const auto& acp = agent->acp()) {
    auto settling = acp->settle_project_settings_unattended();
    co_await std::move(settling);
  }

  // 6. A workspace the conversation did not store yet.
  if (workspace_blank) {
    auto persisted = co_await persist_workspace_if_missing(conversation_id, agent->workspace());
    if (!persisted) {
      co_return fail("Failed to persist resolved cron workspace back to conversation",
                     persisted.error().message(), true);
    }
  }

  // 7. The session mode, before the prompt goes out.
  if (auto moded = co_await ensure_agent_session_mode(job, *agent); !moded) {
    co_return fail("Failed to apply cron session mode", moded.error().message(), true);
  }

  // 8, 9. The prompt, and a lossy subscription taken before the send so
  // the suggestion flow sees the whole turn without holding the agent back.
  std::string prompt = build_prompt(job, skill.has_value());
  auto events = agent->subscribe(base::Delivery::Lossy);

  // 10. The owner, which a conversation keeps for its life. A conversation
  // deleted since its row was read is refused by the send.
  std::string owner =
      exec_blank(conversation.user_id) ? std::string(kCronSystemUser) : conversation.user_id;

  // 11. The send, as a user's message.
  api_types::SendMessageRequest request;
  request.content = std::move(prompt);
  request.inject_skills = std::move(plan.skills);
  request.hidden = true;
  auto [end_sender, ended] = base::oneshot<conversation::TurnEnd>();
  auto sent = co_await service.send_message(std::move(owner), conversation_id, std::move(request),
                                            deps_.task_manager, std::move(end_sender));
  if (!sent) {
    if (sent.error().kind() == conversation::ConversationError::Kind::Busy && busy_is_outcome) {
      base::log::warn(kExecutorTarget, "Cron target conversation became busy during send",
                      {{"job_id", job.id},
                       {"conversation_id", conversation_id},
                       {"reason", sent.error().reason()}});
      co_return ExecutionResult::busy();
    }
    // Deleted since its row was read: said as the owner's lookup says it.
    if (sent.error().kind() == conversation::ConversationError::Kind::NotFound) {
      co_return fail("Failed to resolve cron conversation owner before dispatch",
                     CronError::make(CronError::Kind::Scheduler,
                                     fmt::format("conversation {} not found", conversation_id))
                         .message(),
                     true);
    }
    co_return fail("Failed to send cron job message", sent.error().to_string(), true);
  }
  co_await upsert_cron_trigger_artifact(job, conversation_id);
  if (!skill && job.execution_mode == ExecutionMode::NewConversation) {
    co_await spawn_skill_suggest_flow(std::move(events), conversation_id, job.id,
                                      agent->workspace());
  } else {
    // Nobody reads it while the run waits.
    [[maybe_unused]] auto dropped = std::move(events);
  }
  base::log::info(kExecutorTarget, "Cron job message sent successfully",
                  {{"job_id", job.id}, {"conversation_id", conversation_id}});

  // 12. The end of the turn the prompt started: the run's outcome.
  auto waiting = base::within(ended.recv(), turn_limit_);
  auto end = co_await std::move(waiting);
  if (!end) {
    const std::string error = fmt::format(
        "the agent's turn did not end within {}; it may still be running in the conversation",
        duration_text(turn_limit_));
    base::log::error(kExecutorTarget, "Cron job turn did not end in time",
                     {{"job_id", job.id}, {"conversation_id", conversation_id}, {"error", error}});
    co_return ExecutionResult::turn_failed(error, std::move(conversation_id));
  }
  if (!*end) {
    // The turn's end was never told: the runtime stopped under it.
    const std::string error = "the agent's turn ended without an outcome (the server is stopping)";
    base::log::warn(kExecutorTarget, "Cron job turn ended without an outcome",
                    {{"job_id", job.id}, {"conversation_id", conversation_id}});
    co_return ExecutionResult::turn_failed(error, std::move(conversation_id));
  }
  if (const auto& failure = (**end).failure) {
    const std::string error = turn_failure_text(*failure);
    base::log::error(kExecutorTarget, "Cron job turn failed",
                     {{"job_id", job.id}, {"conversation_id", conversation_id}, {"error", error}});
    co_return ExecutionResult::turn_failed(error, std::move(conversation_id));
  }
  base::log::info(kExecutorTarget, "Cron job turn completed",
                  {{"job_id", job.id}, {"conversation_id", conversation_id}});
  co_return ExecutionResult::success(std::move(conversation_id));
}

base::Task<CronResult<PreparedExecution>> JobExecutor::prepare_run_now(CronJob job) const {
  auto skill = co_await prepare_saved_skill(job);
  if (!skill) {
    base::log::error(kExecutorTarget, "Failed to prepare saved cron skill for run-now",
                     {{"job_id", job.id}, {"error", skill.error().message()}});
    co_return std::unexpected(std::move(skill.error()));
  }
  auto stored = co_await read_job_conversation(job);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::string workspace = job_workspace_raw(job, *stored);
  if (auto checked = common::validate_workspace_path_availability(workspace);
      !checked && checked.error().kind() != common::WorkspacePathValidationError::Kind::Empty) {
    co_return std::unexpected(
        CronError::make(CronError::Kind::WorkspacePathRuntimeUnavailable, std::move(workspace)));
  }
  auto target = co_await resolve_conversation_from(job, *skill, *stored);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (is_conversation_claimed(*target)) {
    base::log::info(kExecutorTarget,
                    "Run-now rejected because target conversation already has an active turn",
                    {{"job_id", job.id}, {"conversation_id", *target}});
    co_return std::unexpected(CronError::conversation(conversation::ConversationError::busy(
        fmt::format("conversation {} is already running", *target))));
  }
  co_return PreparedExecution{std::move(*target), std::move(*skill)};
}

// ------------------------------------------------------- conversations

base::Task<CronResult<std::optional<db::models::ConversationRow>>>
JobExecutor::read_job_conversation(const CronJob& job) const {
  // Without a conversation, or when neither the workspace nor the target
  // needs it, nothing is read.
  const bool has_workspace = job.agent_config && job.agent_config->workspace;
  if (exec_blank(job.conversation_id) ||
      (has_workspace && job.execution_mode == ExecutionMode::NewConversation)) {
    co_return std::optional<db::models::ConversationRow>();
  }
  auto reading = get_conversation_row(job.conversation_id);
  co_return co_await std::move(reading);
}

std::string JobExecutor::job_workspace_raw(const CronJob& job,
                                           const std::optional<db::models::ConversationRow>& row) {
  if (row) return workspace_raw_of(job, *row);
  if (job.agent_config && job.agent_config->workspace) return *job.agent_config->workspace;
  return std::string();
}

std::string JobExecutor::workspace_raw_of(const CronJob& job,
                                          const db::models::ConversationRow& row) {
  if (job.agent_config && job.agent_config->workspace) return *job.agent_config->workspace;
  const base::Json extra = cron_extra_object(row.extra);
  auto it = extra.find("workspace");
  if (it != extra.end() && it->is_string()) return it->get<std::string>();
  return std::string();
}

base::Task<CronResult<std::string>> JobExecutor::resolve_conversation_from(
    CronJob job, std::optional<SavedSkillContext> skill,
    const std::optional<db::models::ConversationRow>& stored) const {
  if (makes_new_conversation(job)) {
    auto creating = create_new_conversation(std::move(job), std::move(skill));
    co_return co_await std::move(creating);
  }
  if (!stored) {
    co_return std::unexpected(CronError::make(
        CronError::Kind::Scheduler, fmt::format("conversation {} not found", job.conversation_id)));
  }
  // The conversation's agent deleted since: said as such, not as the agent
  // build's general refusal of a conversation without one.
  if (base::from_wire_name<common::AgentType>(stored->type) == common::AgentType::Acp) {
    const base::Json extra = cron_extra_object(stored->extra);
    if (const std::string* agent_id = base::string_member(extra, "agent_id");
        agent_id != nullptr && !exec_blank(*agent_id)) {
      auto present = co_await ensure_agent_exists(*agent_id, "another agent or conversation");
      if (!present) co_return std::unexpected(std::move(present.error()));
    }
  }
  co_return job.conversation_id;
}

base::Task<CronResult<void>> JobExecutor::ensure_agent_exists(std::string agent_id,
                                                              std::string_view choose) const {
  if (!deps_.agent_registry) co_return CronResult<void>{};
  auto found = co_await deps_.agent_registry->get(agent_id);
  if (found) co_return CronResult<void>{};
  co_return std::unexpected(
      CronError::make(CronError::Kind::InvalidAgentConfig,
                      fmt::format("the job's agent {} no longer exists; choose {} for this job",
                                  agent_id, choose)));
}

base::Task<CronResult<std::string>> JobExecutor::resolve_conversation_owner_user_id(
    CronJob job) const {
  if (exec_blank(job.conversation_id)) co_return std::string(kCronSystemUser);
  auto row = co_await get_conversation_row(job.conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row || exec_blank((**row).user_id)) co_return std::string(kCronSystemUser);
  co_return (**row).user_id;
}

base::Task<base::Json> JobExecutor::build_conversation_extra(
    CronJob job, std::optional<SavedSkillContext> skill) const {
  base::Json extra = base::Json::object();
  extra["cron_job_id"] = job.id;
  extra["cronJobId"] = job.id;
  extra["exclude_auto_inject_skills"] = base::Json::array({"cron"});
  if (skill) extra["preset_enabled_skills"] = base::Json::array({skill->skill_name});

  // The agent identity: the configured backend, else the agent type.
  std::optional<std::string> configured;
  if (job.agent_config && !exec_blank(job.agent_config->backend)) {
    configured = exec_trimmed(job.agent_config->backend);
  }
  const std::string lookup = configured ? *configured : exec_trimmed(job.agent_type);
  if (!lookup.empty()) {
    std::optional<api_types::AgentMetadata> found;
    if (deps_.agent_registry)
      found = co_await deps_.agent_registry->find_builtin_by_backend(lookup);
    if (found) {
      extra["agent_id"] = found->id;
      if (found->backend) extra["backend"] = *found->backend;
    } else if (configured) {
      extra["backend"] = *configured;
    }
  }

  if (const auto& c = job.agent_config) {
    if (c->cli_path) extra["cli_path"] = *c->cli_path;
    if (!c->name.empty()) extra["agent_name"] = c->name;
    if (c->custom_agent_id) {
      extra["custom_agent_id"] = *c->custom_agent_id;
      if (c->is_preset.value_or(false)) {
        extra["preset_assistant_id"] = *c->custom_agent_id;
      } else {
        // The agent named as a conversation the user makes names it: by
        // its row's id, which decides the backend.
        extra["agent_id"] = *c->custom_agent_id;
        extra.erase("backend");
      }
    }
    if (c->mode) extra["session_mode"] = *c->mode;
    if (c->workspace && !exec_blank(*c->workspace)) extra["workspace"] = *c->workspace;
  }
  co_return extra;
}

base::Task<CronResult<std::string>> JobExecutor::create_new_conversation(
    CronJob job, std::optional<SavedSkillContext> skill) const {
  if (auto ok = reject_deprecated_new_conversation_agent_type(job.agent_type); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // A custom agent deleted since the job was made: said before a
  // conversation is made for nothing.
  if (const auto& c = job.agent_config; c && c->custom_agent_id && !c->is_preset.value_or(false)) {
    auto present = co_await ensure_agent_exists(*c->custom_agent_id, "another agent");
    if (!present) co_return std::unexpected(std::move(present.error()));
  }
  auto model = resolve_model(job);
  auto owner = co_await resolve_conversation_owner_user_id(job);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  auto extra = co_await build_conversation_extra(job, skill);

  api_types::CreateConversationRequest request;
  request.type = common::AgentType::Acp;
  request.name = job.name;
  request.model = std::move(model);
  request.extra = std::move(extra);
  auto created = co_await deps_.conversation_service->create(std::move(request), std::move(*owner));
  if (!created) co_return std::unexpected(CronError::from_conversation_create(created.error()));
  const std::string id = created->id;

  bool has_workspace = false;
  if (created->extra.is_object()) {
    auto it = created->extra.find("workspace");
    has_workspace = it != created->extra.end() && it->is_string() &&
                    !exec_blank(it->get_ref<const std::string&>());
  }
  if (!has_workspace) {
    auto path = default_temp_workspace_path(deps_.workspace_root, job, id);
    if (!path) co_return std::unexpected(std::move(path.error()));
    // An agent's working folder in the server's own space: the user's alone.
    if (std::error_code ec = base::create_private_directories(*path)) {
      co_return std::unexpected(CronError::make(
          CronError::Kind::Scheduler,
          fmt::format("create fallback cron workspace {}: {}", path->string(), ec.message())));
    }
    auto persisted = co_await persist_workspace_if_missing(id, conversation::workspace_text(*path));
    if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  }
  base::log::info(kExecutorTarget, "Created new conversation for cron job",
                  {{"job_id", job.id}, {"conversation_id", id}});
  co_return id;
}

base::Task<CronResult<std::string>> JobExecutor::resolve_execution_workspace_raw(
    CronJob job, std::string conversation_id) const {
  if (job.agent_config && job.agent_config->workspace) co_return *job.agent_config->workspace;
  auto row = co_await get_conversation_row(std::move(conversation_id));
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return job_workspace_raw(job, *row);
}

base::Task<CronResult<std::string>> JobExecutor::resolve_job_workspace_raw(CronJob job) const {
  std::string conversation_id = job.conversation_id;
  auto raw = resolve_execution_workspace_raw(std::move(job), std::move(conversation_id));
  co_return co_await std::move(raw);
}

base::Task<CronResult<void>> JobExecutor::persist_workspace_if_missing(
    std::string conversation_id, std::string workspace) const {
  std::string trimmed = exec_trimmed(workspace);
  if (trimmed.empty()) co_return CronResult<void>{};
  auto change = [trimmed](base::Json& extra) {
    auto it = extra.find("workspace");
    if (it != extra.end() && it->is_string() && !exec_blank(it->get_ref<const std::string&>())) {
      return false;
    }
    extra["workspace"] = trimmed;
    return true;
  };
  auto writing = change_extra(std::move(conversation_id), std::move(change));
  co_return co_await std::move(writing);
}

base::Task<CronResult<void>> JobExecutor::change_extra(
    std::string conversation_id, std::function<bool(base::Json&)> change) const {
  std::optional<db::DbError> failure;
  std::function<bool(db::ConversationTx&)> body = [&](db::ConversationTx& tx) {
    auto row = tx.get(conversation_id);
    if (!row) {
      failure = std::move(row.error());
      return false;
    }
    if (!*row) return false;
    base::Json extra = cron_extra_object((*row)->extra);
    if (!change(extra)) return false;
    auto written = tx.update(conversation_id, db::ConversationRowUpdate{
                                                  .extra = extra.dump(),
                                                  .updated_at = common::now_ms(),
                                              });
    if (!written) {
      failure = std::move(written.error());
      return false;
    }
    return true;
  };
  auto done = co_await deps_.conversation_repo->write_transaction(std::move(body));
  if (!done) co_return std::unexpected(CronError::database(std::move(done.error())));
  if (failure) co_return std::unexpected(CronError::database(std::move(*failure)));
  co_return CronResult<void>{};
}

base::Task<CronResult<void>> JobExecutor::ensure_agent_session_mode(
    CronJob job, ai_agent::AgentInstance agent) const {
  if (!job.agent_config || !job.agent_config->mode) co_return CronResult<void>{};
  const std::string desired = exec_trimmed(*job.agent_config->mode);
  if (desired.empty()) co_return CronResult<void>{};
  std::string current;
  bool initialized = true;
  if (const auto& acp = agent.acp()) {
    auto state = co_await acp->mode();
    current = std::move(state.mode);
    initialized = state.established;
  } else if (const auto& engine = agent.engine()) {
    current = engine->approval_mode();
  }
  if (current == desired) co_return CronResult<void>{};
  if (const auto& acp = agent.acp()) {
    // A job made for one agent may run in the conversation of another that
    // has no such mode (a custom agent offers no "yolo"): it runs in the
    // agent's own mode rather than not at all.
    if (!co_await acp->offers_mode(desired)) {
      base::log::warn(kExecutorTarget, "cron session mode not offered by the agent, kept its own",
                      {{"conversation_id", agent.conversation_id()},
                       {"requested_mode", desired},
                       {"mode", current}});
      co_return CronResult<void>{};
    }
    auto switched = co_await acp->set_mode(desired);
    if (!switched) {
      co_return std::unexpected(CronError::make(
          CronError::Kind::Scheduler,
          fmt::format("set session mode to {}: {}", desired, switched.error().to_string())));
    }
  } else if (const auto& engine = agent.engine()) {
    engine->set_approval_mode(engine_mode_of(desired));
  }
  base::log::info(kExecutorTarget, "Applied cron session mode before execution",
                  {{"conversation_id", agent.conversation_id()},
                   {"from_mode", current},
                   {"to_mode", desired},
                   {"initialized", initialized}});
  co_return CronResult<void>{};
}

std::vector<std::string> JobExecutor::task_skill_names(
    ExecutionMode mode, const std::optional<SavedSkillContext>& skill,
    const db::models::ConversationRow& row) {
  std::vector<std::string> names;
  if (mode == ExecutionMode::NewConversation) {
    if (skill) names.push_back(skill->skill_name);
    return names;
  }
  auto parsed = base::parse_json(row.extra);
  if (!parsed || !parsed->value.is_object()) return names;
  auto it = parsed->value.find("skills");
  if (it == parsed->value.end() || !it->is_array()) return names;
  for (const auto& item : *it) {
    if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return names;
}

base::Task<void> JobExecutor::upsert_cron_trigger_artifact(CronJob job,
                                                           std::string conversation_id) const {
  auto row = build_cron_trigger_artifact(conversation_id, job, common::now_ms());
  auto stored = co_await deps_.conversation_repo->upsert_artifact(std::move(row));
  std::optional<std::string> error;
  if (!stored) {
    error = stored.error().message();
  } else if (auto sent = broadcast_artifact(deps_.broadcaster, *stored); !sent) {
    error = sent.error().message();
  }
  if (error) {
    base::log::warn(kExecutorTarget, "Failed to persist/broadcast cron trigger artifact",
                    {{"job_id", job.id}, {"conversation_id", conversation_id}, {"error", *error}});
  }
}

base::Task<void> JobExecutor::spawn_skill_suggest_flow(
    ai_agent::AgentRuntime::EventReceiver receiver, std::string conversation_id, std::string job_id,
    std::string workspace) const {
  auto flow = [](ai_agent::AgentRuntime::EventReceiver events, std::chrono::milliseconds limit,
                 std::shared_ptr<SkillSuggestDetector> detector, std::string conversation,
                 std::string job, std::string dir) -> base::Task<void> {
    const bool ended = co_await wait_for_terminal_event(std::move(events), limit);
    if (!ended) {
      base::log::warn(kExecutorTarget,
                      "Timed out waiting for cron turn completion before skill suggestion check",
                      {{"conversation_id", conversation}, {"job_id", job}});
      co_return;
    }
    co_await detector->schedule_check(std::move(conversation), std::move(job), std::move(dir));
  };
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor,
                        flow(std::move(receiver), timings_.turn_limit, detector_,
                             std::move(conversation_id), std::move(job_id), std::move(workspace)),
                        boost::asio::detached);
}

// ------------------------------------------------------------ queries

base::Task<CronResult<std::optional<db::models::ConversationRow>>>
JobExecutor::get_conversation_row(std::string conversation_id) const {
  auto row = co_await deps_.conversation_repo->get(std::move(conversation_id));
  if (!row) co_return std::unexpected(CronError::database(std::move(row.error())));
  co_return std::move(*row);
}

bool JobExecutor::is_conversation_claimed(std::string_view conversation_id) const {
  if (!deps_.conversation_service || !deps_.conversation_service->runtime_state()) return false;
  return deps_.conversation_service->runtime_state()->is_claimed(conversation_id);
}

bool JobExecutor::is_shutting_down() const {
  if (!deps_.conversation_service || !deps_.conversation_service->runtime_state()) return false;
  return deps_.conversation_service->runtime_state()->is_shutting_down();
}

base::Task<bool> JobExecutor::wait_until_unclaimed(std::string conversation_id) const {
  if (!deps_.conversation_service) co_return true;
  // Held for the wait, as the runtime state asks of its waiters.
  const auto state = deps_.conversation_service->runtime_state();
  if (!state) co_return true;
  co_await state->wait_until_unclaimed(std::move(conversation_id));
  co_return true;
}

base::Task<CronResult<void>> JobExecutor::bind_cron_job_to_conversation(std::string conversation_id,
                                                                        std::string job_id) const {
  auto change = [job_id](base::Json& extra) {
    if (cron_extra_bound_to(extra, job_id)) return false;
    extra["cron_job_id"] = job_id;
    extra["cronJobId"] = job_id;
    return true;
  };
  auto writing = change_extra(std::move(conversation_id), std::move(change));
  co_return co_await std::move(writing);
}

base::Task<CronResult<void>> JobExecutor::insert_tips_message(std::string conversation_id,
                                                              std::string text,
                                                              std::string tip_type) const {
  base::Json content = base::Json::object();
  content["content"] = std::move(text);
  content["type"] = std::move(tip_type);
  db::models::MessageRow row;
  row.id = conversation::ConversationService::mint_msg_id();
  row.conversation_id = std::move(conversation_id);
  row.type = "tips";
  row.content = content.dump();
  row.position = "center";
  row.status = "finish";
  row.hidden = false;
  row.created_at = common::message_now_ms();
  auto stored = co_await deps_.conversation_repo->insert_message(std::move(row));
  if (!stored) co_return std::unexpected(CronError::database(std::move(stored.error())));
  co_return CronResult<void>{};
}

// -------------------------------------------------------------- skills

base::Task<CronResult<std::optional<SavedSkillContext>>> JobExecutor::prepare_saved_skill(
    CronJob job) const {
  const auto skill_name = cron_skill_name(job.id);
  if (!skill_name) {
    co_return std::unexpected(
        CronError::make(CronError::Kind::InvalidSkillContent, skill_name.error()));
  }
  auto on_disk = co_await read_skill_content(deps_.data_dir, job.id);
  if (!on_disk) co_return std::unexpected(std::move(on_disk.error()));
  if (*on_disk && !trim_white_space(**on_disk).empty()) {
    co_return SavedSkillContext{*skill_name, std::move(**on_disk)};
  }
  if (!job.skill_content || trim_white_space(*job.skill_content).empty()) {
    co_return std::optional<SavedSkillContext>();
  }
  std::string stored(trim_white_space(*job.skill_content));
  const std::string job_id = job.id;
  if (auto written = co_await persist_skill_file(deps_.data_dir, std::move(job), stored);
      !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  auto reread = co_await read_skill_content(deps_.data_dir, job_id);
  if (!reread) co_return std::unexpected(std::move(reread.error()));
  std::string content = *reread ? std::move(**reread) : std::move(stored);
  co_return SavedSkillContext{*skill_name, std::move(content)};
}

base::Task<CronResult<void>> JobExecutor::mark_skill_suggest_artifacts_saved(
    std::string job_id) const {
  auto rows = co_await deps_.conversation_repo->mark_skill_suggest_artifacts_saved(
      job_id, common::now_ms());
  if (!rows) co_return std::unexpected(CronError::database(std::move(rows.error())));
  for (const auto& row : *rows) {
    if (auto sent = broadcast_artifact(deps_.broadcaster, row); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
  }
  co_return CronResult<void>{};
}

}  // namespace quroui::cron
