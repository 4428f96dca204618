// The /api/teams routes over the team service, mounted by the application
// behind the authentication layer: teams (list, create, read, rename,
// remove), agent slots (add, remove, rename), the live session (start,
// stop), the session mode, and the run operations: the user's messages (to
// the lead, to one slot; answered with the run's acknowledgement), the run
// cancel, a slot's child-turn cancel and the slot pause. A body is read before anything else (415,
// 413, 400 as every JSON route); a TeamError answers through
// TeamError::to_api_error (another user's team is 403 "Forbidden.");
// data-less successes are {"success":true} and a created team is 201.
#pragma once

#include <memory>

#include "base/http.h"
#include "quroui_team/service.h"

namespace quroui::team {

struct TeamRouterState {
  std::shared_ptr<TeamSessionService> service;
};

base::http::Router team_routes(TeamRouterState state);

}  // namespace quroui::team
