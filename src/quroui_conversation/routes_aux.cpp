// The conversation operations router: the live agent's side questions,
// slash commands, usage and configuration options (routes_live_agent.cpp),
// and the workspace listing.
#include "quroui_conversation/routes.h"
#include "quroui_conversation/routes_support.h"

namespace quroui::conversation {
namespace {

base::Task<base::HttpResponse> browse_workspace(ConversationRouterState state,
                                                const auth::CurrentUser& user,
                                                base::http::Request& req) {
  auto query = base::http::query<api_types::WorkspaceBrowseQuery>(req);
  if (!query) co_return std::move(query.error());
  co_return detail::answer(co_await state.service.browse_workspace(
      std::string(req.param("id")), user.user_id, std::move(*query)));
}

}  // namespace

base::http::Router conversation_ops_routes(ConversationRouterState state) {
  base::http::Router router;
  detail::register_live_agent_routes(router, state);
  router.get("/api/conversations/{id}/workspace", detail::bind(state, browse_workspace));
  return router;
}

}  // namespace quroui::conversation
