#include "quroui_team/routes.h"

#include <string>
#include <utility>

#include "base/logging.h"
#include "quroui_api_types/response.h"
#include "quroui_auth/middleware.h"
#include "quroui_common/error.h"

namespace quroui::team {

namespace {

using base::HttpResponse;
using base::http::Request;

constexpr std::string_view kTeamRoutesTarget = "quroui_team::routes";

// The session-mode body: {mode}.
struct TeamSetModeBody {
  std::string mode;
};
constexpr auto json_record(base::Tag<TeamSetModeBody>) {
  using R = TeamSetModeBody;
  return base::record<R>("SetModeRequest", base::field("mode", &R::mode));
}

HttpResponse team_error_answer(const TeamError& error) {
  common::ApiError api = error.to_api_error();
  if (api.status() >= 500) {
    base::log::warn(kTeamRoutesTarget, "team request failed", {{"error", error.to_string()}});
  }
  return api.into_response();
}

// {"success":true}, or the failure's answer.
HttpResponse team_void_answer(const TeamResult<void>& done) {
  if (!done) return team_error_answer(done.error());
  return base::json_response(200, base::write_json(api_types::EmptyResponse{}));
}

template <class T>
HttpResponse team_data_ok(int status, T data) {
  return base::json_response(status,
                             base::write_json(api_types::ApiResponse<T>::ok(std::move(data))));
}

using TeamHandler = base::Task<HttpResponse> (*)(TeamRouterState, const auth::CurrentUser&,
                                                 Request&);

base::Task<HttpResponse> team_with_user(TeamRouterState state, Request& req, TeamHandler handler) {
  const auto* user = req.extension<auth::CurrentUser>();
  if (user == nullptr) {
    co_return common::ApiError::Internal("missing CurrentUser").into_response();
  }
  co_return co_await handler(std::move(state), *user, req);
}

base::http::Handler team_bind(const TeamRouterState& state, TeamHandler handler) {
  return [state, handler](Request& req) { return team_with_user(state, req, handler); };
}

base::Task<HttpResponse> team_list(TeamRouterState state, const auth::CurrentUser& user, Request&) {
  auto listing = state.service->list_teams(user.user_id);
  auto teams = co_await std::move(listing);
  if (!teams) co_return team_error_answer(teams.error());
  co_return team_data_ok(200, std::move(*teams));
}

base::Task<HttpResponse> team_create(TeamRouterState state, const auth::CurrentUser& user,
                                     Request& req) {
  auto body = common::read_json_body<api_types::CreateTeamRequest>(req);
  if (!body) co_return body.error().into_response();
  auto creating = state.service->create_team(user.user_id, std::move(*body));
  auto team = co_await std::move(creating);
  if (!team) co_return team_error_answer(team.error());
  co_return team_data_ok(201, std::move(*team));
}

base::Task<HttpResponse> team_get(TeamRouterState state, const auth::CurrentUser& user,
                                  Request& req) {
  auto getting = state.service->get_team(user.user_id, std::string(req.param("id")));
  auto team = co_await std::move(getting);
  if (!team) co_return team_error_answer(team.error());
  co_return team_data_ok(200, std::move(*team));
}

base::Task<HttpResponse> team_remove(TeamRouterState state, const auth::CurrentUser& user,
                                     Request& req) {
  auto removing = state.service->remove_team(user.user_id, std::string(req.param("id")));
  co_return team_void_answer(co_await std::move(removing));
}

base::Task<HttpResponse> team_rename(TeamRouterState state, const auth::CurrentUser& user,
                                     Request& req) {
  auto body = common::read_json_body<api_types::RenameTeamRequest>(req);
  if (!body) co_return body.error().into_response();
  auto renaming =
      state.service->rename_team(user.user_id, std::string(req.param("id")), std::move(body->name));
  co_return team_void_answer(co_await std::move(renaming));
}

base::Task<HttpResponse> team_add_agent(TeamRouterState state, const auth::CurrentUser& user,
                                        Request& req) {
  auto body = common::read_json_body<api_types::AddAgentRequest>(req);
  if (!body) co_return body.error().into_response();
  auto adding =
      state.service->add_agent(user.user_id, std::string(req.param("id")), std::move(*body));
  auto agent = co_await std::move(adding);
  if (!agent) co_return team_error_answer(agent.error());
  co_return team_data_ok(200, std::move(*agent));
}

base::Task<HttpResponse> team_remove_agent(TeamRouterState state, const auth::CurrentUser& user,
                                           Request& req) {
  auto removing = state.service->remove_agent(user.user_id, std::string(req.param("id")),
                                              std::string(req.param("slot_id")));
  co_return team_void_answer(co_await std::move(removing));
}

base::Task<HttpResponse> team_rename_agent(TeamRouterState state, const auth::CurrentUser& user,
                                           Request& req) {
  auto body = common::read_json_body<api_types::RenameAgentRequest>(req);
  if (!body) co_return body.error().into_response();
  auto renaming =
      state.service->rename_agent(user.user_id, std::string(req.param("id")),
                                  std::string(req.param("slot_id")), std::move(body->name));
  co_return team_void_answer(co_await std::move(renaming));
}

base::Task<HttpResponse> team_ensure_session(TeamRouterState state, const auth::CurrentUser& user,
                                             Request& req) {
  auto ensuring = state.service->ensure_session(user.user_id, std::string(req.param("id")));
  co_return team_void_answer(co_await std::move(ensuring));
}

base::Task<HttpResponse> team_stop_session(TeamRouterState state, const auth::CurrentUser& user,
                                           Request& req) {
  auto stopping = state.service->stop_session(user.user_id, std::string(req.param("id")));
  co_return team_void_answer(co_await std::move(stopping));
}

base::Task<HttpResponse> team_set_session_mode(TeamRouterState state, const auth::CurrentUser& user,
                                               Request& req) {
  auto body = common::read_json_body<TeamSetModeBody>(req);
  if (!body) co_return body.error().into_response();
  auto setting = state.service->set_session_mode(user.user_id, std::string(req.param("id")),
                                                 std::move(body->mode));
  co_return team_void_answer(co_await std::move(setting));
}

base::Task<HttpResponse> team_send_message(TeamRouterState state, const auth::CurrentUser& user,
                                           Request& req) {
  auto body = common::read_json_body<api_types::SendTeamMessageRequest>(req);
  if (!body) co_return body.error().into_response();
  auto sending = state.service->send_message(
      user.user_id, std::string(req.param("id")),
      UserTeamMessage{.content = std::move(body->content), .files = std::move(body->files)});
  auto ack = co_await std::move(sending);
  if (!ack) co_return team_error_answer(ack.error());
  co_return team_data_ok(200, std::move(*ack));
}

base::Task<HttpResponse> team_send_agent_message(TeamRouterState state,
                                                 const auth::CurrentUser& user, Request& req) {
  auto body = common::read_json_body<api_types::SendAgentMessageRequest>(req);
  if (!body) co_return body.error().into_response();
  auto sending = state.service->send_message_to_agent(
      user.user_id, std::string(req.param("id")), std::string(req.param("slot_id")),
      UserTeamMessage{.content = std::move(body->content), .files = std::move(body->files)});
  auto ack = co_await std::move(sending);
  if (!ack) co_return team_error_answer(ack.error());
  co_return team_data_ok(200, std::move(*ack));
}

base::Task<HttpResponse> team_cancel_run(TeamRouterState state, const auth::CurrentUser& user,
                                         Request& req) {
  auto body = common::read_json_body<api_types::CancelTeamRunRequest>(req);
  if (!body) co_return body.error().into_response();
  auto cancelling = state.service->cancel_run(
      user.user_id, std::string(req.param("id")), std::string(req.param("team_run_id")),
      std::move(body->target_slot_id), std::move(body->reason));
  co_return team_void_answer(co_await std::move(cancelling));
}

base::Task<HttpResponse> team_cancel_child_turn(TeamRouterState state,
                                                const auth::CurrentUser& user, Request& req) {
  auto body = common::read_json_body<api_types::CancelTeamChildTurnRequest>(req);
  if (!body) co_return body.error().into_response();
  auto cancelling = state.service->cancel_child_turn(
      user.user_id, std::string(req.param("id")), std::string(req.param("team_run_id")),
      std::string(req.param("slot_id")), std::move(body->reason));
  co_return team_void_answer(co_await std::move(cancelling));
}

base::Task<HttpResponse> team_pause_slot(TeamRouterState state, const auth::CurrentUser& user,
                                         Request& req) {
  auto body = common::read_json_body<api_types::PauseTeamSlotRequest>(req);
  if (!body) co_return body.error().into_response();
  auto pausing = state.service->pause_slot_work(
      user.user_id, std::string(req.param("id")), std::string(req.param("team_run_id")),
      std::string(req.param("slot_id")), std::move(body->reason));
  co_return team_void_answer(co_await std::move(pausing));
}

}  // namespace

base::http::Router team_routes(TeamRouterState state) {
  base::http::Router router;
  router.get("/api/teams", team_bind(state, team_list));
  router.post("/api/teams", team_bind(state, team_create));
  router.get("/api/teams/{id}", team_bind(state, team_get));
  router.del("/api/teams/{id}", team_bind(state, team_remove));
  router.patch("/api/teams/{id}/name", team_bind(state, team_rename));
  router.post("/api/teams/{id}/agents", team_bind(state, team_add_agent));
  router.del("/api/teams/{id}/agents/{slot_id}", team_bind(state, team_remove_agent));
  router.patch("/api/teams/{id}/agents/{slot_id}/name", team_bind(state, team_rename_agent));
  router.post("/api/teams/{id}/session", team_bind(state, team_ensure_session));
  router.del("/api/teams/{id}/session", team_bind(state, team_stop_session));
  router.post("/api/teams/{id}/session-mode", team_bind(state, team_set_session_mode));
  router.post("/api/teams/{id}/messages", team_bind(state, team_send_message));
  router.post("/api/teams/{id}/agents/{slot_id}/messages",
              team_bind(state, team_send_agent_message));
  router.post("/api/teams/{id}/runs/{team_run_id}/cancel", team_bind(state, team_cancel_run));
  router.post("/api/teams/{id}/runs/{team_run_id}/agents/{slot_id}/cancel",
              team_bind(state, team_cancel_child_turn));
  router.post("/api/teams/{id}/runs/{team_run_id}/agents/{slot_id}/pause",
              team_bind(state, team_pause_slot));
  return router;
}

}  // namespace quroui::team
