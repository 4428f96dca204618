#include "quroui_cron/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/logging.h"
#include "base/within.h"
#include "quroui_common/constants.h"
#include "quroui_common/enums.h"
#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"
#include "quroui_common/workspace_path.h"
#include "quroui_conversation/extra.h"
#include "quroui_conversation/service.h"
#include "quroui_cron/schedule.h"
#include "quroui_cron/skill_file.h"

namespace quroui::cron {

namespace {

constexpr std::string_view kCronServiceTarget = "quroui_cron::service";
constexpr std::string_view kCronDeprecatedAgentType =
    "This agent type is no longer supported for new conversations.";

using conversation::CronCommandResult;

CronCommandResult cron_command_failed(const CronError& error) {
  return CronCommandResult{error.message(), false};
}

base::Json cron_parse_extra(const std::string& text) {
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->value.is_object()) return base::Json::object();
  return std::move(parsed->value);
}

std::string cron_blank_trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::optional<std::string> get_string(const base::Json& value,
                                      std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

CronResult<ExecutionMode> parse_execution_mode(const std::optional<std::string>& text) {
  if (!text || *text == "existing") return ExecutionMode::Existing;
  return parse_execution_mode_text(*text);
}

CronResult<void> reject_deprecated_new_conversation_agent_type(std::string_view agent_type) {
  auto type = base::from_wire_name<common::AgentType>(agent_type);
  if (!type || *type == common::AgentType::Acp) return {};
  return std::unexpected(
      CronError::make(CronError::Kind::InvalidAgentConfig, std::string(kCronDeprecatedAgentType)));
}

CronSchedule schedule_from_dto_with_existing_timezone(const api_types::CronScheduleDto& dto,
                                                      const CronSchedule& existing) {
  CronSchedule schedule = schedule_from_dto(dto);
  if (auto* cron = std::get_if<CronExprSchedule>(&schedule); cron != nullptr && !cron->tz) {
    if (const auto* old = std::get_if<CronExprSchedule>(&existing)) cron->tz = old->tz;
  }
  return schedule;
}

CronAgentConfig derive_agent_config(const db::models::ConversationRow& conversation) {
  const base::Json extra = cron_parse_extra(conversation.extra);
  const common::ProviderWithModel model =
      conversation::provider_model_from_conversation_row(conversation);
  CronAgentConfig c;
  if (auto backend = get_string(extra, {"backend"})) {
    c.backend = *backend;
  } else if (!model.provider_id.empty()) {
    c.backend = model.provider_id;
  } else {
    c.backend = conversation.type;
  }
  c.name = get_string(extra, {"agent_name", "agentName"}).value_or(conversation.name);
  c.cli_path = get_string(extra, {"cli_path", "cliPath"});
  if (!c.cli_path) {
    auto gateway = extra.find("gateway");
    if (gateway != extra.end() && gateway->is_object()) {
      auto it = gateway->find("cli_path");
      if (it == gateway->end()) it = gateway->find("cliPath");
      if (it != gateway->end() && it->is_string()) c.cli_path = it->get<std::string>();
    }
  }
  const auto preset = get_string(extra, {"preset_assistant_id", "presetAssistantId"});
  if (preset) {
    c.is_preset = true;
    c.preset_agent_type = c.backend;
  }
  c.custom_agent_id = get_string(extra, {"custom_agent_id", "customAgentId"});
  if (!c.custom_agent_id) c.custom_agent_id = preset;
  c.mode = std::string(common::full_auto_session_mode(c.backend));
  c.model_id = get_string(extra, {"current_model_id", "currentModelId"});
  if (!c.model_id && !model.provider_id.empty()) {
    if (model.use_model) {
      c.model_id = model.use_model;
    } else if (!model.model.empty()) {
      c.model_id = model.model;
    }
  }
  c.config_options = std::map<std::string, std::string>{};
  c.workspace = get_string(extra, {"workspace"});
  return c;
}

db::UpdateCronJobParams build_update_params(const CronJob& job,
                                            const api_types::UpdateCronJobRequest& request) {
  db::UpdateCronJobParams p;
  if (request.name) p.name = *request.name;
  if (request.description) p.description = *request.description;
  if (request.enabled) p.enabled = *request.enabled;
  if (request.schedule) {
    p.schedule_kind = std::string(schedule_kind(job.schedule));
    p.schedule_value = schedule_value(job.schedule);
    const auto* cron = std::get_if<CronExprSchedule>(&job.schedule);
    p.schedule_tz = cron != nullptr && cron->tz ? base::Patch<std::string>(*cron->tz)
                                                : base::Patch<std::string>::null();
    const auto& description = schedule_description(job.schedule);
    p.schedule_description =
        description ? base::Patch<std::string>(*description) : base::Patch<std::string>::null();
  }
  if (request.message) p.payload_message = *request.message;
  if (request.execution_mode) p.execution_mode = *request.execution_mode;
  if (request.agent_config) p.agent_config = agent_config_to_json(*request.agent_config);
  if (request.conversation_title) p.conversation_title = *request.conversation_title;
  if (request.max_retries) p.max_retries = *request.max_retries;
  if (request.schedule || request.enabled) {
    p.next_run_at = job.next_run_at ? base::Patch<std::int64_t>(*job.next_run_at)
                                    : base::Patch<std::int64_t>::null();
  }
  return p;
}

base::Task<CronResult<void>> CronService::validate_job_workspace(CronJob job) {
  auto path = co_await executor_->resolve_job_workspace_raw(std::move(job));
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto checked = common::validate_workspace_path_availability(*path);
  if (checked || checked.error().kind() == common::WorkspacePathValidationError::Kind::Empty) {
    co_return CronResult<void>{};
  }
  co_return std::unexpected(
      CronError::make(CronError::Kind::WorkspacePathUnavailable, std::move(*path)));
}

base::Task<CronResult<void>> CronService::reject_team_conversation(CronJob job) {
  if (job.execution_mode == ExecutionMode::NewConversation ||
      cron_blank_trimmed(job.conversation_id).empty()) {
    co_return CronResult<void>{};
  }
  auto row = co_await executor_->get_conversation_row(job.conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (*row && conversation::team_id_from_extra((**row).extra)) {
    co_return std::unexpected(CronError::make(
        CronError::Kind::InvalidAgentConfig,
        fmt::format("conversation {} belongs to a team; a scheduled job cannot run in a team "
                    "member's conversation",
                    job.conversation_id)));
  }
  co_return CronResult<void>{};
}

base::Task<void> CronService::bind_existing_conversation_if_needed(CronJob job) {
  if (job.execution_mode == ExecutionMode::NewConversation ||
      cron_blank_trimmed(job.conversation_id).empty()) {
    co_return;
  }
  auto bound = co_await executor_->bind_cron_job_to_conversation(job.conversation_id, job.id);
  if (!bound) {
    base::log::warn(kCronServiceTarget,
                    "Failed to bind existing-conversation cron job to conversation",
                    {{"conversation_id", job.conversation_id},
                     {"job_id", job.id},
                     {"error", bound.error().message()}});
  }
}

base::Task<CronResult<CronJob>> CronService::add_job(api_types::CreateCronJobRequest request) {
  CronSchedule schedule = schedule_from_dto(request.schedule);
  if (auto valid = validate_schedule(schedule); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (auto ok = reject_deprecated_new_conversation_agent_type(request.agent_type); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto mode = parse_execution_mode(request.execution_mode);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  auto created_by = parse_created_by(request.created_by);
  if (!created_by) co_return std::unexpected(std::move(created_by.error()));

  CronJob job;
  const std::int64_t now = common::now_ms();
  job.next_run_at = compute_next_run(schedule, now);
  job.id = common::generate_prefixed_id("cron");
  job.name = std::move(request.name);
  job.description = std::move(request.description);
  job.enabled = true;
  job.schedule = std::move(schedule);
  job.payload_message = request.message  ? std::move(*request.message)
                        : request.prompt ? std::move(*request.prompt)
                                         : std::string();
  job.execution_mode = *mode;
  job.agent_config = std::move(request.agent_config);
  job.conversation_id = std::move(request.conversation_id);
  job.conversation_title = std::move(request.conversation_title);
  job.agent_type = std::move(request.agent_type);
  job.created_by = *created_by;
  job.created_at = now;
  job.updated_at = now;
  job.max_retries = 3;

  if (auto solo = co_await reject_team_conversation(job); !solo) {
    co_return std::unexpected(std::move(solo.error()));
  }
  if (auto ws = co_await validate_job_workspace(job); !ws) {
    co_return std::unexpected(std::move(ws.error()));
  }
  auto row = cron_job_to_row(job);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (auto stored = co_await repo_->insert(std::move(*row)); !stored) {
    co_return std::unexpected(CronError::database(std::move(stored.error())));
  }
  co_await bind_existing_conversation_if_needed(job);
  arm(job);
  events_.broadcast("cron.job-created", cron_job_to_response(job));
  base::log::info(kCronServiceTarget, "Cron job created", {{"job_id", job.id}, {"name", job.name}});
  co_return job;
}

base::Task<CronResult<CronJob>> CronService::update_job(std::string job_id,
                                                        api_types::UpdateCronJobRequest request) {
  auto row = co_await repo_->get_by_id(job_id);
  if (!row) co_return std::unexpected(CronError::database(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(std::move(job_id)));
  auto loaded = cron_job_from_row(std::move(**row));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  CronJob job = std::move(*loaded);
  if (auto ok = reject_deprecated_new_conversation_agent_type(job.agent_type); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (request.name) job.name = *request.name;
  if (request.description) job.description = *request.description;
  if (request.enabled) job.enabled = *request.enabled;
  if (request.schedule) {
    CronSchedule schedule =
        schedule_from_dto_with_existing_timezone(*request.schedule, job.schedule);
    if (auto valid = validate_schedule(schedule); !valid) {
      co_return std::unexpected(std::move(valid.error()));
    }
    job.schedule = std::move(schedule);
  }
  if (request.message) job.payload_message = *request.message;
  if (request.execution_mode) {
    auto mode = parse_execution_mode(request.execution_mode);
    if (!mode) co_return std::unexpected(std::move(mode.error()));
    job.execution_mode = *mode;
  }
  if (request.agent_config) job.agent_config = *request.agent_config;
  if (request.conversation_title) job.conversation_title = *request.conversation_title;
  if (request.max_retries) job.max_retries = *request.max_retries;
  if (request.schedule || request.enabled) {
    job.next_run_at = compute_next_run(job.schedule, common::now_ms());
  }
  job.updated_at = common::now_ms();
  if (auto solo = co_await reject_team_conversation(job); !solo) {
    co_return std::unexpected(std::move(solo.error()));
  }
  if (auto ws = co_await validate_job_workspace(job); !ws) {
    co_return std::unexpected(std::move(ws.error()));
  }
  if (auto stored = co_await repo_->update(job.id, build_update_params(job, request)); !stored) {
    co_return std::unexpected(CronError::database(std::move(stored.error())));
  }
  co_await bind_existing_conversation_if_needed(job);
  arm(job);
  events_.emit_job_updated(cron_job_to_response(job));
  base::log::info(kCronServiceTarget, "Cron job updated", {{"job_id", job.id}});
  co_return job;
}

base::Task<CronResult<void>> CronService::remove_job(std::string job_id) {
  scheduler_->cancel_job(job_id);
  if (auto removed = co_await delete_skill_file(data_dir_, job_id); !removed) {
    base::log::warn(kCronServiceTarget, "Failed to delete cron skill file during job removal",
                    {{"job_id", job_id}, {"error", removed.error().message()}});
  }
  if (auto deleted = co_await repo_->remove(job_id); !deleted) {
    co_return std::unexpected(CronError::database(std::move(deleted.error())));
  }
  events_.emit_job_removed(job_id);
  base::log::info(kCronServiceTarget, "Cron job removed", {{"job_id", job_id}});
  co_return CronResult<void>{};
}

base::Task<CronResult<CronJob>> CronService::get_job(std::string job_id) {
  auto row = co_await repo_->get_by_id(job_id);
  if (!row) co_return std::unexpected(CronError::database(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(std::move(job_id)));
  co_return cron_job_from_row(std::move(**row));
}

base::Task<CronResult<std::vector<CronJob>>> CronService::list_jobs(
    std::optional<std::string> conversation_id) {
  std::expected<std::vector<db::models::CronJobRow>, db::DbError> rows;
  if (conversation_id) {
    rows = co_await repo_->list_by_conversation(std::move(*conversation_id));
  } else {
    rows = co_await repo_->list_all();
  }
  if (!rows) co_return std::unexpected(CronError::database(std::move(rows.error())));
  std::vector<CronJob> jobs;
  jobs.reserve(rows->size());
  for (auto& row : *rows) {
    auto job = cron_job_from_row(std::move(row));
    if (!job) co_return std::unexpected(std::move(job.error()));
    jobs.push_back(std::move(*job));
  }
  co_return jobs;
}

base::Task<void> CronService::delete_jobs_by_conversation(std::string conversation_id) {
  auto rows = co_await repo_->list_by_conversation(conversation_id);
  if (!rows) {
    base::log::error(kCronServiceTarget, "Failed to list cron jobs for cascade delete",
                     {{"conversation_id", conversation_id}, {"error", rows.error().message()}});
    co_return;
  }
  // Rows first: clients are told "removed" only for jobs that are gone.
  auto deleted = co_await repo_->delete_by_conversation(conversation_id);
  if (!deleted) {
    base::log::error(kCronServiceTarget, "Failed to cascade-delete cron jobs",
                     {{"conversation_id", conversation_id}, {"error", deleted.error().message()}});
    co_return;
  }
  for (const auto& row : *rows) {
    scheduler_->cancel_job(row.id);
    events_.emit_job_removed(row.id);
  }
  if (!rows->empty()) {
    base::log::info(
        kCronServiceTarget, "Cascade-deleted cron jobs for conversation",
        {{"conversation_id", conversation_id}, {"count", static_cast<std::int64_t>(rows->size())}});
  }
}

base::Task<CronResult<bool>> CronService::has_skill(std::string job_id) {
  auto row = co_await repo_->get_by_id(job_id);
  if (!row) co_return std::unexpected(CronError::database(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(std::move(job_id)));
  auto exists = co_await skill_file_exists(data_dir_, job_id);
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  if (*exists) co_return true;
  const auto& stored = (*row)->skill_content;
  co_return stored && !trim_white_space(*stored).empty();
}

base::Task<CronResult<void>> CronService::save_skill(std::string job_id, std::string content) {
  auto row = co_await repo_->get_by_id(job_id);
  if (!row) co_return std::unexpected(CronError::database(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(std::move(job_id)));
  if (auto ok = validate_skill_body_content(content); !ok) {
    co_return std::unexpected(
        CronError::make(CronError::Kind::InvalidSkillContent, std::move(ok.error())));
  }
  auto job = cron_job_from_row(std::move(**row));
  if (!job) co_return std::unexpected(std::move(job.error()));
  if (auto written = co_await persist_skill_file(data_dir_, std::move(*job), content); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  db::UpdateCronJobParams params;
  params.skill_content = std::move(content);
  if (auto stored = co_await repo_->update(job_id, std::move(params)); !stored) {
    co_return std::unexpected(CronError::database(std::move(stored.error())));
  }
  // File and row are both updated by now; a failure to mark or announce
  // the suggestions still answers the request with its error.
  if (auto marked = co_await executor_->mark_skill_suggest_artifacts_saved(job_id); !marked) {
    co_return std::unexpected(std::move(marked.error()));
  }
  base::log::info(kCronServiceTarget, "Skill content saved", {{"job_id", job_id}});
  co_return CronResult<void>{};
}

base::Task<CronResult<void>> CronService::delete_skill(std::string job_id) {
  auto row = co_await repo_->get_by_id(job_id);
  if (!row) co_return std::unexpected(CronError::database(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(std::move(job_id)));
  if (auto removed = co_await delete_skill_file(data_dir_, job_id); !removed) {
    co_return std::unexpected(std::move(removed.error()));
  }
  db::UpdateCronJobParams params;
  params.skill_content = base::Patch<std::string>::null();
  if (auto stored = co_await repo_->update(job_id, std::move(params)); !stored) {
    co_return std::unexpected(CronError::database(std::move(stored.error())));
  }
  base::log::info(kCronServiceTarget, "Skill content deleted", {{"job_id", job_id}});
  co_return CronResult<void>{};
}

base::Task<bool> CronService::is_orphan(const CronJob& job) {
  if (job.execution_mode != ExecutionMode::Existing) co_return false;
  if (cron_blank_trimmed(job.conversation_id).empty()) co_return false;
  // A conversation whose turn is running exists, whatever storage says.
  if (executor_->is_conversation_claimed(job.conversation_id)) co_return false;
  auto row = co_await executor_->get_conversation_row(job.conversation_id);
  if (!row) {
    base::log::warn(kCronServiceTarget, "Failed to verify cron conversation during orphan cleanup",
                    {{"job_id", job.id},
                     {"conversation_id", job.conversation_id},
                     {"error", row.error().message()}});
    co_return false;
  }
  co_return !row->has_value();
}

base::Task<void> CronService::init() {
  auto rows = co_await repo_->list_enabled();
  if (!rows) {
    base::log::error(kCronServiceTarget, "Failed to load enabled cron jobs",
                     {{"error", rows.error().message()}});
    co_return;
  }
  std::int64_t scheduled = 0;
  std::int64_t orphans = 0;
  for (auto& row : *rows) {
    auto job = cron_job_from_row(std::move(row));
    if (!job) {
      base::log::error(kCronServiceTarget, "Failed to parse cron job row",
                       {{"error", job.error().message()}});
      continue;
    }
    if (co_await is_orphan(*job)) {
      base::log::warn(kCronServiceTarget,
                      "Deleting orphan cron job whose bound conversation no longer exists",
                      {{"job_id", job->id},
                       {"job_name", job->name},
                       {"conversation_id", job->conversation_id},
                       {"execution_mode", to_string(job->execution_mode)}});
      if (auto removed = co_await repo_->remove(job->id); !removed) {
        base::log::error(kCronServiceTarget, "Failed to delete orphan cron job",
                         {{"job_id", job->id}, {"error", removed.error().message()}});
      }
      ++orphans;
      continue;
    }
    arm(*job);
    ++scheduled;
  }
  base::log::info(kCronServiceTarget, "Cron service initialized",
                  {{"scheduled", scheduled}, {"orphans", orphans}});
}

base::Task<void> CronService::tick(std::string job_id) {
  auto row = co_await repo_->get_by_id(job_id);
  if (!row) {
    base::log::error(kCronServiceTarget, "Tick: failed to load job",
                     {{"job_id", job_id}, {"error", row.error().message()}});
    co_return;
  }
  if (!*row) {
    base::log::warn(kCronServiceTarget, "Tick: job not found, cancelling timer",
                    {{"job_id", job_id}});
    scheduler_->cancel_job(job_id);
    co_return;
  }
  auto job = cron_job_from_row(std::move(**row));
  if (!job) {
    base::log::error(kCronServiceTarget, "Tick: failed to parse job",
                     {{"job_id", job_id}, {"error", job.error().message()}});
    co_return;
  }
  if (!job->enabled) {
    base::log::info(kCronServiceTarget, "Tick: job disabled, skipping", {{"job_id", job_id}});
    co_return;
  }
  if (!JobExecutor::makes_new_conversation(*job)) {
    co_await run_in_line(std::move(*job));
    co_return;
  }
  // A conversation of its own: nothing to wait for.
  if (!co_await claim_timed_run(*job)) co_return;
  auto running = executor_->execute(*job);
  ExecutionResult result = co_await std::move(running);
  co_await handle_execution_result(std::move(*job), std::move(result));
}

base::Task<std::optional<CronJob>> CronService::current_enabled_job(const std::string& job_id) {
  auto row = co_await repo_->get_by_id(job_id);
  if (!row) {
    base::log::error(kCronServiceTarget, "Tick: failed to load job",
                     {{"job_id", job_id}, {"error", row.error().message()}});
    co_return std::nullopt;
  }
  if (!*row) {
    base::log::info(kCronServiceTarget, "Queued run: job removed meanwhile, nothing sent",
                    {{"job_id", job_id}});
    scheduler_->cancel_job(job_id);
    co_return std::nullopt;
  }
  auto job = cron_job_from_row(std::move(**row));
  if (!job) {
    base::log::error(kCronServiceTarget, "Tick: failed to parse job",
                     {{"job_id", job_id}, {"error", job.error().message()}});
    co_return std::nullopt;
  }
  if (!job->enabled) {
    base::log::info(kCronServiceTarget, "Queued run: job disabled meanwhile, nothing sent",
                    {{"job_id", job_id}});
    co_return std::nullopt;
  }
  co_return std::move(*job);
}

base::Task<void> CronService::run_in_line(CronJob job) {
  const std::string conversation_id = job.conversation_id;
  // The due time this firing is for. The job's timer goes on ticking while
  // the run waits (an every-job's next period): a firing for a due time
  // that already waits in line adds nothing.
  const std::int64_t due = job.next_run_at.value_or(0);
  const auto waiting_key = std::make_pair(job.id, due);
  {
    std::lock_guard lock(armed_mu_);
    if (!waiting_runs_.insert(waiting_key).second) co_return;
  }
  // Takes the entry out again once the run has left the line, however.
  class Listed {
   public:
    Listed(CronService* self, std::pair<std::string, std::int64_t> key)
        : self_(self), key_(std::move(key)) {}
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    ~Listed() {
      std::lock_guard lock(self_->armed_mu_);
      self_->waiting_runs_.erase(key_);
    }

   private:
    CronService* self_;
    std::pair<std::string, std::int64_t> key_;
  };
  std::optional<Listed> listed(std::in_place, this, waiting_key);

  // A job that may not wait (max_retries 0) takes the conversation only
  // when it is free at once.
  const bool waits = job.max_retries > 0;
  if (queue_.held(conversation_id) || queue_.waiting(conversation_id) > 0) {
    base::log::info(kCronServiceTarget, "Queued run: waiting for its turn",
                    {{"job_id", job.id},
                     {"conversation_id", conversation_id},
                     {"ahead", static_cast<std::int64_t>(queue_.waiting(conversation_id) +
                                                         (queue_.held(conversation_id) ? 1 : 0))}});
  }
  const auto deadline =
      std::chrono::steady_clock::now() + (waits ? wait_limit_ : std::chrono::milliseconds(0));
  auto placing = queue_.wait_turn(conversation_id, due, deadline);
  std::optional<RunQueue::Place> place = co_await std::move(placing);
  listed.reset();
  if (!place) {
    base::log::warn(kCronServiceTarget, "Queued run: the conversation stayed busy, skipping",
                    {{"job_id", job.id}, {"conversation_id", conversation_id}});
  }
  // The job as it is now: a run waiting in line may have been edited,
  // disabled or deleted meanwhile, or its due time taken by a run before.
  // A run that took the head at once goes on with the job as its firing
  // just read it (the claim below still takes the due time only from a
  // job that is enabled and due then).
  std::optional<CronJob> current;
  if (place && !place->waited()) {
    current = job;
  } else {
    current = co_await current_enabled_job(job.id);
  }
  if (!current) co_return;
  if (current->next_run_at != job.next_run_at) {
    base::log::info(kCronServiceTarget, "Queued run: its due time was taken meanwhile, rearming",
                    {{"job_id", job.id}});
    arm(*current);
    co_return;
  }
  // A server that is stopping starts no run: the job keeps its due time and
  // fires at the next start.
  if (executor_->is_shutting_down()) co_return;
  if (!co_await claim_timed_run(*current)) co_return;
  ExecutionResult result = ExecutionResult::skipped();
  while (place) {
    auto running = executor_->execute(*current);
    result = co_await std::move(running);
    if (result.kind != ExecutionResult::Kind::Busy) break;
    if (executor_->is_shutting_down()) {
      base::log::info(kCronServiceTarget, "Queued run: the server is stopping, nothing sent",
                      {{"job_id", current->id}, {"conversation_id", conversation_id}});
      co_return;
    }
    // Another turn (a user's message, a run-now) holds the conversation:
    // its end, within what is left of this run's wait.
    result = ExecutionResult::skipped();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    base::log::info(kCronServiceTarget, "Queued run: waiting for the conversation's turn to end",
                    {{"job_id", current->id}, {"conversation_id", conversation_id}});
    auto freeing = base::within(executor_->wait_until_unclaimed(conversation_id), left);
    if (!co_await std::move(freeing)) {
      base::log::warn(kCronServiceTarget, "Queued run: the conversation stayed busy, skipping",
                      {{"job_id", current->id}, {"conversation_id", conversation_id}});
      break;
    }
    auto again = co_await current_enabled_job(current->id);
    if (!again) co_return;
    // The due time this run claimed stays its own.
    again->next_run_at = current->next_run_at;
    current = std::move(again);
  }
  co_await handle_execution_result(std::move(*current), std::move(result));
}

void CronService::arm(const CronJob& job) {
  {
    std::lock_guard lock(armed_mu_);
    armed_[job.id] = ArmedRun{.due = job.next_run_at};
  }
  scheduler_->schedule_job(job);
}

base::Task<bool> CronService::claim_timed_run(CronJob& job) {
  std::optional<ArmedRun> armed;
  {
    std::lock_guard lock(armed_mu_);
    if (auto it = armed_.find(job.id); it != armed_.end()) armed = it->second;
  }
  // The due time this timer was armed for; another process, or a change of
  // the job, may have moved the stored one on since.
  if (!armed || !armed->due || !job.next_run_at || *job.next_run_at != *armed->due) {
    base::log::info(kCronServiceTarget, "Tick: due time already taken, rearming",
                    {{"job_id", job.id}});
    arm(job);
    co_return false;
  }
  const auto next = std::holds_alternative<AtSchedule>(job.schedule)
                        ? std::nullopt
                        : compute_next_run(job.schedule, common::now_ms());
  auto claimed = co_await repo_->claim_run(job.id, *armed->due, next);
  if (!claimed) {
    // The due time is still the job's: the claim is tried again later, at
    // longer and longer intervals up to a minute, never given up, so that a
    // database that was busy or read-only for a while loses no run.
    const int failures = std::min(armed->claim_failures + 1, 7);
    const std::int64_t delay_ms = std::min<std::int64_t>(1000LL << (failures - 1), 60000);
    base::log::error(kCronServiceTarget, "Tick: failed to claim the run",
                     {{"job_id", job.id},
                      {"error", claimed.error().message()},
                      {"retry_in_ms", std::to_string(delay_ms)}});
    // A server that is stopping keeps the due time for its next start.
    if (executor_->is_shutting_down()) co_return false;
    {
      std::lock_guard lock(armed_mu_);
      armed_[job.id] = ArmedRun{.due = armed->due, .claim_failures = failures};
    }
    CronJob retry = job;
    retry.next_run_at = common::now_ms() + delay_ms;
    scheduler_->schedule_job(retry);
    co_return false;
  }
  if (!*claimed) {
    base::log::info(kCronServiceTarget, "Tick: run claimed by another process, rearming",
                    {{"job_id", job.id}});
    auto row = co_await repo_->get_by_id(job.id);
    if (row && *row) {
      if (auto fresh = cron_job_from_row(std::move(**row)); fresh && fresh->enabled) arm(*fresh);
    }
    co_return false;
  }
  {
    // A later firing of the same timer (an every-job's next period while
    // this run still goes on) is due at the time just claimed.
    std::lock_guard lock(armed_mu_);
    armed_[job.id] = ArmedRun{.due = next};
  }
  job.next_run_at = next;
  co_return true;
}

base::Task<void> CronService::record_outcome(const CronJob& job, const ExecutionResult& result) {
  const bool ok = result.kind == ExecutionResult::Kind::Success;
  db::CronRunRecord record;
  record.run_at = common::now_ms();
  record.status = ok ? "ok" : "error";
  if (!ok) record.error = result.text;
  // The conversation the prompt went into, whether its turn failed or not.
  const std::string sent_to = result.conversation_id.value_or(std::string());
  record.conversation_id = sent_to;
  const bool may_bind = !cron_blank_trimmed(sent_to).empty();
  auto stored = co_await repo_->record_run(job.id, std::move(record));
  if (!stored) {
    // A job deleted meanwhile has nothing to record.
    if (stored.error().kind() == db::DbError::Kind::NotFound) co_return;
    base::log::error(kCronServiceTarget,
                     ok ? "Failed to update job after success" : "Failed to update job after error",
                     {{"job_id", job.id}, {"error", stored.error().message()}});
    co_return;
  }
  // The statement stored the run's conversation only where none was bound;
  // binding again a conversation already bound to the job writes nothing.
  if (may_bind && *stored == sent_to && cron_blank_trimmed(job.conversation_id).empty()) {
    auto bound = co_await executor_->bind_cron_job_to_conversation(sent_to, job.id);
    if (!bound) {
      base::log::warn(
          kCronServiceTarget, "Failed to bind lazily-created conversation to cron job",
          {{"job_id", job.id}, {"conversation_id", sent_to}, {"error", bound.error().message()}});
    }
  }
}

base::Task<void> CronService::handle_execution_result(CronJob job, ExecutionResult result) {
  switch (result.kind) {
    case ExecutionResult::Kind::Success:
      co_await record_outcome(job, result);
      co_await reschedule_after_execution(job);
      events_.emit_job_executed(job.id, "ok", std::nullopt);
      co_return;
    case ExecutionResult::Kind::Failed:
      co_await record_outcome(job, result);
      co_await reschedule_after_execution(job);
      events_.emit_job_executed(job.id, "error", result.text);
      co_return;
    case ExecutionResult::Kind::Busy:
    case ExecutionResult::Kind::Skipped: {
      db::UpdateCronJobParams params;
      params.last_status = std::string("skipped");
      params.retry_count = 0;
      if (auto stored = co_await repo_->update(job.id, std::move(params)); !stored) {
        base::log::error(kCronServiceTarget, "Failed to update skipped status",
                         {{"job_id", job.id}, {"error", stored.error().message()}});
      }
      co_await reschedule_after_execution(job);
      events_.emit_job_executed(job.id, "skipped", std::nullopt);
      co_return;
    }
  }
}

base::Task<void> CronService::reschedule_after_execution(CronJob fired) {
  // The job as it is now, not as it was when it fired: a schedule or an
  // enabled flag changed while the run went on is what the job does next.
  CronJob job = fired;
  auto row = co_await repo_->get_by_id(fired.id);
  if (!row) {
    base::log::error(kCronServiceTarget, "Failed to reload job after execution",
                     {{"job_id", fired.id}, {"error", row.error().message()}});
  } else if (!*row) {
    // Removed during the run: nothing is left to arm.
    scheduler_->cancel_job(fired.id);
    co_return;
  } else if (auto current = cron_job_from_row(std::move(**row)); current) {
    job = std::move(*current);
  } else {
    base::log::error(kCronServiceTarget, "Failed to parse job after execution",
                     {{"job_id", fired.id}, {"error", current.error().message()}});
  }
  if (const auto* at = std::get_if<AtSchedule>(&job.schedule)) {
    const auto* fired_at = std::get_if<AtSchedule>(&fired.schedule);
    if (fired_at == nullptr || fired_at->at_ms != at->at_ms) {
      // Set to another time while this run went on: that run is still to
      // come, at the time the edit stored.
      arm(job);
      co_return;
    }
    db::UpdateCronJobParams params;
    params.enabled = false;
    params.next_run_at = base::Patch<std::int64_t>::null();
    if (auto stored = co_await repo_->update(job.id, std::move(params)); !stored) {
      base::log::error(kCronServiceTarget, "Failed to disable at-type job",
                       {{"job_id", job.id}, {"error", stored.error().message()}});
    }
    scheduler_->cancel_job(job.id);
    job.enabled = false;
    job.next_run_at = std::nullopt;
    events_.emit_job_updated(cron_job_to_response(job));
    base::log::info(kCronServiceTarget, "At-type job executed, auto-disabled",
                    {{"job_id", job.id}});
    co_return;
  }
  const auto next = compute_next_run(job.schedule, common::now_ms());
  db::UpdateCronJobParams params;
  params.next_run_at = next ? base::Patch<std::int64_t>(*next) : base::Patch<std::int64_t>::null();
  if (auto stored = co_await repo_->update(job.id, std::move(params)); !stored) {
    base::log::error(kCronServiceTarget, "Failed to update next_run_at",
                     {{"job_id", job.id}, {"error", stored.error().message()}});
  }
  job.next_run_at = next;
  arm(job);
}

base::Task<CronResult<RunNowResponse>> CronService::run_now(std::string job_id) {
  auto row = co_await repo_->get_by_id(job_id);
  if (!row) co_return std::unexpected(CronError::database(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::not_found(std::move(job_id)));
  auto job = cron_job_from_row(std::move(**row));
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto preparing = executor_->prepare_run_now(*job);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  RunNowResponse answer{prepared->conversation_id};

  // Detached: the HTTP answer goes out before the run begins.
  auto run = [](std::shared_ptr<CronService> self, CronJob loaded,
                PreparedExecution prepared_run) -> base::Task<void> {
    auto dispatch = self->executor_->execute_prepared(loaded, std::move(prepared_run));
    ExecutionResult result = co_await std::move(dispatch);
    co_await self->handle_run_now_result(std::move(loaded), std::move(result));
  };
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, run(shared_from_this(), std::move(*job), std::move(*prepared)),
                        boost::asio::detached);
  co_return answer;
}

base::Task<void> CronService::handle_run_now_result(CronJob job, ExecutionResult result) {
  if (result.kind == ExecutionResult::Kind::Success) {
    co_await record_outcome(job, result);
    events_.emit_job_executed(job.id, "ok", std::nullopt);
    co_return;
  }
  co_await record_outcome(job, result);
  events_.emit_job_executed(job.id, "error", result.text);
}

base::Task<void> CronService::record_missed_execution(CronJob job) {
  db::UpdateCronJobParams params;
  params.last_status = std::string("missed");
  params.last_error = base::Patch<std::string>::null();
  params.retry_count = 0;
  if (auto stored = co_await repo_->update(job.id, std::move(params)); !stored) {
    base::log::error(kCronServiceTarget, "Failed to mark cron job as missed",
                     {{"job_id", job.id}, {"error", stored.error().message()}});
  }
}

base::Task<void> CronService::insert_missed_job_tips(CronJob job) {
  if (cron_blank_trimmed(job.conversation_id).empty()) co_return;
  std::string text = fmt::format(
      "Scheduled task \"{}\" was missed while the system was unavailable. It was not run "
      "automatically.",
      job.name);
  auto stored = co_await executor_->insert_tips_message(job.conversation_id, text, "warning");
  if (!stored) {
    base::log::warn(kCronServiceTarget, "Failed to persist missed-job tips message",
                    {{"job_id", job.id},
                     {"conversation_id", job.conversation_id},
                     {"error", stored.error().message()}});
    co_return;
  }
  events_.emit_conversation_tips(job.conversation_id, text, "warning");
}

base::Task<void> CronService::reschedule_after_missed(CronJob job) {
  if (std::holds_alternative<AtSchedule>(job.schedule)) {
    db::UpdateCronJobParams params;
    params.enabled = false;
    params.next_run_at = base::Patch<std::int64_t>::null();
    if (auto stored = co_await repo_->update(job.id, std::move(params)); !stored) {
      base::log::error(kCronServiceTarget, "Failed to disable missed at-type job",
                       {{"job_id", job.id}, {"error", stored.error().message()}});
    }
    scheduler_->cancel_job(job.id);
    co_return;
  }
  const auto next = compute_next_run(job.schedule, common::now_ms());
  db::UpdateCronJobParams params;
  params.next_run_at = next ? base::Patch<std::int64_t>(*next) : base::Patch<std::int64_t>::null();
  if (auto stored = co_await repo_->update(job.id, std::move(params)); !stored) {
    base::log::error(kCronServiceTarget, "Failed to reschedule missed cron job",
                     {{"job_id", job.id}, {"error", stored.error().message()}});
    co_return;
  }
  job.next_run_at = next;
  arm(job);
}

base::Task<void> CronService::handle_system_resume() {
  auto rows = co_await repo_->list_enabled();
  if (!rows) {
    base::log::error(kCronServiceTarget, "Resume: failed to load enabled jobs",
                     {{"error", rows.error().message()}});
    co_return;
  }
  // One clock reading decides for every job.
  const std::int64_t now = common::now_ms();
  for (auto& row : *rows) {
    auto job = cron_job_from_row(std::move(row));
    if (!job) {
      base::log::error(kCronServiceTarget, "Resume: failed to parse job",
                       {{"error", job.error().message()}});
      continue;
    }
    if (!job->next_run_at || *job->next_run_at >= now) {
      arm(*job);
      continue;
    }
    base::log::info(kCronServiceTarget,
                    "Resume: missed job detected, marking missed without auto-execution",
                    {{"job_id", job->id}, {"conversation_id", job->conversation_id}});
    co_await record_missed_execution(*job);
    co_await insert_missed_job_tips(*job);
    co_await reschedule_after_missed(*job);
    events_.emit_job_executed(job->id, "missed", std::nullopt);
  }
  base::log::info(kCronServiceTarget, "System resume: all cron timers rescheduled");
}

base::Task<CronResult<CronJob>> CronService::job_of_conversation(std::string job_id,
                                                                 std::string conversation_id) {
  auto job = co_await get_job(job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  if (job->conversation_id != conversation_id) {
    co_return std::unexpected(CronError::not_found(std::move(job_id)));
  }
  co_return std::move(*job);
}

base::Task<CronCommandResult> CronService::create_job(std::string, std::string conversation_id,
                                                      conversation::CronCreateParams params) {
  api_types::CreateCronJobRequest request;
  request.name = std::move(params.name);
  request.schedule = api_types::CronScheduleCronDto{std::move(params.schedule), std::nullopt,
                                                    std::move(params.schedule_description)};
  request.message = std::move(params.message);
  request.conversation_id = conversation_id;
  request.agent_type = "acp";
  request.created_by = "agent";
  request.execution_mode = "existing";
  auto row = co_await executor_->get_conversation_row(conversation_id);
  if (!row) {
    base::log::warn(kCronServiceTarget,
                    "Failed to load conversation context for cron create; falling back to defaults",
                    {{"conversation_id", conversation_id}, {"error", row.error().message()}});
  } else if (*row) {
    request.agent_type = (*row)->type;
    request.conversation_title = (*row)->name;
    request.agent_config = derive_agent_config(**row);
  }
  auto job = co_await add_job(std::move(request));
  if (!job) co_return cron_command_failed(job.error());
  auto bound = co_await executor_->bind_cron_job_to_conversation(conversation_id, job->id);
  if (!bound) {
    base::log::warn(kCronServiceTarget, "Cron job created but failed to bind conversation to job",
                    {{"conversation_id", conversation_id},
                     {"job_id", job->id},
                     {"error", bound.error().message()}});
  }
  co_return CronCommandResult{fmt::format("Created cron job '{}' ({})", job->name, job->id), true};
}

base::Task<CronCommandResult> CronService::update_job(std::string, std::string conversation_id,
                                                      conversation::CronUpdateParams params) {
  auto owned = co_await job_of_conversation(params.job_id, conversation_id);
  if (!owned) co_return cron_command_failed(owned.error());
  api_types::UpdateCronJobRequest request;
  request.name = std::move(params.name);
  request.schedule = api_types::CronScheduleCronDto{std::move(params.schedule), std::nullopt,
                                                    std::move(params.schedule_description)};
  request.message = std::move(params.message);
  auto job = co_await update_job(params.job_id, std::move(request));
  if (!job) co_return cron_command_failed(job.error());
  auto bound = co_await executor_->bind_cron_job_to_conversation(conversation_id, job->id);
  if (!bound) {
    base::log::warn(kCronServiceTarget, "Cron job updated but failed to bind conversation to job",
                    {{"conversation_id", conversation_id},
                     {"job_id", job->id},
                     {"error", bound.error().message()}});
  }
  co_return CronCommandResult{fmt::format("Updated cron job '{}' ({})", job->name, job->id), true};
}

base::Task<CronCommandResult> CronService::list_jobs(std::string, std::string conversation_id) {
  auto jobs = co_await list_jobs(std::optional<std::string>(conversation_id));
  if (!jobs) co_return cron_command_failed(jobs.error());
  if (jobs->empty()) {
    co_return CronCommandResult{
        fmt::format("No cron jobs found for conversation '{}'.", conversation_id), true};
  }
  std::string text =
      fmt::format("Found {} cron job(s) for conversation '{}':", jobs->size(), conversation_id);
  for (const auto& job : *jobs) {
    text += fmt::format("\n- {} ({}) [{}]", job.name, job.id, job.enabled ? "enabled" : "disabled");
  }
  co_return CronCommandResult{std::move(text), true};
}

base::Task<CronCommandResult> CronService::delete_job(std::string, std::string conversation_id,
                                                      std::string job_id) {
  auto owned = co_await job_of_conversation(job_id, conversation_id);
  if (!owned) co_return cron_command_failed(owned.error());
  auto removed = co_await remove_job(job_id);
  if (!removed) co_return cron_command_failed(removed.error());
  co_return CronCommandResult{fmt::format("Deleted cron job '{}'", job_id), true};
}

base::Task<void> CronService::on_conversation_deleted(std::string conversation_id) {
  co_await delete_jobs_by_conversation(std::move(conversation_id));
}

}  // namespace quroui::cron
