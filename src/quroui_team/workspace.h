// The team workspace rules: which path a team may be created with, which
// stored path is still usable when an agent is about to work in it, how a
// slot conversation inherits it, and how a resolved one is stored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/task.h"
#include "quroui_db/repository/team_repository.h"
#include "quroui_team/error.h"

namespace quroui::team {

// The path exactly as given when it names an existing directory (links
// followed). Blank: InvalidRequest "Workspace directory is empty"; missing,
// not a directory or unreadable: WorkspacePathUnavailable with the path.
TeamResult<std::string> validate_create_workspace_path(std::string_view path);

// The same check for a stored team workspace: InvalidRequest "Team
// workspace is empty", else WorkspacePathRuntimeUnavailable with the path.
TeamResult<std::string> validate_runtime_workspace_path(std::string_view path);

// The path when the runtime check accepts it; nothing otherwise.
std::optional<std::string> usable_runtime_workspace(std::string_view path);

// Sets `workspace` in `extra` to the text exactly as given unless it is
// blank (Unicode white space), replacing an earlier value; a blank one
// changes nothing.
void inherit_team_workspace(base::Json& extra, std::string_view workspace);

// Stores `path` as the team's workspace, nothing else of the row changed
// but its update time.
base::Task<TeamResult<void>> write_team_workspace(std::shared_ptr<db::ITeamRepository> teams,
                                                  std::string team_id, std::string path);

}  // namespace quroui::team
