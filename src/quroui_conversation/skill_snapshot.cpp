#include "quroui_conversation/skill_snapshot.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/logging.h"
#include "quroui_conversation/service.h"

namespace quroui::conversation {
namespace skill_snapshot_detail {
namespace {

bool is_string_array(const base::Json& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const base::Json& v) { return v.is_string(); });
}

std::vector<std::string> strings_of(const base::Json& array) {
  std::vector<std::string> out;
  out.reserve(array.size());
  for (const auto& v : array) out.push_back(v.get<std::string>());
  return out;
}

// Removes `key`: the names of a usable list, an empty list for any other
// value, none when the key was absent.
std::optional<std::vector<std::string>> remove_list(base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  std::vector<std::string> names;
  if (is_string_array(*it)) names = strings_of(*it);
  object.erase(it);
  return names;
}

}  // namespace
}  // namespace skill_snapshot_detail

std::vector<std::string> take_string_array(base::Json& extra,
                                           std::initializer_list<std::string_view> keys) {
  if (!extra.is_object()) return {};
  for (std::string_view key : keys) {
    auto it = extra.find(key);
    if (it == extra.end()) continue;
    const bool usable = skill_snapshot_detail::is_string_array(*it);
    std::vector<std::string> names;
    if (usable) names = skill_snapshot_detail::strings_of(*it);
    extra.erase(it);
    if (usable) return names;
  }
  return {};
}

std::vector<std::string> merge_string_lists(const std::vector<std::string>& first,
                                            const std::vector<std::string>& second) {
  std::vector<std::string> merged = first;
  std::unordered_set<std::string> seen(first.begin(), first.end());
  for (const auto& name : second) {
    if (seen.insert(name).second) merged.push_back(name);
  }
  return merged;
}

std::vector<std::string> compute_initial_skills(const std::vector<std::string>& auto_inject,
                                                const std::vector<std::string>& enabled,
                                                const std::vector<std::string>& excluded) {
  const std::unordered_set<std::string> excluded_set(excluded.begin(), excluded.end());
  // std::string's ordering is byte order (char_traits<char> compares as
  // unsigned char), which is the order the stored list promises.
  std::set<std::string> skills;
  for (const auto& name : auto_inject) {
    if (!excluded_set.contains(name)) skills.insert(name);
  }
  skills.insert(enabled.begin(), enabled.end());
  return {skills.begin(), skills.end()};
}

bool backfill_skills_if_missing(base::Json& extra, const std::vector<std::string>& auto_inject) {
  if (!extra.is_object()) return false;
  const auto enabled = skill_snapshot_detail::remove_list(extra, "enabled_skills");
  const auto excluded = skill_snapshot_detail::remove_list(extra, "exclude_builtin_skills");
  const bool had_loaded = extra.erase("loaded_skills") > 0;
  const bool changed =
      (enabled && !enabled->empty()) || (excluded && !excluded->empty()) || had_loaded;
  if (extra.contains("skills")) return changed;
  extra["skills"] =
      compute_initial_skills(auto_inject, enabled.value_or(std::vector<std::string>{}),
                             excluded.value_or(std::vector<std::string>{}));
  return true;
}

base::Task<std::vector<std::string>> take_initial_skills(
    base::Json& extra, const db::models::AssistantSnapshot* snapshot, SkillResolver* resolver) {
  auto enabled = take_string_array(extra, {"preset_enabled_skills", "enabled_skills"});
  auto excluded =
      take_string_array(extra, {"exclude_auto_inject_skills", "exclude_builtin_skills"});
  if (extra.is_object()) extra.erase("loaded_skills");
  if (snapshot != nullptr) {
    enabled = merge_string_lists(snapshot->resolved_defaults.skill_ids, enabled);
    excluded = merge_string_lists(snapshot->resolved_defaults.disabled_builtin_skill_ids, excluded);
  }
  std::vector<std::string> auto_inject;
  if (resolver != nullptr) auto_inject = co_await resolver->auto_inject_names();
  co_return compute_initial_skills(auto_inject, enabled, excluded);
}

base::Task<std::optional<std::vector<std::string>>> native_skills_dirs(
    db::IAgentMetadataRepository& agent_metadata_repo, common::AgentType type,
    const base::Json* backend) {
  using Dirs = std::optional<std::vector<std::string>>;
  if (type != common::AgentType::Acp || backend == nullptr || !backend->is_string())
    co_return Dirs();
  std::string name = backend->get<std::string>();
  if (name.empty()) co_return Dirs();
  auto row = co_await agent_metadata_repo.find_builtin_by_backend(std::move(name));
  if (!row || !*row || !(*row)->native_skills_dirs) co_return Dirs();
  auto parsed = base::parse_json(*(*row)->native_skills_dirs);
  if (!parsed || !skill_snapshot_detail::is_string_array(parsed->value)) co_return Dirs();
  co_return skill_snapshot_detail::strings_of(parsed->value);
}

base::Task<std::optional<std::size_t>> link_initial_skills(
    SkillResolver* resolver, db::IAgentMetadataRepository& agent_metadata_repo,
    common::AgentType type, const base::Json& extra, const std::string& conversation_id,
    const std::filesystem::path& workspace, const std::vector<std::string>& skills) {
  if (resolver == nullptr || skills.empty()) co_return std::nullopt;
  const base::Json* backend = nullptr;
  if (extra.is_object()) {
    if (auto it = extra.find("backend"); it != extra.end()) backend = &*it;
  }
  auto dirs = co_await native_skills_dirs(agent_metadata_repo, type, backend);
  if (!dirs) co_return std::nullopt;
  auto resolved = co_await resolver->resolve_skills(skills);
  if (resolved.empty()) co_return std::nullopt;
  const std::size_t links =
      co_await resolver->link_workspace_skills(workspace, std::move(*dirs), std::move(resolved));
  base::log::debug(
      kServiceTarget, "wired skill symlinks into workspace",
      {{"conversation_id", conversation_id}, {"workspace", workspace.string()}, {"links", links}});
  co_return links;
}

}  // namespace quroui::conversation
