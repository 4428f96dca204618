#include "quroui_cron/routes.h"

#include "base/logging.h"
#include "quroui_api_types/response.h"
#include "quroui_auth/middleware.h"

namespace quroui::cron {

common::ApiError cron_error_to_api_error(const CronError& error) {
  using K = CronError::Kind;
  switch (error.kind()) {
    case K::NotFound:
      return common::ApiError::NotFound(error.text());
    case K::InvalidSchedule:
    case K::InvalidCronExpression:
    case K::InvalidExecutionMode:
    case K::InvalidCreatedBy:
    case K::InvalidJobStatus:
    case K::InvalidTimezone:
    case K::InvalidSkillContent:
    case K::InvalidAgentConfig:
      return common::ApiError::BadRequest(error.text());
    case K::Scheduler:
      return common::ApiError::Internal(error.text());
    case K::WorkspacePathUnavailable:
      return common::ApiError::WorkspacePathUnavailable(error.text());
    case K::WorkspacePathRuntimeUnavailable:
      return common::ApiError::WorkspacePathRuntimeUnavailable(error.text());
    case K::Conversation:
      return error.conversation_error()->to_api_error();
    case K::Database:
      return db::db_error_to_api_error(*error.db_error());
    case K::Json:
      return common::ApiError::Internal(error.message());
  }
  return common::ApiError::Internal(error.message());
}

namespace {

using base::HttpResponse;
using base::http::Request;

constexpr std::string_view kCronRoutesTarget = "quroui_cron::routes";

HttpResponse cron_error_answer(const CronError& error) {
  common::ApiError api = cron_error_to_api_error(error);
  if (api.status() >= 500) {
    base::log::warn(kCronRoutesTarget, "cron request failed", {{"error", error.message()}});
  }
  return api.into_response();
}

HttpResponse cron_ok(int status, const CronJob& job) {
  return base::json_response(
      status, base::write_json(api_types::ApiResponse<api_types::CronJobResponse>::ok(
                  cron_job_to_response(job))));
}

HttpResponse cron_empty_ok() {
  return base::json_response(200, base::write_json(api_types::EmptyResponse{}));
}

using CronHandler = base::Task<HttpResponse> (*)(CronRouterState, const auth::CurrentUser&,
                                                 Request&);

base::Task<HttpResponse> cron_with_user(CronRouterState state, Request& req, CronHandler handler) {
  const auto* user = req.extension<auth::CurrentUser>();
  if (user == nullptr) {
    co_return common::ApiError::Internal("missing CurrentUser").into_response();
  }
  co_return co_await handler(std::move(state), *user, req);
}

base::http::Handler cron_bind(const CronRouterState& state, CronHandler handler) {
  return [state, handler](Request& req) { return cron_with_user(state, req, handler); };
}

// Whether the job's bound conversation belongs to someone else. A job
// without a conversation, or whose conversation is gone, is everyone's.
base::Task<CronResult<bool>> cron_foreign(const CronRouterState& state, std::string conversation_id,
                                          std::string user_id) {
  if (conversation_id.empty()) co_return false;
  auto row = co_await state.cron_service->executor()->get_conversation_row(conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return *row && (*row)->user_id != user_id;
}

// The job, or NotFound when it is bound to another user's conversation.
base::Task<CronResult<CronJob>> cron_visible_job(const CronRouterState& state, std::string id,
                                                 std::string user_id) {
  auto job = co_await state.cron_service->get_job(id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto foreign = co_await cron_foreign(state, job->conversation_id, std::move(user_id));
  if (!foreign) co_return std::unexpected(std::move(foreign.error()));
  if (*foreign) co_return std::unexpected(CronError::not_found(std::move(id)));
  co_return std::move(*job);
}

base::Task<HttpResponse> cron_list_jobs(CronRouterState state, const auth::CurrentUser& user,
                                        Request& req) {
  auto query = base::http::query<api_types::ListCronJobsQuery>(req);
  if (!query) co_return std::move(query.error());
  auto jobs = co_await state.cron_service->list_jobs(std::move(query->conversation_id));
  if (!jobs) co_return cron_error_answer(jobs.error());
  std::vector<api_types::CronJobResponse> out;
  out.reserve(jobs->size());
  for (const auto& job : *jobs) {
    auto foreign = co_await cron_foreign(state, job.conversation_id, user.user_id);
    if (!foreign) co_return cron_error_answer(foreign.error());
    if (!*foreign) out.push_back(cron_job_to_response(job));
  }
  co_return base::json_response(
      200, base::write_json(api_types::ApiResponse<std::vector<api_types::CronJobResponse>>::ok(
               std::move(out))));
}

base::Task<HttpResponse> cron_create_job(CronRouterState state, const auth::CurrentUser& user,
                                         Request& req) {
  auto body = common::read_json_body<api_types::CreateCronJobRequest>(req);
  if (!body) co_return body.error().into_response();
  auto foreign = co_await cron_foreign(state, body->conversation_id, user.user_id);
  if (!foreign) co_return cron_error_answer(foreign.error());
  if (*foreign) {
    co_return conversation::ConversationError::not_found(body->conversation_id)
        .to_api_error()
        .into_response();
  }
  auto job = co_await state.cron_service->add_job(std::move(*body));
  if (!job) co_return cron_error_answer(job.error());
  co_return cron_ok(201, *job);
}

base::Task<HttpResponse> cron_get_job(CronRouterState state, const auth::CurrentUser& user,
                                      Request& req) {
  auto job = co_await cron_visible_job(state, std::string(req.param("id")), user.user_id);
  if (!job) co_return cron_error_answer(job.error());
  co_return cron_ok(200, *job);
}

base::Task<HttpResponse> cron_update_job(CronRouterState state, const auth::CurrentUser& user,
                                         Request& req) {
  std::string id(req.param("id"));
  auto body = common::read_json_body<api_types::UpdateCronJobRequest>(req);
  if (!body) co_return body.error().into_response();
  auto visible = co_await cron_visible_job(state, id, user.user_id);
  if (!visible) co_return cron_error_answer(visible.error());
  auto job = co_await state.cron_service->update_job(std::move(id), std::move(*body));
  if (!job) co_return cron_error_answer(job.error());
  co_return cron_ok(200, *job);
}

base::Task<HttpResponse> cron_delete_job(CronRouterState state, const auth::CurrentUser& user,
                                         Request& req) {
  std::string id(req.param("id"));
  auto job = co_await state.cron_service->get_job(id);
  if (job) {
    auto foreign = co_await cron_foreign(state, job->conversation_id, user.user_id);
    if (!foreign) co_return cron_error_answer(foreign.error());
    if (*foreign) co_return cron_error_answer(CronError::not_found(id));
  }
  auto removed = co_await state.cron_service->remove_job(std::move(id));
  if (!removed) co_return cron_error_answer(removed.error());
  co_return cron_empty_ok();
}

base::Task<HttpResponse> cron_list_conversations(CronRouterState state,
                                                 const auth::CurrentUser& user, Request& req) {
  auto items = co_await state.conversation_service.list_by_cron_job(user.user_id,
                                                                    std::string(req.param("id")));
  if (!items) co_return items.error().to_api_error().into_response();
  co_return base::json_response(
      200,
      base::write_json(api_types::ApiResponse<std::vector<api_types::ConversationResponse>>::ok(
          std::move(*items))));
}

struct CronHasSkillResponse {
  bool has_skill = false;
};
constexpr auto json_record(base::Tag<CronHasSkillResponse>) {
  using R = CronHasSkillResponse;
  return base::record<R>("HasSkillResponse", base::field("has_skill", &R::has_skill));
}

base::Task<HttpResponse> cron_has_skill(CronRouterState state, const auth::CurrentUser& user,
                                        Request& req) {
  std::string id(req.param("id"));
  auto visible = co_await cron_visible_job(state, id, user.user_id);
  if (!visible) co_return cron_error_answer(visible.error());
  auto has = co_await state.cron_service->has_skill(std::move(id));
  if (!has) co_return cron_error_answer(has.error());
  co_return base::json_response(
      200, base::write_json(api_types::ApiResponse<CronHasSkillResponse>::ok({*has})));
}

base::Task<HttpResponse> cron_save_skill(CronRouterState state, const auth::CurrentUser& user,
                                         Request& req) {
  std::string id(req.param("id"));
  auto body = common::read_json_body<api_types::SaveCronSkillRequest>(req);
  if (!body) co_return body.error().into_response();
  auto visible = co_await cron_visible_job(state, id, user.user_id);
  if (!visible) co_return cron_error_answer(visible.error());
  auto saved = co_await state.cron_service->save_skill(std::move(id), std::move(body->content));
  if (!saved) co_return cron_error_answer(saved.error());
  co_return cron_empty_ok();
}

base::Task<HttpResponse> cron_delete_skill(CronRouterState state, const auth::CurrentUser& user,
                                           Request& req) {
  std::string id(req.param("id"));
  auto visible = co_await cron_visible_job(state, id, user.user_id);
  if (!visible) co_return cron_error_answer(visible.error());
  auto removed = co_await state.cron_service->delete_skill(std::move(id));
  if (!removed) co_return cron_error_answer(removed.error());
  co_return cron_empty_ok();
}

base::Task<HttpResponse> cron_run_now(CronRouterState state, const auth::CurrentUser& user,
                                      Request& req) {
  std::string id(req.param("id"));
  auto visible = co_await cron_visible_job(state, id, user.user_id);
  if (!visible) co_return cron_error_answer(visible.error());
  auto started = co_await state.cron_service->run_now(std::move(id));
  if (!started) co_return cron_error_answer(started.error());
  co_return base::json_response(
      200, base::write_json(api_types::ApiResponse<RunNowResponse>::ok(std::move(*started))));
}

// Only the desktop host's own call passes: the header holds exactly "1"
// (visible ASCII, no trimming, no other spelling of true).
bool cron_internal_caller(const Request& req) {
  auto value = req.headers.get("x-quroui-internal");
  if (!value) return false;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return *value == "1";
}

base::Task<HttpResponse> cron_system_resume(CronRouterState state, Request& req) {
  if (!cron_internal_caller(req)) {
    co_return common::ApiError::Forbidden("internal route").into_response();
  }
  co_await state.cron_service->handle_system_resume();
  co_return cron_empty_ok();
}

}  // namespace

base::http::Router cron_routes(CronRouterState state) {
  base::http::Router router;
  router.get("/api/cron/jobs", cron_bind(state, cron_list_jobs));
  router.post("/api/cron/jobs", cron_bind(state, cron_create_job));
  router.get("/api/cron/jobs/{id}", cron_bind(state, cron_get_job));
  router.put("/api/cron/jobs/{id}", cron_bind(state, cron_update_job));
  router.del("/api/cron/jobs/{id}", cron_bind(state, cron_delete_job));
  router.get("/api/cron/jobs/{id}/conversations", cron_bind(state, cron_list_conversations));
  router.get("/api/cron/jobs/{id}/skill", cron_bind(state, cron_has_skill));
  router.post("/api/cron/jobs/{id}/skill", cron_bind(state, cron_save_skill));
  router.del("/api/cron/jobs/{id}/skill", cron_bind(state, cron_delete_skill));
  router.post("/api/cron/jobs/{id}/run", cron_bind(state, cron_run_now));
  router.post("/api/cron/internal/system-resume",
              base::http::bind_state(state, cron_system_resume));
  return router;
}

}  // namespace quroui::cron
