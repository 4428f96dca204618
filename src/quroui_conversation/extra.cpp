#include "quroui_conversation/extra.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quroui_common/workspace_path.h"

namespace quroui::conversation {
// The component is compiled in unity batches; a namespace of its own keeps
// these helpers apart from other files' file-scope names.
namespace extra_rules {
namespace {

// Removes `key` from the object and gives back the names it held when it
// was an array of strings (an empty list for any other value); nullopt when
// the key was absent.
std::optional<std::vector<std::string>> take_name_list(base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  std::vector<std::string> names;
  if (it->is_array() &&
      std::all_of(it->begin(), it->end(), [](const base::Json& v) { return v.is_string(); })) {
    for (const auto& name : *it) names.push_back(name.get<std::string>());
  }
  object.erase(it);
  return names;
}

}  // namespace
}  // namespace extra_rules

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

bool backfill_skills_if_missing(base::Json& extra, const std::vector<std::string>& auto_inject) {
  if (!extra.is_object()) return false;
  const auto enabled = extra_rules::take_name_list(extra, "enabled_skills");
  const auto excluded = extra_rules::take_name_list(extra, "exclude_builtin_skills");
  const bool had_loaded = extra.erase("loaded_skills") > 0;
  const bool changed =
      (enabled && !enabled->empty()) || (excluded && !excluded->empty()) || had_loaded;
  if (extra.contains("skills")) return changed;

  std::vector<std::string> skills;
  for (const auto& name : auto_inject) {
    if (!excluded || std::find(excluded->begin(), excluded->end(), name) == excluded->end()) {
      skills.push_back(name);
    }
  }
  if (enabled) skills.insert(skills.end(), enabled->begin(), enabled->end());
  std::sort(skills.begin(), skills.end());
  skills.erase(std::unique(skills.begin(), skills.end()), skills.end());
  extra["skills"] = std::move(skills);
  return true;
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
