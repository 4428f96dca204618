#include "quroui_conversation/skill_resolver.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/utf8.h"

namespace quroui::conversation {
namespace {

constexpr std::string_view kSkillResolverTarget = "quroui_conversation::skill_resolver";
// The agent the store is told it materialises for when skills are linked
// into a workspace.
constexpr std::string_view kWorkspaceLinkAgent = "workspace-link";

}  // namespace

ExtensionSkillResolver::ExtensionSkillResolver(std::shared_ptr<const extension::SkillPaths> paths,
                                               AutoSkillLister list_auto_skills)
    : paths_(std::move(paths)), list_auto_skills_(std::move(list_auto_skills)) {}

base::Task<std::vector<std::string>> ExtensionSkillResolver::auto_inject_names() {
  auto listing = list_auto_skills_(*paths_);
  auto listed = co_await std::move(listing);
  std::vector<std::string> names;
  if (!listed) {
    base::log::warn(kSkillResolverTarget,
                    "auto_inject_names: list_builtin_auto_skills failed, falling back to empty",
                    {{"error", listed.error().message()}});
    co_return names;
  }
  names.reserve(listed->size());
  for (auto& item : *listed) names.push_back(std::move(item.name));
  std::stable_sort(names.begin(), names.end());
  co_return names;
}

base::Task<std::vector<ResolvedAgentSkill>> ExtensionSkillResolver::resolve_skills(
    std::vector<std::string> names) {
  if (names.empty()) co_return std::vector<ResolvedAgentSkill>{};
  auto resolved = extension::materialize_skills_for_agent(*paths_, kWorkspaceLinkAgent, names);
  if (!resolved) {
    base::log::warn(kSkillResolverTarget, "resolve_skills failed; returning empty list",
                    {{"error", resolved.error().message()}});
    co_return std::vector<ResolvedAgentSkill>{};
  }
  co_return std::move(*resolved);
}

base::Task<std::size_t> ExtensionSkillResolver::link_workspace_skills(
    std::filesystem::path workspace, std::vector<std::string> dirs,
    std::vector<ResolvedAgentSkill> skills) {
  const std::string shown = base::utf8_lossy(workspace.native());
  auto linking =
      extension::link_workspace_skills(std::move(workspace), std::move(dirs), std::move(skills));
  auto linked = co_await std::move(linking);
  if (!linked) {
    base::log::warn(kSkillResolverTarget, "link_workspace_skills failed",
                    {{"workspace", shown}, {"error", linked.error().message()}});
    co_return 0;
  }
  co_return *linked;
}

}  // namespace quroui::conversation
