// The state of the system routes, copied into every request: shared
// handles only, so a copy adds references and every request sees the same
// collaborators.
#pragma once

#include <memory>

#include "quroui_realtime/broadcaster.h"

namespace quroui::system {

struct SystemRouterState {
  // The application's event bus; the runtime preparation routes publish
  // their progress events on it.
  std::shared_ptr<realtime::EventBroadcaster> event_broadcaster;
};

}  // namespace quroui::system
