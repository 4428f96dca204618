// The skill resolver over the skill store's directories: the one
// implementation of SkillResolver that the application hands to every
// conversation service.
//
//   auto paths = std::make_shared<const extension::SkillPaths>(
//       extension::resolve_skill_paths(app_dir, data_dir));
//   std::shared_ptr<SkillResolver> resolver = std::make_shared<ExtensionSkillResolver>(paths);
//
// It keeps no state between calls and takes no lock; two link runs into the
// same workspace are not coordinated (an entry one of them made is left
// alone by the other). Its own warnings are logged under
// "quroui_conversation::skill_resolver", the store's under
// "quroui_extension::skill_service".
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_conversation/collaborators.h"
#include "quroui_extension/skill_store.h"

namespace quroui::conversation {

class ExtensionSkillResolver final : public SkillResolver {
 public:
  // The listing of automatically injected skills; a parameter only so that
  // tests can make it fail.
  using AutoSkillLister =
      std::function<base::Task<std::expected<std::vector<extension::BuiltinAutoSkillItem>,
                                             extension::ExtensionError>>(extension::SkillPaths)>;

  explicit ExtensionSkillResolver(
      std::shared_ptr<const extension::SkillPaths> paths,
      AutoSkillLister list_auto_skills = extension::list_builtin_auto_skills);

  // The listed names, sorted (stable, duplicates kept). A failed listing is
  // the warning "auto_inject_names: list_builtin_auto_skills failed, falling
  // back to empty" and no names.
  base::Task<std::vector<std::string>> auto_inject_names() override;

  // extension::materialize_skills_for_agent for the agent label
  // "workspace-link"; nothing at once for no names. A failure of the store
  // is the warning "resolve_skills failed; returning empty list".
  base::Task<std::vector<ResolvedAgentSkill>> resolve_skills(
      std::vector<std::string> names) override;

  // extension::link_workspace_skills; its failure is the warning
  // "link_workspace_skills failed" (workspace, error) and 0, although the
  // entries made before it stay.
  base::Task<std::size_t> link_workspace_skills(std::filesystem::path workspace,
                                                std::vector<std::string> dirs,
                                                std::vector<ResolvedAgentSkill> skills) override;

 private:
  std::shared_ptr<const extension::SkillPaths> paths_;
  AutoSkillLister list_auto_skills_;
};

}  // namespace quroui::conversation
