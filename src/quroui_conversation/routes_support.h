// What the two conversation routers share: binding a handler to its state,
// the current user, and turning a service result into the answer.
#pragma once

#include <string>

#include "base/http.h"
#include "quroui_api_types/response.h"
#include "quroui_auth/middleware.h"
#include "quroui_conversation/error.h"
#include "quroui_conversation/state.h"

namespace quroui::conversation::detail {

// A conversation handler: its own copy of the state, the current user and
// the request.
using UserHandler = base::Task<base::HttpResponse> (*)(ConversationRouterState,
                                                       const auth::CurrentUser&,
                                                       base::http::Request&);

// Calls `handler` with the user the authentication layer attached; without
// one (the layer is missing) the request is answered 401.
inline base::Task<base::HttpResponse> with_current_user(ConversationRouterState state,
                                                        base::http::Request& req,
                                                        UserHandler handler) {
  const auto* user = req.extension<auth::CurrentUser>();
  if (user == nullptr) {
    co_return common::ApiError::Unauthorized("Authentication required").into_response();
  }
  co_return co_await handler(std::move(state), *user, req);
}

// A route handler that calls `handler` with its own copy of the state.
inline base::http::Handler bind(const ConversationRouterState& state, UserHandler handler) {
  return
      [state, handler](base::http::Request& req) { return with_current_user(state, req, handler); };
}

// 200 with {"success":true,"data":…}, or the error's answer.
template <class T>
base::HttpResponse answer(ConversationResult<T> result) {
  if (!result) return result.error().to_api_error().into_response();
  return base::json_response(200,
                             base::write_json(api_types::ApiResponse<T>::ok(std::move(*result))));
}
// 200 with {"success":true}, or the error's answer.
inline base::HttpResponse answer(ConversationResult<void> result) {
  if (!result) return result.error().to_api_error().into_response();
  return base::json_response(200, base::write_json(api_types::EmptyResponse{}));
}

// The routes of a conversation's live agent (routes_live_agent.cpp), each
// group registered where its router's table puts it: the open questions
// and the approval check on the conversation router; the side question,
// slash commands, usage and configuration options on the operations router.
void register_confirmation_routes(base::http::Router& router, const ConversationRouterState& state);
void register_live_agent_routes(base::http::Router& router, const ConversationRouterState& state);

}  // namespace quroui::conversation::detail
