// The routes that act on a conversation's live agent: its open permission
// questions and the approval check, its configuration options and usage,
// its slash commands and side questions. Each handler extracts, calls one
// service operation and answers; a body is read before anything else, so a
// refused body changes nothing.
#include <optional>
#include <string>
#include <utility>

#include "quroui_conversation/routes_support.h"

namespace quroui::conversation {
namespace {

using base::HttpResponse;
using base::http::Request;

// A read of the conversation {id} whose result is the answer's `data`.
template <auto Read>
base::Task<HttpResponse> live_read(ConversationRouterState state, const auth::CurrentUser& user,
                                   Request& req) {
  std::string id(req.param("id"));
  auto read = co_await (state.service.*Read)(std::move(id), user.user_id);
  co_return detail::answer(std::move(read));
}

base::Task<HttpResponse> live_confirm(ConversationRouterState state, const auth::CurrentUser& user,
                                      Request& req) {
  auto body = common::read_json_body<api_types::ConfirmRequest>(req);
  if (!body) co_return body.error().into_response();
  std::string id(req.param("id"));
  std::string call_id(req.param("callId"));
  auto confirmed = co_await state.service.confirm(std::move(id), user.user_id, std::move(call_id),
                                                  std::move(*body));
  co_return detail::answer(std::move(confirmed));
}

base::Task<HttpResponse> live_check_approval(ConversationRouterState state,
                                             const auth::CurrentUser& user, Request& req) {
  auto query = base::http::query<api_types::ApprovalCheckQuery>(req);
  if (!query) co_return std::move(query.error());
  std::string id(req.param("id"));
  auto approved =
      co_await state.service.check_approval(std::move(id), user.user_id, std::move(query->action));
  if (!approved) co_return approved.error().to_api_error().into_response();
  co_return detail::answer(ConversationResult<api_types::ApprovalCheckResponse>(
      api_types::ApprovalCheckResponse{*approved}));
}

base::Task<HttpResponse> live_side_question(ConversationRouterState state,
                                            const auth::CurrentUser& user, Request& req) {
  // This one route answers a body that does not read in plain text (422 for
  // JSON of the wrong shape), which the error normaliser then renders.
  auto body = common::read_json_body_plain<api_types::SideQuestionRequest>(req);
  if (!body) co_return std::move(body.error());
  std::string id(req.param("id"));
  auto answered =
      co_await state.service.handle_side_question(std::move(id), user.user_id, std::move(*body));
  co_return detail::answer(std::move(answered));
}

// `data` is always present: null until the agent has reported its usage.
base::Task<HttpResponse> live_usage(ConversationRouterState state, const auth::CurrentUser& user,
                                    Request& req) {
  std::string id(req.param("id"));
  auto usage = co_await state.service.get_usage(std::move(id), user.user_id);
  if (!usage) co_return usage.error().to_api_error().into_response();
  base::Json data = usage->value_or(base::Json());
  co_return detail::answer(ConversationResult<base::Json>(std::move(data)));
}

base::Task<HttpResponse> live_set_config_option(ConversationRouterState state,
                                                const auth::CurrentUser& user, Request& req) {
  auto body = common::read_json_body<api_types::SetConfigOptionRequest>(req);
  if (!body) co_return body.error().into_response();
  std::string id(req.param("id"));
  std::string option_id(req.param("option_id"));
  auto switched = co_await state.service.set_config_option(
      std::move(id), user.user_id, std::move(option_id), std::move(body->value));
  co_return detail::answer(std::move(switched));
}

}  // namespace

namespace detail {

void register_confirmation_routes(base::http::Router& router,
                                  const ConversationRouterState& state) {
  router.get("/api/conversations/{id}/confirmations",
             bind(state, live_read<&ConversationService::list_confirmations>));
  router.post("/api/conversations/{id}/confirmations/{callId}/confirm", bind(state, live_confirm));
  router.get("/api/conversations/{id}/approvals/check", bind(state, live_check_approval));
}

void register_live_agent_routes(base::http::Router& router, const ConversationRouterState& state) {
  router.post("/api/conversations/{id}/side-question", bind(state, live_side_question));
  router.get("/api/conversations/{id}/slash-commands",
             bind(state, live_read<&ConversationService::get_slash_commands>));
  router.get("/api/conversations/{id}/usage", bind(state, live_usage));
  router.get("/api/conversations/{id}/config-options",
             bind(state, live_read<&ConversationService::get_config_options>));
  router.put("/api/conversations/{id}/config-options/{option_id}",
             bind(state, live_set_config_option));
}

}  // namespace detail
}  // namespace quroui::conversation
