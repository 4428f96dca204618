// The state of the /api/cron routes: the jobs' own conversation service
// (for the conversations of a job and the owner checks) and the shared
// scheduled-jobs service. Copies share both.
#pragma once

#include <memory>

#include "quroui_conversation/service.h"
#include "quroui_cron/service.h"

namespace quroui::cron {

struct CronRouterState {
  conversation::ConversationService conversation_service;
  std::shared_ptr<CronService> cron_service;
};

}  // namespace quroui::cron
