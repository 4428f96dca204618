// The state both conversation routers share.
#pragma once

#include <memory>

#include "quroui_ai_agent/task_manager.h"
#include "quroui_conversation/service.h"

namespace quroui::conversation {

struct ConversationRouterState {
  ConversationService service;
  // The application's worker task manager (empty while there is none); the
  // active count reads it directly.
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
};

}  // namespace quroui::conversation
