#include "quroui_cron/executor.h"

#include <functional>

#include "quroui_common/timestamp.h"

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

}  // namespace quroui::cron
