// Whether a skill may run: the [tools.skills] deny and allow rules, and a
// warning for skills that raise privileges (hooks, allowed tools) unless
// [tools] auto_approve is on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quro_skills/types.h"

namespace quro::skills {

// One rule: "name" matches exactly that skill name; "name*" matches every
// name that starts with "name" (only the final '*' counts). Case-sensitive,
// against the skill's identifier.
struct PermissionRule {
  std::string name;
  bool prefix = false;

  static PermissionRule parse(std::string_view text);
  bool matches(std::string_view skill_name) const;

  friend bool operator==(const PermissionRule&, const PermissionRule&) = default;
};

class SkillPermissionDecision {
 public:
  enum class Kind { Allowed, Denied, NeedsApproval };

  static SkillPermissionDecision allowed() { return SkillPermissionDecision(Kind::Allowed, {}); }
  static SkillPermissionDecision denied() { return SkillPermissionDecision(Kind::Denied, {}); }
  static SkillPermissionDecision needs_approval(std::string warning) {
    return SkillPermissionDecision(Kind::NeedsApproval, std::move(warning));
  }

  Kind kind() const { return kind_; }
  // The reason approval is needed; empty for the other kinds.
  const std::string& warning() const { return warning_; }

  friend bool operator==(const SkillPermissionDecision&, const SkillPermissionDecision&) = default;

 private:
  SkillPermissionDecision(Kind kind, std::string warning)
      : kind_(kind), warning_(std::move(warning)) {}

  Kind kind_;
  std::string warning_;
};

// Built once per engine; read only afterwards.
class SkillPermissionChecker {
 public:
  SkillPermissionChecker(std::vector<std::string> deny, std::vector<std::string> allow,
                         bool auto_approve);

  // A deny rule first, then an allow rule; otherwise a skill with hooks or
  // allowed tools needs approval unless auto_approve is on.
  SkillPermissionDecision check(const SkillMetadata& skill) const;

 private:
  std::vector<PermissionRule> deny_;
  std::vector<PermissionRule> allow_;
  bool auto_approve_ = false;
};

}  // namespace quro::skills
