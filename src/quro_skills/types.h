// One loaded skill: where it was found, what kind of text it was, and every
// field its front matter and body give.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "quro_types/types.h"

namespace quro::skills {

using EffortLevel = types::Effort;

// Where the skill was found.
enum class SkillSource {
  User,     // the user-level skills and commands directories
  Project,  // project directories up from the working directory, and configured extra ones
  Bundled,  // compiled into the engine
  Mcp,      // a resource of a connected MCP server
};

// What kind of text it was.
enum class SkillLoadedFrom {
  Skills,    // a SKILL.md in a skill directory
  Commands,  // a Markdown file in a commands directory
  Bundled,
  Mcp,
};

struct SkillMetadata {
  // The identifier from the skill's place (never the front matter's name).
  std::string name;
  std::optional<std::string> display_name;
  std::string description;
  std::vector<std::string> allowed_tools;
  std::optional<std::string> argument_hint;
  std::vector<std::string> arguments;
  std::optional<std::string> when_to_use;
  std::optional<std::string> version;
  // Absent when not given or "inherit".
  std::optional<std::string> model;
  std::optional<std::string> agent;
  std::optional<std::string> shell;
  // Glob patterns, split and brace-expanded.
  std::vector<std::string> paths;
  // The "hooks" value as JSON.
  std::optional<base::Json> hooks;
  // The body, unchanged.
  std::string content;
  // Absent for MCP and compiled-in skills.
  std::optional<std::string> skill_dir;
  bool description_from_frontmatter = false;
  // "context: fork": run as a forked sub-agent.
  bool fork_context = false;
  std::optional<EffortLevel> effort;
  bool user_invocable = true;
  bool hide_from_slash_command_tool = false;
  SkillSource source = SkillSource::Project;
  SkillLoadedFrom loaded_from = SkillLoadedFrom::Skills;
  std::size_t content_length = 0;

  friend bool operator==(const SkillMetadata&, const SkillMetadata&) = default;
};

}  // namespace quro::skills
