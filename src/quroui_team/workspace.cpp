#include "quroui_team/workspace.h"

#include <utility>

#include "base/utf8.h"
#include "quroui_common/workspace_path.h"

namespace quroui::team {

namespace {

using WorkspaceFault = common::WorkspacePathValidationError::Kind;

}  // namespace

TeamResult<std::string> validate_create_workspace_path(std::string_view path) {
  auto checked = common::validate_workspace_path_availability(path);
  if (checked) return std::move(*checked);
  if (checked.error().kind() == WorkspaceFault::Empty) {
    return std::unexpected(TeamError::InvalidRequest("Workspace directory is empty"));
  }
  return std::unexpected(TeamError::WorkspacePathUnavailable(std::string(path)));
}

TeamResult<std::string> validate_runtime_workspace_path(std::string_view path) {
  auto checked = common::validate_workspace_path_availability(path);
  if (checked) return std::move(*checked);
  if (checked.error().kind() == WorkspaceFault::Empty) {
    return std::unexpected(TeamError::InvalidRequest("Team workspace is empty"));
  }
  return std::unexpected(TeamError::WorkspacePathRuntimeUnavailable(std::string(path)));
}

std::optional<std::string> usable_runtime_workspace(std::string_view path) {
  auto checked = validate_runtime_workspace_path(path);
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

void inherit_team_workspace(base::Json& extra, std::string_view workspace) {
  if (base::trim_unicode(workspace).empty()) return;
  extra["workspace"] = std::string(workspace);
}

base::Task<TeamResult<void>> write_team_workspace(std::shared_ptr<db::ITeamRepository> teams,
                                                  std::string team_id, std::string path) {
  db::UpdateTeamParams params;
  params.workspace = std::move(path);
  auto stored = co_await teams->update_team(team_id, std::move(params));
  if (!stored) co_return std::unexpected(TeamError::Database(std::move(stored.error())));
  co_return TeamResult<void>{};
}

}  // namespace quroui::team
