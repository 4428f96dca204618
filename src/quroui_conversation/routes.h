// The conversation HTTP API: conversation_routes (conversations, messages,
// artifacts, search) and conversation_ops_routes (workspace browsing and
// the live agent's options). Each returns a router bound to a copy of the
// state; the assembly puts the authentication layer in front of both.
// Routes whose service is not part of the build yet are not registered, so
// their paths answer as unknown routes.
#pragma once

#include "base/http.h"
#include "quroui_conversation/state.h"

namespace quroui::conversation {

base::http::Router conversation_routes(ConversationRouterState state);
base::http::Router conversation_ops_routes(ConversationRouterState state);

}  // namespace quroui::conversation
