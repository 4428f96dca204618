#include "quro_skills/loader.h"

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "base/blocking.h"
#include "base/utf8.h"
#include "quro_skills/bundled.h"
#include "quro_skills/frontmatter.h"
#include "quro_skills/mcp.h"
#include "quro_skills/paths.h"

namespace quro::skills {
namespace fs = std::filesystem;
namespace {

// Marks `dir` entered; false when this walk was there already.
bool loader_enter(const fs::path& dir, VisitedDirs& visited) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  return visited.insert(ec ? dir : std::move(canonical)).second;
}

// The entries of `dir` in listing order; a listing error keeps what came
// before it.
std::vector<fs::directory_entry> loader_list(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
    if (ec) break;
  }
  if (ec && !entries.empty()) entries.pop_back();
  return entries;
}

bool loader_status_is(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && status.type() == type;
}

std::optional<std::string> loader_read_utf8(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::vector<LoadedSkill> loader_walk_skills(fs::path root, SkillSource source,
                                            SkillLoadedFrom loaded_from) {
  std::vector<LoadedSkill> out;
  VisitedDirs visited;
  collect_skill_md(root, root, source, loaded_from, out, visited);
  return out;
}

std::vector<LoadedSkill> loader_walk_commands(fs::path root, SkillSource source) {
  std::vector<LoadedSkill> out;
  VisitedDirs visited;
  collect_commands(root, root, source, out, visited);
  return out;
}

void loader_append(std::vector<LoadedSkill>& to, std::vector<LoadedSkill> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The directories a load walks, found in one blocking job.
struct LoaderRoots {
  std::optional<fs::path> user_skills;
  std::vector<fs::path> project_skills;
  std::vector<fs::path> additional;
  std::optional<fs::path> user_commands;
  std::vector<fs::path> project_commands;
};

}  // namespace

std::optional<fs::path> find_exact_file(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (it->path().filename().native() != name) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::regular && !type_ec) {
      return it->path();
    }
  }
  return std::nullopt;
}

std::string build_namespace(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end() && p != path.end() && *b == *p; ++b, ++p) {
  }
  if (b != base.end()) {
    return base::utf8_lossy(path.filename().native());
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out.push_back(':');
    out += base::utf8_lossy(p->native());
  }
  return out;
}

std::optional<LoadedSkill> load_skill_file(const fs::path& file, const fs::path& base,
                                           const fs::path& skill_dir, SkillSource source,
                                           SkillLoadedFrom loaded_from) {
  auto text = loader_read_utf8(file);
  if (!text) return std::nullopt;
  const ParsedMarkdown parsed = parse_frontmatter(*text);
  LoadedSkill skill{parse_skill_fields(parsed, parsed.body, build_namespace(base, skill_dir),
                                       source, loaded_from, base::utf8_lossy(skill_dir.native())),
                    file};
  std::error_code ec;
  fs::path canonical = fs::canonical(file, ec);
  if (!ec) skill.path = std::move(canonical);
  return skill;
}

void collect_skill_md(const fs::path& base, const fs::path& dir, SkillSource source,
                      SkillLoadedFrom loaded_from, std::vector<LoadedSkill>& out,
                      VisitedDirs& visited) {
  if (!loader_enter(dir, visited)) return;
  for (const auto& entry : loader_list(dir)) {
    const fs::path& path = entry.path();
    if (!loader_status_is(path, fs::file_type::directory)) continue;
    if (auto file = find_exact_file(path, "SKILL.md")) {
      if (auto skill = load_skill_file(*file, base, path, source, loaded_from)) {
        out.push_back(std::move(*skill));
      }
    } else {
      collect_skill_md(base, path, source, loaded_from, out, visited);
    }
  }
}

void collect_commands(const fs::path& base, const fs::path& dir, SkillSource source,
                      std::vector<LoadedSkill>& out, VisitedDirs& visited) {
  if (!loader_enter(dir, visited)) return;
  const auto entries = loader_list(dir);
  std::unordered_set<std::string> names;
  for (const auto& entry : entries) {
    const fs::path& path = entry.path();
    if (!loader_status_is(path, fs::file_type::directory)) continue;
    if (auto file = find_exact_file(path, "SKILL.md")) {
      if (auto skill = load_skill_file(*file, base, path, source, SkillLoadedFrom::Commands)) {
        names.insert(base::utf8_lossy(path.filename().native()));
        out.push_back(std::move(*skill));
      }
    } else {
      collect_commands(base, path, source, out, visited);
    }
  }
  for (const auto& entry : entries) {
    const fs::path& path = entry.path();
    if (!loader_status_is(path, fs::file_type::regular)) continue;
    if (path.extension().native() != ".md") continue;
    const std::string stem = base::utf8_lossy(path.stem().native());
    if (names.contains(stem)) continue;
    if (auto skill = load_skill_file(path, base, path.parent_path() / path.stem(), source,
                                     SkillLoadedFrom::Commands)) {
      out.push_back(std::move(*skill));
    }
  }
}

base::Task<std::vector<LoadedSkill>> load_skills_from_dir(fs::path root, SkillSource source,
                                                          SkillLoadedFrom loaded_from) {
  auto walk = [root, source, loaded_from] { return loader_walk_skills(root, source, loaded_from); };
  std::vector<LoadedSkill> found = co_await base::run_blocking_for(std::move(walk));
  co_return found;
}

base::Task<std::vector<LoadedSkill>> load_skills_from_commands_dir(fs::path root,
                                                                   SkillSource source) {
  auto walk = [root, source] { return loader_walk_commands(root, source); };
  std::vector<LoadedSkill> found = co_await base::run_blocking_for(std::move(walk));
  co_return found;
}

std::vector<SkillMetadata> deduplicate(std::vector<LoadedSkill> skills) {
  std::set<fs::path> seen;
  std::vector<SkillMetadata> out;
  for (auto& skill : skills) {
    if (seen.insert(skill.path).second) out.push_back(std::move(skill.metadata));
  }
  return out;
}

std::vector<SkillMetadata> deduplicate_by_name(std::vector<SkillMetadata> skills) {
  std::unordered_set<std::string> seen;
  std::vector<SkillMetadata> out;
  for (auto& skill : skills) {
    if (seen.insert(skill.name).second) out.push_back(std::move(skill));
  }
  return out;
}

base::Task<std::vector<SkillMetadata>> load_all_skills(
    fs::path cwd, std::vector<fs::path> additional_dirs,
    std::shared_ptr<const mcp::McpManager> manager) {
  std::vector<LoadedSkill> all;
  std::vector<SkillMetadata> bundled = co_await prepare_bundled_skills();
  for (auto& skill : bundled) {
    fs::path path("<bundled:" + skill.name + ">");
    all.push_back(LoadedSkill{std::move(skill), std::move(path)});
  }
  if (manager) {
    std::vector<LoadedSkill> served = co_await load_mcp_skills(manager);
    loader_append(all, std::move(served));
  }

  // Finding the roots tests paths, which touches the file system too.
  auto find_roots = [cwd, additional_dirs] {
    LoaderRoots r;
    if (auto dir = user_skills_dir(); dir && is_existing_dir(*dir)) r.user_skills = *dir;
    r.project_skills = project_skills_dirs(cwd);
    r.additional = additional_skills_dirs(additional_dirs);
    if (auto dir = user_commands_dir(); dir && is_existing_dir(*dir)) r.user_commands = *dir;
    r.project_commands = project_commands_dirs(cwd);
    return r;
  };
  LoaderRoots roots = co_await base::run_blocking_for(std::move(find_roots));

  // Skill directories, then command directories, each in precedence order.
  std::vector<fs::path> skill_roots;
  std::vector<SkillSource> skill_sources;
  if (roots.user_skills) {
    skill_roots.push_back(*roots.user_skills);
    skill_sources.push_back(SkillSource::User);
  }
  for (const auto* group : {&roots.project_skills, &roots.additional}) {
    for (const auto& dir : *group) {
      skill_roots.push_back(dir);
      skill_sources.push_back(SkillSource::Project);
    }
  }
  for (std::size_t i = 0; i < skill_roots.size(); ++i) {
    std::vector<LoadedSkill> found =
        co_await load_skills_from_dir(skill_roots[i], skill_sources[i], SkillLoadedFrom::Skills);
    loader_append(all, std::move(found));
  }
  std::vector<fs::path> command_roots;
  std::vector<SkillSource> command_sources;
  if (roots.user_commands) {
    command_roots.push_back(*roots.user_commands);
    command_sources.push_back(SkillSource::User);
  }
  for (const auto& dir : roots.project_commands) {
    command_roots.push_back(dir);
    command_sources.push_back(SkillSource::Project);
  }
  for (std::size_t i = 0; i < command_roots.size(); ++i) {
    std::vector<LoadedSkill> found =
        co_await load_skills_from_commands_dir(command_roots[i], command_sources[i]);
    loader_append(all, std::move(found));
  }
  co_return deduplicate_by_name(deduplicate(std::move(all)));
}

}  // namespace quro::skills
