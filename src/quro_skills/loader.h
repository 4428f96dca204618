// Skill discovery and loading: every skill an engine may run, gathered once
// when it is built. Sources, in precedence order (an earlier one wins every
// duplicate, first by file, then by name): compiled-in skills, MCP
// "skill://" resources, user skills, project skills (nearest directory
// first), skills of the additional directories, user commands, project
// commands. Nothing fails the load: what cannot be read contributes
// nothing.
//
// The walks follow links to directories; each walk remembers the canonical
// directories it has entered and does not enter one twice, so a link back
// to an ancestor ends. File-system work runs on the blocking pool, one walk
// per job.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quro_skills/types.h"

namespace quro::mcp {
class McpManager;
}

namespace quro::skills {

// One skill while loading, with what identifies its file: the canonical path
// of the skill file (as found when it cannot be canonicalised), or
// "<mcp:{name}>" / "<bundled:{name}>".
struct LoadedSkill {
  SkillMetadata metadata;
  std::filesystem::path path;
};

// The canonical directories a walk has entered.
using VisitedDirs = std::set<std::filesystem::path>;

base::Task<std::vector<SkillMetadata>> load_all_skills(
    std::filesystem::path cwd, std::vector<std::filesystem::path> additional_dirs,
    std::shared_ptr<const mcp::McpManager> manager);

// A skills root: every directory below it holding a `SKILL.md` (not the
// root's own), named by its path below the root joined with ":".
base::Task<std::vector<LoadedSkill>> load_skills_from_dir(std::filesystem::path root,
                                                          SkillSource source,
                                                          SkillLoadedFrom loaded_from);
// A commands root: `SKILL.md` directories and "*.md" files (a directory x
// with a loaded `SKILL.md` hides x.md beside it).
base::Task<std::vector<LoadedSkill>> load_skills_from_commands_dir(std::filesystem::path root,
                                                                   SkillSource source);

// The synchronous walks behind those two (blocking file-system calls).
void collect_skill_md(const std::filesystem::path& base, const std::filesystem::path& dir,
                      SkillSource source, SkillLoadedFrom loaded_from,
                      std::vector<LoadedSkill>& out, VisitedDirs& visited);
void collect_commands(const std::filesystem::path& base, const std::filesystem::path& dir,
                      SkillSource source, std::vector<LoadedSkill>& out, VisitedDirs& visited);

// The entry of `dir` named exactly `name` (byte for byte) when it is a
// regular file itself (a link is passed over).
std::optional<std::filesystem::path> find_exact_file(const std::filesystem::path& dir,
                                                     std::string_view name);

// Reads one skill file (nothing when unreadable or not UTF-8).
std::optional<LoadedSkill> load_skill_file(const std::filesystem::path& file,
                                           const std::filesystem::path& base,
                                           const std::filesystem::path& skill_dir,
                                           SkillSource source, SkillLoadedFrom loaded_from);

// `path` below `base` with its components joined by ":"; the last component
// when it does not lie below `base`.
std::string build_namespace(const std::filesystem::path& base, const std::filesystem::path& path);

// Keeps the first skill of each `path`, then of each `name`.
std::vector<SkillMetadata> deduplicate(std::vector<LoadedSkill> skills);
std::vector<SkillMetadata> deduplicate_by_name(std::vector<SkillMetadata> skills);

}  // namespace quro::skills
