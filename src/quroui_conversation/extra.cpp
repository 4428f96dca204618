#include "quroui_conversation/extra.h"

#include <string>
#include <utility>

#include "quroui_common/workspace_path.h"

namespace quroui::conversation {

void merge_json(base::Json& target, const base::Json& patch) {
  if (!target.is_object() || !patch.is_object()) return;
  for (const auto& [key, value] : patch.items()) target[key] = value;
}

bool drop_server_owned_keys(base::Json& patch) {
  if (!patch.is_object()) return false;
  bool dropped = false;
  for (std::string_view key : kServerOwnedExtraKeys) {
    auto it = patch.find(key);
    if (it == patch.end()) continue;
    patch.erase(it);
    dropped = true;
  }
  return dropped;
}

ConversationResult<std::string> normalize_workspace_path(std::string_view path) {
  auto checked = common::validate_workspace_path_availability(path);
  if (checked) return std::move(*checked);
  if (checked.error().kind() == common::WorkspacePathValidationError::Kind::Empty) {
    return std::unexpected(ConversationError::bad_request("Workspace directory is empty"));
  }
  return std::unexpected(ConversationError::workspace_path_unavailable(std::string(path)));
}

ConversationResult<void> normalize_workspace_extra(base::Json& extra) {
  if (!extra.is_object()) return {};
  auto it = extra.find("workspace");
  if (it == extra.end() || !it->is_string()) return {};
  auto& workspace = it->get_ref<std::string&>();
  if (workspace.empty()) return {};
  auto checked = normalize_workspace_path(workspace);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (*checked != workspace) workspace = std::move(*checked);
  return {};
}

bool backfill_cron_job_id_alias(base::Json& extra) {
  if (!extra.is_object() || extra.empty()) return false;
  std::string id;
  if (auto it = extra.find("cron_job_id"); it != extra.end() && it->is_string()) {
    id = it->get<std::string>();
  } else if (auto alias = extra.find("cronJobId"); alias != extra.end() && alias->is_string()) {
    id = alias->get<std::string>();
  } else {
    return false;
  }
  bool changed = false;
  for (const char* key : {"cron_job_id", "cronJobId"}) {
    auto it = extra.find(key);
    if (it != extra.end() && it->is_string() && it->get_ref<const std::string&>() == id) continue;
    extra[key] = id;
    changed = true;
  }
  return changed;
}

}  // namespace quroui::conversation
