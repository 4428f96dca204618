// A skill's hooks: the "hooks" value of its front matter read leniently
// (every unusable entry is skipped with a warning under
// `quro_skills::hooks`), and turned into the engine's hook definitions.
// Hooks of skills from MCP servers are never used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "quro_config/hook_def.h"
#include "quro_skills/types.h"

namespace quro::skills {

struct SkillHookCommand {
  std::string command;
  // Seconds.
  std::optional<std::uint64_t> timeout;
  // The tool-name glob of the hook's matcher group.
  std::optional<std::string> matcher;

  friend bool operator==(const SkillHookCommand&, const SkillHookCommand&) = default;
};

struct SkillHooksConfig {
  std::vector<SkillHookCommand> pre_tool_use;   // "PreToolUse"
  std::vector<SkillHookCommand> post_tool_use;  // "PostToolUse"
  std::vector<SkillHookCommand> stop;           // "Stop"

  friend bool operator==(const SkillHooksConfig&, const SkillHooksConfig&) = default;
};

// Reads `hooks` of the form {"PreToolUse": [{"matcher": "...", "hooks":
// [{"type": "command", "command": "...", "timeout": 5}]}], ...}, visiting
// event keys in byte order. Nothing for an MCP skill (with a warning), for
// an absent value, for a value that is not an object (with a warning) and
// when no usable hook remains.
std::optional<SkillHooksConfig> parse_skill_hooks(const std::optional<base::Json>& hooks,
                                                  std::string_view skill_name, SkillSource source);

// One HookDef per entry, named "skill:<name>:<event>:<index>", matching the
// entry's matcher (every tool without one), with the timeout in
// milliseconds (saturating; 30000 without one).
config::HooksConfig to_hook_defs(const SkillHooksConfig& hooks, std::string_view skill_name);

}  // namespace quro::skills
