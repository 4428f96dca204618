// The /api/assistants routes over the assistant service. Mounted by the
// application behind the authentication layer; the handlers read no user.
#pragma once

#include <memory>

#include "base/http.h"
#include "quroui_assistant/service.h"

namespace quroui::assistant {

struct AssistantRouterState {
  std::shared_ptr<AssistantService> service;
};

// The eight routes: list, create, detail, update, delete, state, avatar and
// import.
base::http::Router assistant_routes(AssistantRouterState state);

}  // namespace quroui::assistant
