#include "quroui_cron/executor.h"

#include <functional>

#include "quroui_common/timestamp.h"
#include "quroui_cron/artifacts.h"
#include "quroui_cron/cron_expr.h"
#include "quroui_cron/skill_file.h"

namespace quroui::cron {

namespace {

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

}  // namespace

base::Task<CronResult<std::optional<db::models::ConversationRow>>>
JobExecutor::get_conversation_row(std::string conversation_id) const {
  auto row = co_await conversation_repo_->get(std::move(conversation_id));
  if (!row) co_return std::unexpected(CronError::database(std::move(row.error())));
  co_return std::move(*row);
}

base::Task<CronResult<void>> JobExecutor::bind_cron_job_to_conversation(std::string conversation_id,
                                                                        std::string job_id) const {
  std::optional<db::DbError> failure;
  std::function<bool(db::ConversationTx&)> body = [&](db::ConversationTx& tx) {
    auto row = tx.get(conversation_id);
    if (!row) {
      failure = std::move(row.error());
      return false;
    }
    if (!*row) return false;
    base::Json extra = cron_extra_object((*row)->extra);
    if (cron_extra_bound_to(extra, job_id)) return false;
    extra["cron_job_id"] = job_id;
    extra["cronJobId"] = job_id;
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
  auto done = co_await conversation_repo_->write_transaction(std::move(body));
  if (!done) co_return std::unexpected(CronError::database(std::move(done.error())));
  if (failure) co_return std::unexpected(CronError::database(std::move(*failure)));
  co_return CronResult<void>{};
}

base::Task<CronResult<std::string>> JobExecutor::resolve_job_workspace_raw(CronJob job) const {
  if (job.agent_config && job.agent_config->workspace) co_return *job.agent_config->workspace;
  auto row = co_await get_conversation_row(job.conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::string();
  const base::Json extra = cron_extra_object((**row).extra);
  auto it = extra.find("workspace");
  if (it != extra.end() && it->is_string()) co_return it->get<std::string>();
  co_return std::string();
}

base::Task<CronResult<std::optional<SavedSkillContext>>> JobExecutor::prepare_saved_skill(
    CronJob job) const {
  const auto skill_name = cron_skill_name(job.id);
  if (!skill_name) {
    co_return std::unexpected(
        CronError::make(CronError::Kind::InvalidSkillContent, skill_name.error()));
  }
  auto on_disk = co_await read_skill_content(data_dir_, job.id);
  if (!on_disk) co_return std::unexpected(std::move(on_disk.error()));
  if (*on_disk && !trim_white_space(**on_disk).empty()) {
    co_return SavedSkillContext{*skill_name, std::move(**on_disk)};
  }
  if (!job.skill_content || trim_white_space(*job.skill_content).empty()) {
    co_return std::optional<SavedSkillContext>();
  }
  std::string stored(trim_white_space(*job.skill_content));
  const std::string job_id = job.id;
  if (auto written = co_await persist_skill_file(data_dir_, std::move(job), stored); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  auto reread = co_await read_skill_content(data_dir_, job_id);
  if (!reread) co_return std::unexpected(std::move(reread.error()));
  std::string content = *reread ? std::move(**reread) : std::move(stored);
  co_return SavedSkillContext{*skill_name, std::move(content)};
}

base::Task<CronResult<void>> JobExecutor::mark_skill_suggest_artifacts_saved(
    std::string job_id) const {
  auto rows =
      co_await conversation_repo_->mark_skill_suggest_artifacts_saved(job_id, common::now_ms());
  if (!rows) co_return std::unexpected(CronError::database(std::move(rows.error())));
  for (const auto& row : *rows) {
    if (auto sent = broadcast_artifact(broadcaster_, row); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
  }
  co_return CronResult<void>{};
}

}  // namespace quroui::cron
