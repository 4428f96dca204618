// Where skills and command files live, and where upward searches through a
// workspace stop. Paths are only computed and tested; nothing is read or
// created, and a path that cannot be examined is simply not returned.
//
// Per user: `app_config_dir()`/skills and /commands. Per project: a
// ".qurors/skills" or ".qurors/commands" directory in the working directory
// or any directory above it, up to the git root (the nearest directory with
// a ".git" entry), else up to the home directory, else up to the root.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quro::skills {

// A path naming a directory when links are followed; false for a file, a
// missing path or one that cannot be examined.
bool is_existing_dir(const std::filesystem::path& path);

std::optional<std::filesystem::path> user_skills_dir();
std::optional<std::filesystem::path> user_commands_dir();

// `walk_up_dirs(cwd, "skills")` and `walk_up_dirs(cwd, "commands")`.
std::vector<std::filesystem::path> project_skills_dirs(const std::filesystem::path& cwd);
std::vector<std::filesystem::path> project_commands_dirs(const std::filesystem::path& cwd);

// Each directory's ".qurors/skills" that is an existing directory, in the
// given order (repeats kept; the loader drops duplicate skills).
std::vector<std::filesystem::path> additional_skills_dirs(
    const std::vector<std::filesystem::path>& dirs);

// Every existing "<dir>/.qurors/<subdir>" from `start` upward, nearest first,
// the boundary (`stop_boundary(start)`) included, nothing above it.
std::vector<std::filesystem::path> walk_up_dirs(const std::filesystem::path& start,
                                                std::string_view subdir);

// The nearest directory, `path` itself included, that holds a ".git" entry
// (directory or file); nothing when there is none.
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& path);

// `find_git_root(path)`, else the home directory, else nothing.
std::optional<std::filesystem::path> stop_boundary(const std::filesystem::path& path);

}  // namespace quro::skills
