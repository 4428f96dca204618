// The conversation router: conversations, their messages and artifacts,
// and the message search. Each handler extracts, calls one service
// operation and answers; the rules live in the service.
#include "quroui_conversation/routes.h"

#include "base/json_extent.h"
#include "quroui_conversation/extra.h"
#include "quroui_conversation/routes_support.h"

namespace quroui::conversation {
namespace {

using base::HttpResponse;
using base::http::Request;
using detail::answer;
using detail::bind;

base::Task<HttpResponse> list(ConversationRouterState state, const auth::CurrentUser& user,
                              Request& req) {
  auto query = base::http::query<api_types::ListConversationsQuery>(req);
  if (!query) co_return std::move(query.error());
  co_return answer(co_await state.service.list(user.user_id, std::move(*query)));
}

// Where a body carries `extra`: the member of the record, or its element in
// the record's array form.
constexpr base::JsonStep kCreateExtra[] = {{"extra", 6}};
constexpr base::JsonStep kCloneExtra[] = {{"conversation", 0}, {"extra", 6}};
constexpr base::JsonStep kUpdateExtra[] = {{"extra", 3}};

// The refusal of a JSON body whose `extra` is over the stored limit, found
// before the body is parsed into a value: a hostile document costs its
// parsed form many times its text. Whatever else is wrong with the body is
// left to its reader.
std::optional<HttpResponse> refuse_oversized_extra(const Request& req,
                                                   std::span<const base::JsonStep> at) {
  const auto content_type = req.headers.get("content-type");
  if (req.body_over_limit || !content_type || !common::is_json_content_type(*content_type)) {
    return std::nullopt;
  }
  if (base::compact_size_at(req.body, at, kMaxExtraBytes) <= kMaxExtraBytes) return std::nullopt;
  return extra_too_large().to_api_error().into_response();
}

// 201 with {"success":true,"data":…}, or the error's answer.
HttpResponse created(ConversationResult<api_types::ConversationResponse> result) {
  if (!result) return result.error().to_api_error().into_response();
  return base::json_response(
      201, base::write_json(
               api_types::ApiResponse<api_types::ConversationResponse>::ok(std::move(*result))));
}

// The keys the server alone writes (team and guide tool-server access, team
// membership, the owner) are not taken from a client: a conversation made
// over HTTP gets them only from the server's own later writes.
void drop_client_server_owned_keys(api_types::CreateConversationRequest& request) {
  drop_server_owned_keys(request.extra);
}

base::Task<HttpResponse> create_one(ConversationRouterState state, const auth::CurrentUser& user,
                                    Request& req) {
  if (auto refused = refuse_oversized_extra(req, kCreateExtra)) co_return std::move(*refused);
  auto body = common::read_json_body<api_types::CreateConversationRequest>(req);
  if (!body) co_return body.error().into_response();
  drop_client_server_owned_keys(*body);
  co_return created(co_await state.service.create(std::move(*body), user.user_id));
}

base::Task<HttpResponse> clone_one(ConversationRouterState state, const auth::CurrentUser& user,
                                   Request& req) {
  if (auto refused = refuse_oversized_extra(req, kCloneExtra)) co_return std::move(*refused);
  auto body = common::read_json_body<api_types::CloneConversationRequest>(req);
  if (!body) co_return body.error().into_response();
  drop_client_server_owned_keys(body->conversation);
  co_return created(co_await state.service.clone_create(std::move(*body), user.user_id));
}

base::Task<HttpResponse> get_one(ConversationRouterState state, const auth::CurrentUser& user,
                                 Request& req) {
  co_return answer(co_await state.service.get(std::string(req.param("id")), user.user_id));
}

base::Task<HttpResponse> update(ConversationRouterState state, const auth::CurrentUser& user,
                                Request& req) {
  if (auto refused = refuse_oversized_extra(req, kUpdateExtra)) co_return std::move(*refused);
  auto body = common::read_json_body<api_types::UpdateConversationRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(
      co_await state.service.update(std::string(req.param("id")), user.user_id, std::move(*body)));
}

base::Task<HttpResponse> delete_one(ConversationRouterState state, const auth::CurrentUser& user,
                                    Request& req) {
  co_return answer(
      co_await state.service.remove_unless_team_owned(std::string(req.param("id")), user.user_id));
}

base::Task<HttpResponse> reset(ConversationRouterState state, const auth::CurrentUser& user,
                               Request& req) {
  co_return answer(co_await state.service.reset(std::string(req.param("id")), user.user_id));
}

// Answers once the agent is ready (its process started, its session open).
base::Task<HttpResponse> warmup_one(ConversationRouterState state, const auth::CurrentUser& user,
                                    Request& req) {
  co_return answer(co_await state.service.warmup(user.user_id, std::string(req.param("id"))));
}

base::Task<HttpResponse> associated(ConversationRouterState state, const auth::CurrentUser& user,
                                    Request& req) {
  co_return answer(
      co_await state.service.list_associated(std::string(req.param("id")), user.user_id));
}

base::Task<HttpResponse> list_msg(ConversationRouterState state, const auth::CurrentUser& user,
                                  Request& req) {
  auto query = base::http::query<api_types::ListMessagesQuery>(req);
  if (!query) co_return std::move(query.error());
  co_return answer(co_await state.service.list_messages(std::string(req.param("id")), user.user_id,
                                                        std::move(*query)));
}

// 202: the message is stored and its turn started; the agent answers later
// over the realtime channel.
base::Task<HttpResponse> send_msg(ConversationRouterState state, const auth::CurrentUser& user,
                                  Request& req) {
  std::string id(req.param("id"));
  auto body = common::read_json_body<api_types::SendMessageRequest>(req);
  if (!body) co_return body.error().into_response();
  auto sending =
      state.service.send_message(user.user_id, std::move(id), std::move(*body), state.task_manager);
  auto sent = co_await std::move(sending);
  if (!sent) co_return sent.error().to_api_error().into_response();
  co_return base::json_response(
      202, base::write_json(
               api_types::ApiResponse<api_types::SendMessageResponse>::ok(std::move(*sent))));
}

// 200 once the agent was asked to stop; the turn ends later by itself.
base::Task<HttpResponse> cancel(ConversationRouterState state, const auth::CurrentUser& user,
                                Request& req) {
  std::string id(req.param("id"));
  auto body = common::read_json_body<api_types::CancelConversationRequest>(req);
  if (!body) co_return body.error().into_response();
  auto cancelling = state.service.cancel(user.user_id, std::move(id), std::move(body->turn_id),
                                         state.task_manager);
  auto summary = co_await std::move(cancelling);
  if (!summary) co_return summary.error().to_api_error().into_response();
  co_return answer(ConversationResult<api_types::CancelConversationResponse>(
      api_types::CancelConversationResponse{std::move(*summary)}));
}

base::Task<HttpResponse> get_msg(ConversationRouterState state, const auth::CurrentUser& user,
                                 Request& req) {
  co_return answer(co_await state.service.get_message(
      std::string(req.param("id")), std::string(req.param("messageId")), user.user_id));
}

base::Task<HttpResponse> list_artifacts(ConversationRouterState state,
                                        const auth::CurrentUser& user, Request& req) {
  co_return answer(
      co_await state.service.list_artifacts(std::string(req.param("id")), user.user_id));
}

base::Task<HttpResponse> update_artifact(ConversationRouterState state,
                                         const auth::CurrentUser& user, Request& req) {
  auto body = common::read_json_body<api_types::UpdateConversationArtifactRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(
      co_await state.service.update_artifact(std::string(req.param("id")), user.user_id,
                                             std::string(req.param("artifactId")), body->status));
}

base::Task<HttpResponse> active_count(ConversationRouterState state, const auth::CurrentUser&,
                                      Request&) {
  const std::size_t count = state.task_manager ? state.task_manager->active_count() : 0;
  co_return answer(ConversationResult<api_types::ActiveConversationCountResponse>(
      api_types::ActiveConversationCountResponse{count}));
}

base::Task<HttpResponse> search_messages(ConversationRouterState state,
                                         const auth::CurrentUser& user, Request& req) {
  auto query = base::http::query<api_types::SearchMessagesQuery>(req);
  if (!query) co_return std::move(query.error());
  co_return answer(co_await state.service.search_messages(user.user_id, std::move(*query)));
}

}  // namespace

base::http::Router conversation_routes(ConversationRouterState state) {
  base::http::Router router;
  router.get("/api/conversations", bind(state, list));
  router.post("/api/conversations", bind(state, create_one));
  router.post("/api/conversations/clone", bind(state, clone_one));
  router.get("/api/conversations/{id}", bind(state, get_one));
  router.patch("/api/conversations/{id}", bind(state, update));
  router.del("/api/conversations/{id}", bind(state, delete_one));
  router.post("/api/conversations/{id}/reset", bind(state, reset));
  router.post("/api/conversations/{id}/warmup", bind(state, warmup_one));
  router.get("/api/conversations/{id}/associated", bind(state, associated));
  router.get("/api/conversations/{id}/messages", bind(state, list_msg));
  router.post("/api/conversations/{id}/messages", bind(state, send_msg));
  router.get("/api/conversations/{id}/messages/{messageId}", bind(state, get_msg));
  router.get("/api/conversations/{id}/artifacts", bind(state, list_artifacts));
  router.patch("/api/conversations/{id}/artifacts/{artifactId}", bind(state, update_artifact));
  router.post("/api/conversations/{id}/cancel", bind(state, cancel));
  detail::register_confirmation_routes(router, state);
  router.get("/api/conversations/active-count", bind(state, active_count));
  router.get("/api/messages/search", bind(state, search_messages));
  return router;
}

}  // namespace quroui::conversation
