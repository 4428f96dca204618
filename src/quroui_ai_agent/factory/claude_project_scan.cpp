#include "quroui_ai_agent/factory/claude_project_scan.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "base/utf8.h"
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

// A link leads on through at most this many links, as the kernel's own
// limit of a path lookup.
constexpr int kMaxLinkHops = 40;
// One entry of the user or group database may take at most this much
// room (a group of many thousands of members).
constexpr std::size_t kMaxAccountEntryBytes = 1 << 24;

// Calls `call` with a buffer, larger each time it answers ERANGE; its last
// answer.
template <class Call>
int with_growing_buffer(std::vector<char>& buffer, Call call) {
  for (;;) {
    const int error = call(buffer);
    if (error != ERANGE || buffer.size() >= kMaxAccountEntryBytes) return error;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::vector<std::string>> system_group_members(gid_t gid) {
  std::vector<char> buffer(4096);
  struct group entry {};
  struct group* found = nullptr;
  const int error = with_growing_buffer(buffer, [&](std::vector<char>& room) {
    return ::getgrgid_r(gid, &entry, room.data(), room.size(), &found);
  });
  if (error != 0 || found == nullptr) return std::nullopt;
  std::vector<std::string> members;
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
    members.emplace_back(*member);
  return members;
}

std::optional<uid_t> system_user_id(const std::string& name) {
  std::vector<char> buffer(4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  const int error = with_growing_buffer(buffer, [&](std::vector<char>& room) {
    return ::getpwnam_r(name.c_str(), &entry, room.data(), room.size(), &found);
  });
  if (error != 0 || found == nullptr) return std::nullopt;
  return entry.pw_uid;
}

std::optional<std::vector<uid_t>> system_primary_group_users(gid_t gid) {
  // The password database's read position is the process's: one walk at a
  // time.
  static std::mutex walking;
  const std::lock_guard lock(walking);
  ::setpwent();
  std::vector<char> buffer(4096);
  std::vector<uid_t> users;
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = with_growing_buffer(buffer, [&](std::vector<char>& room) {
      return ::getpwent_r(&entry, room.data(), room.size(), &found);
    });
    if (found == nullptr && (error == 0 || error == ENOENT)) break;
    if (error != 0 || found == nullptr) {
      ::endpwent();
      return std::nullopt;
    }
    if (entry.pw_gid == gid) users.push_back(entry.pw_uid);
  }
  ::endpwent();
  return users;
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
  // (their real paths): one that leads there, directly or through further
  // links. Each place on the way is taken with its folder's links
  // resolved, so the server's link to "<data>/skills/x" counts where x is
  // itself a link to the folder the user imported the skill from.
  bool linked_by_server(const fs::path& entry) const {
    const auto in_own_folder = [&](const fs::path& place) {
      return std::ranges::any_of(own_skill_roots_,
                                 [&](const fs::path& root) { return path_is_within(place, root); });
    };
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(entry, ec))) return false;
    fs::path at = entry;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
      const fs::path name = at.filename();
      if (name.empty() || name == "." || name == "..") {
        at = fs::canonical(at, ec);
        return !ec && in_own_folder(at);
      }
      const fs::path folder = fs::canonical(at.parent_path(), ec);
      if (ec) return false;
      at = folder / name;
      if (hop > 0 && in_own_folder(at)) return true;
      if (!fs::is_symlink(fs::symlink_status(at, ec))) return false;
      const fs::path target = fs::read_symlink(at, ec);
      if (ec) return false;
      at = target.is_absolute() ? target : folder / target;
    }
    return false;
  }

  fs::path lead_;
  const std::vector<fs::path>& own_skill_roots_;
};

// Walks `start` and the folders above it (see the header), adding what it
// finds to `folders` and the first folder others may write to `shared`.
// `workspace` is the folder whose own files are named relative to it.
void walk_project(const fs::path& start, const fs::path& workspace, const fs::path& own_home,
                  const std::vector<fs::path>& skill_roots,
                  const std::function<bool(const struct stat&)>& shared_by_others,
                  std::vector<ClaudeProjectFolder>& folders, std::optional<std::string>& shared) {
  // Subagents, skills and commands are looked for up to the repository's
  // top folder, which is the first one holding ".git".
  bool in_agent_walk = true;
  for (fs::path folder = start;; folder = folder.parent_path()) {
    const bool is_root = folder == folder.root_path();
    const bool is_home = !own_home.empty() && folder == own_home;
    struct stat st {};
    if (!shared && ::stat(folder.c_str(), &st) == 0 && shared_by_others(st))
      shared = folder.string();
    if (is_home) in_agent_walk = false;

    FolderReader reader(workspace, folder, skill_roots);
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
    if (!reader.effects.empty()) folders.push_back({folder.string(), std::move(reader.effects)});

    struct stat git {};
    if (!is_root && ::stat((folder / ".git").c_str(), &git) == 0) in_agent_walk = false;
    if (is_root || !folder.has_parent_path() || folder.parent_path() == folder) break;
  }
}

}  // namespace

const AccountLookup& system_accounts() {
  static const AccountLookup accounts{
      .group_members = system_group_members,
      .user_id = system_user_id,
      .primary_group_users = system_primary_group_users,
  };
  return accounts;
}

bool group_has_other_members(gid_t gid, uid_t self, const AccountLookup& accounts) {
  const auto other = [self](uid_t uid) { return uid != self && uid != 0; };
  const auto listed = accounts.group_members(gid);
  if (!listed) return true;
  for (const auto& name : *listed) {
    const auto uid = accounts.user_id(name);
    if (!uid || other(*uid)) return true;
  }
  // A user is in the group whose number its password entry holds, whether
  // or not the member list names it.
  const auto primary = accounts.primary_group_users(gid);
  return !primary || std::ranges::any_of(*primary, other);
}

bool others_may_write(const struct stat& st, uid_t self,
                      const std::function<bool(gid_t)>& group_has_others) {
  if ((st.st_mode & S_IWOTH) != 0 || (st.st_mode & S_ISVTX) != 0) return true;
  if (st.st_uid != self && st.st_uid != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && group_has_others(st.st_gid);
}

bool folder_others_may_write(const fs::path& folder) {
  struct stat st {};
  const uid_t self = ::geteuid();
  return ::stat(folder.c_str(), &st) == 0 && others_may_write(st, self, [self](gid_t gid) {
           return group_has_other_members(gid, self, system_accounts());
         });
}

bool file_others_may_change(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The sticky bit of a file lets nobody in; only the write bits do.
  st.st_mode &= ~S_ISVTX;
  const uid_t self = ::geteuid();
  return others_may_write(st, self, [self](gid_t gid) {
    return group_has_other_members(gid, self, system_accounts());
  });
}

std::vector<std::string> ClaudeProjectScan::effects() const {
  std::vector<std::string> out;
  for (const auto& folder : folders)
    out.insert(out.end(), folder.effects.begin(), folder.effects.end());
  return out;
}

ClaudeProjectScan scan_claude_project(const fs::path& workspace, const fs::path& home,
                                      const std::vector<fs::path>& own_skill_roots,
                                      const AccountLookup& accounts) {
  ClaudeProjectScan scan;
  const fs::path start = workspace.lexically_normal();
  std::vector<fs::path> real_skill_roots;
  for (const auto& root : own_skill_roots) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(root, ec);
    if (!ec && !real.empty()) real_skill_roots.push_back(std::move(real));
  }
  const fs::path own_home = home.empty() ? fs::path() : home.lexically_normal();
  // A folder's group is looked up once per scan: the folders of one tree
  // mostly share theirs.
  const uid_t self = ::geteuid();
  std::map<gid_t, bool> groups;
  const auto shared_by_others = [&](const struct stat& st) {
    return others_may_write(st, self, [&](gid_t gid) {
      auto [known, fresh] = groups.try_emplace(gid, true);
      if (fresh) known->second = group_has_other_members(gid, self, accounts);
      return known->second;
    });
  };
  walk_project(start, start, own_home, real_skill_roots, shared_by_others, scan.folders,
               scan.shared_folder);

  // Normalisation never joins characters across a "/", so the form of the
  // whole path is the path of the forms of its folders: the walk from it
  // meets the workspace's own folders above where the names differ.
  const std::string composed = base::utf8_to_nfc(start.native());
  if (composed == start.native()) return scan;
  scan.read_as = composed;
  std::vector<ClaudeProjectFolder> twins;
  walk_project(fs::path(composed), start, own_home, real_skill_roots, shared_by_others, twins,
               scan.shared_folder);
  for (auto& twin : twins) {
    auto same = std::ranges::find(scan.folders, twin.path, &ClaudeProjectFolder::path);
    if (same == scan.folders.end()) {
      scan.folders.push_back(std::move(twin));
      continue;
    }
    // A folder both walks reach, where the look-alike's walk reads more
    // (its repository's top folder lies higher, say).
    for (auto& effect : twin.effects) {
      if (std::ranges::find(same->effects, effect) == same->effects.end())
        same->effects.push_back(std::move(effect));
    }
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
