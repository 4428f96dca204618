#include "quroui_ai_agent/factory/claude_project_scan.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <system_error>

#include "quroui_ai_agent/factory/claude_project_settings.h"
#include "quroui_ai_agent/factory/gemini_env.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/file_io.h"

namespace quroui::ai_agent {
namespace {

namespace fs = std::filesystem;

// Larger project files are not read: they count as one effect.
constexpr std::size_t kMaxProjectFileBytes = 1 << 20;
// A folder of subagents, commands or rules is judged by at most this many
// files, found at most this deep; one holding more counts as one effect.
constexpr std::size_t kMaxListedFiles = 256;
constexpr int kMaxListDepth = 8;

// Reads one project file without ever waiting on it (a FIFO in a file's
// place is refused, not opened for a read that never ends), links followed
// as Claude Code follows them. Nothing when there is no such file; else the
// text or why it cannot be judged.
std::optional<std::expected<std::string, std::string>> read_project_file(const fs::path& path) {
  auto text = runtime::read_regular_file(path, kMaxProjectFileBytes);
  if (text) return std::move(*text);
  const std::error_code code = text.error().code;
  if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
    return std::nullopt;
  if (code == std::errc::invalid_argument)
    return std::unexpected(std::string("is not a regular file"));
  if (code == std::errc::file_too_large)
    return std::unexpected(std::string("is too large to be read"));
  return std::unexpected("cannot be read (" + text.error().message + ")");
}

// Whether another user of the machine may put or change entries in the
// folder `st` describes.
bool others_may_write(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0 || (st.st_mode & S_ISVTX) != 0) return true;
  return st.st_uid != ::geteuid() && st.st_uid != 0;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Collects what one folder's files would do.
class FolderReader {
 public:
  FolderReader(const fs::path& workspace, const fs::path& folder,
               const std::vector<fs::path>& own_skill_roots)
      : lead_(folder == workspace ? fs::path() : folder), own_skill_roots_(own_skill_roots) {}

  // The file at `relative` under the folder, read as `kind`.
  void file(const fs::path& folder, const fs::path& relative, ClaudeProjectFile kind) {
    auto text = read_project_file(folder / relative);
    if (!text) return;
    const std::string name = shown_text((lead_ / relative).string());
    if (!*text) {
      effects.push_back(fmt::format("{}: {}", name, text->error()));
      return;
    }
    auto found = claude_project_effects(**text, kind);
    if (!found) {
      effects.push_back(fmt::format("{}: {}", name, found.error()));
      return;
    }
    for (auto& effect : *found) effects.push_back(fmt::format("{}: {}", name, effect));
  }

  // Every "*.md" file below `relative` (links followed, each folder once),
  // read as `kind`.
  void markdown_tree(const fs::path& folder, const fs::path& relative, ClaudeProjectFile kind) {
    if (!is_folder(folder / relative)) return;
    std::vector<fs::path> found;
    std::set<std::pair<dev_t, ino_t>> seen;
    bool too_many = false;
    list_markdown(folder, relative, 0, found, seen, too_many);
    std::sort(found.begin(), found.end());
    for (const auto& file_path : found) file(folder, file_path, kind);
    if (too_many) {
      effects.push_back(fmt::format("{}: holds more files than can be judged here",
                                    shown_text((lead_ / relative).string())));
    }
  }

  // ".claude/skills/<name>/SKILL.md" for each skill folder.
  void skills(const fs::path& folder, const fs::path& relative) {
    std::error_code ec;
    fs::directory_iterator it(folder / relative, ec);
    if (ec) return;
    std::vector<fs::path> names;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (names.size() == kMaxListedFiles) {
        effects.push_back(fmt::format("{}: holds more skills than can be judged here",
                                      shown_text((lead_ / relative).string())));
        break;
      }
      names.push_back(it->path().filename());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (is_folder(folder / relative / name) && !linked_by_server(folder / relative / name))
        file(folder, relative / name / "SKILL.md", ClaudeProjectFile::kSkill);
    }
  }

  std::vector<std::string> effects;

 private:
  void list_markdown(const fs::path& folder, const fs::path& relative, int depth,
                     std::vector<fs::path>& found, std::set<std::pair<dev_t, ino_t>>& seen,
                     bool& too_many) {
    struct stat st {};
    if (::stat((folder / relative).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;
    std::error_code ec;
    fs::directory_iterator it(folder / relative, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (found.size() >= kMaxListedFiles) {
        too_many = true;
        return;
      }
      const fs::path entry = relative / it->path().filename();
      struct stat entry_st {};
      if (::stat((folder / entry).c_str(), &entry_st) != 0) continue;
      if (S_ISDIR(entry_st.st_mode)) {
        if (depth + 1 < kMaxListDepth) {
          list_markdown(folder, entry, depth + 1, found, seen, too_many);
        } else {
          too_many = true;
        }
      } else if (entry.extension() == ".md") {
        found.push_back(entry);
      }
    }
  }

  // Whether `entry` is a link into one of the server's own skill folders
  // (their real paths).
  bool linked_by_server(const fs::path& entry) const {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(entry, ec))) return false;
    const fs::path target = fs::canonical(entry, ec);
    if (ec) return false;
    return std::ranges::any_of(own_skill_roots_,
                               [&](const fs::path& root) { return path_is_within(target, root); });
  }

  fs::path lead_;
  const std::vector<fs::path>& own_skill_roots_;
};

}  // namespace

bool folder_others_may_write(const fs::path& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && others_may_write(st);
}

std::vector<std::string> ClaudeProjectScan::effects() const {
  std::vector<std::string> out;
  for (const auto& folder : folders)
    out.insert(out.end(), folder.effects.begin(), folder.effects.end());
  return out;
}

ClaudeProjectScan scan_claude_project(const fs::path& workspace, const fs::path& home,
                                      const std::vector<fs::path>& own_skill_roots) {
  ClaudeProjectScan scan;
  const fs::path start = workspace.lexically_normal();
  std::vector<fs::path> real_skill_roots;
  for (const auto& root : own_skill_roots) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(root, ec);
    if (!ec && !real.empty()) real_skill_roots.push_back(std::move(real));
  }
  const fs::path own_home = home.empty() ? fs::path() : home.lexically_normal();
  // Subagents, skills and commands are looked for up to the repository's
  // top folder, which is the first one holding ".git".
  bool in_agent_walk = true;
  for (fs::path folder = start;; folder = folder.parent_path()) {
    const bool is_root = folder == folder.root_path();
    const bool is_home = !own_home.empty() && folder == own_home;
    struct stat st {};
    if (!scan.shared_folder && ::stat(folder.c_str(), &st) == 0 && others_may_write(st))
      scan.shared_folder = folder.string();
    if (is_home) in_agent_walk = false;

    FolderReader reader(start, folder, real_skill_roots);
    if (!is_home) {
      if (folder == start) {
        reader.file(folder, ".claude/settings.json", ClaudeProjectFile::kSettings);
        reader.file(folder, ".claude/settings.local.json", ClaudeProjectFile::kSettings);
      }
      if (!is_root) {
        reader.file(folder, ".mcp.json", ClaudeProjectFile::kMcpServers);
        for (const char* name : {"CLAUDE.md", ".claude/CLAUDE.md", "CLAUDE.local.md"})
          reader.file(folder, name, ClaudeProjectFile::kInstructions);
        reader.markdown_tree(folder, ".claude/rules", ClaudeProjectFile::kInstructions);
      }
      if (in_agent_walk) {
        reader.markdown_tree(folder, ".claude/agents", ClaudeProjectFile::kSubagent);
        reader.markdown_tree(folder, ".claude/commands", ClaudeProjectFile::kCommand);
        reader.skills(folder, ".claude/skills");
      }
    }
    if (!reader.effects.empty())
      scan.folders.push_back({folder.string(), std::move(reader.effects)});

    struct stat git {};
    if (!is_root && ::stat((folder / ".git").c_str(), &git) == 0) in_agent_walk = false;
    if (is_root || !folder.has_parent_path() || folder.parent_path() == folder) break;
  }
  return scan;
}

fs::path claude_home(const std::vector<std::pair<std::string, std::string>>& env) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->first == "HOME") return it->second;
  }
  return runtime::user_home_dir().value_or(fs::path());
}

}  // namespace quroui::ai_agent
