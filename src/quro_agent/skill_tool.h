// The tool "Skill": runs one of the skills loaded when the engine was built,
// by name.
//
// A successful call hands the skill's prepared text to the model; the engine
// then merges the skill's hooks (`skill_hooks_for`) and applies its allowed
// tools, model and effort (`context_modifier_for`). Both are asked for only
// after a result that is not an error, so a refused or failed call changes
// nothing. Every call looks the skill up again; the list itself never
// changes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quro_skills/permissions.h"
#include "quro_skills/types.h"
#include "quro_tools/tool.h"
#include "quro_types/types.h"

namespace quro::agent {

class SkillTool final : public tools::Tool {
 public:
  SkillTool(std::shared_ptr<const std::vector<skills::SkillMetadata>> skills,
            skills::SkillPermissionChecker checker, std::filesystem::path cwd)
      : skills_(std::move(skills)), checker_(std::move(checker)), cwd_(std::move(cwd)) {}

  std::string name() const override { return "Skill"; }
  std::string description() const override;
  base::Json input_schema() const override;
  // Never: hook merges and modifiers of one reply stay in call order.
  bool is_concurrency_safe(const base::Json&) const override { return false; }
  base::Task<types::ToolResult> execute(base::Json input) const override;
  // The skill's allowed tools, model and effort; none for a skill that
  // declares none of them, runs in a forked context, or is not found.
  std::optional<types::ContextModifier> context_modifier_for(
      const base::Json& input) const override;
  // The skill's hooks as engine hook lists; none for a skill without usable
  // hooks (an MCP skill's are never used) or when it is not found.
  std::optional<config::HooksConfig> skill_hooks_for(const base::Json& input) const override;
  types::ToolCategory category() const override { return types::ToolCategory::Info; }
  // "Skill <skill> <args>", "Skill <skill>" without non-empty args text, "?"
  // for a missing skill.
  std::string describe(const base::Json& input) const override;

  // The skill an input names: its "skill" text without any leading '/',
  // compared byte for byte, the first in list order. Null when none.
  const skills::SkillMetadata* find_skill(const base::Json& input) const;

 private:
  std::shared_ptr<const std::vector<skills::SkillMetadata>> skills_;
  skills::SkillPermissionChecker checker_;
  std::filesystem::path cwd_;
};

}  // namespace quro::agent
