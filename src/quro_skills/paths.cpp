#include "quro_skills/paths.h"

#include <system_error>

#include "quro_config/config.h"
#include "quroui_runtime/cache.h"

namespace quro::skills {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> paths_user_subdir(std::string_view name) {
  auto base = config::app_config_dir();
  if (!base) return std::nullopt;
  return *base / name;
}

}  // namespace

bool is_existing_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<fs::path> user_skills_dir() { return paths_user_subdir("skills"); }
std::optional<fs::path> user_commands_dir() { return paths_user_subdir("commands"); }

std::vector<fs::path> project_skills_dirs(const fs::path& cwd) {
  return walk_up_dirs(cwd, "skills");
}
std::vector<fs::path> project_commands_dirs(const fs::path& cwd) {
  return walk_up_dirs(cwd, "commands");
}

std::vector<fs::path> additional_skills_dirs(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> out;
  for (const auto& dir : dirs) {
    fs::path candidate = dir / ".qurors" / "skills";
    if (is_existing_dir(candidate)) out.push_back(std::move(candidate));
  }
  return out;
}

std::optional<fs::path> find_git_root(const fs::path& path) {
  fs::path current = path;
  while (true) {
    std::error_code ec;
    const fs::file_status git = fs::status(current / ".git", ec);
    if (!ec && fs::exists(git)) return current;
    if (!current.has_parent_path()) return std::nullopt;
    fs::path parent = current.parent_path();
    if (parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

std::optional<fs::path> stop_boundary(const fs::path& path) {
  if (auto root = find_git_root(path)) return root;
  return quroui::runtime::user_home_dir();
}

std::vector<fs::path> walk_up_dirs(const fs::path& start, std::string_view subdir) {
  const std::optional<fs::path> boundary = stop_boundary(start);
  std::vector<fs::path> out;
  fs::path current = start;
  while (true) {
    fs::path candidate = current / ".qurors" / subdir;
    if (is_existing_dir(candidate)) out.push_back(std::move(candidate));
    if (boundary && current == *boundary) break;
    if (!current.has_parent_path()) break;
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = std::move(parent);
  }
  return out;
}

}  // namespace quro::skills
