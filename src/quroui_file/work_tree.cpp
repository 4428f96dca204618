#include "quroui_file/work_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "quroui_file/beneath.h"
#include "quroui_file/git_states.h"

namespace quroui::file::shadow {

namespace fs = std::filesystem;

namespace {

// The files git takes a folder's rules from; libgit2 opens them while it
// walks or filters there.
constexpr std::array<const char*, 2> kRuleFiles = {".gitignore", ".gitattributes"};

FileError special_rules(std::string_view rule, std::string_view kind) {
  return FileError::BadRequest(fmt::format(
      "Cannot read the git rules in {}: it is {}, not a file; remove it or make it a file",
      base::utf8_lossy(rule), kind));
}

// The rule file `name` of the folder `dir` (open, `folder` its work-tree
// path: empty or ending in "/"), followed as libgit2 follows it: a link to
// a FIFO is a FIFO to it.
FileResult<void> check_rule(int dir, const std::string& folder, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, 0) != 0) return {};
  if (auto kind = special_kind(st.st_mode)) {
    return std::unexpected(special_rules(folder + name, *kind));
  }
  return {};
}

bool is_directory_entry(int dir, const dirent64* entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool folder_ignored(git_repository* repo, const std::string& path) {
  int is = 0;
  return git_ignore_path_is_ignored(&is, repo, path.c_str()) == 0 && is != 0;
}

}  // namespace

std::optional<std::string_view> special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return std::nullopt;
}

std::optional<struct stat> entry_at(const fs::path& workspace, const std::string& rel) {
  struct stat st {};
  if (::lstat((workspace / rel).c_str(), &st) != 0) return std::nullopt;
  return st;
}

FileResult<void> refuse_special_entry(const fs::path& workspace, const std::string& rel,
                                      std::string_view shown) {
  const auto st = entry_at(workspace, rel);
  if (!st) return {};
  if (auto kind = special_kind(st->st_mode)) {
    return std::unexpected(FileError::BadRequest(
        fmt::format("Cannot act on {}: it is {}, not a file or a link; it was left as it is",
                    base::utf8_lossy(shown), *kind)));
  }
  return {};
}

FileResult<void> refuse_special_rules_on_the_way(const fs::path& workspace,
                                                 const std::string& rel) {
  std::string folder;
  const auto check = [&]() -> FileResult<void> {
    const UniqueFd dir(
        ::open((workspace / folder).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return {};
    for (const char* name : kRuleFiles) {
      if (auto checked = check_rule(dir.get(), folder, name); !checked) return checked;
    }
    return {};
  };
  if (auto checked = check(); !checked) return checked;
  const fs::path parent = fs::path(rel).parent_path();
  for (const fs::path& part : parent) {
    if (part.empty() || part == ".") continue;
    folder += part.native() + "/";
    if (auto checked = check(); !checked) return checked;
  }
  return {};
}

FileResult<void> refuse_special_rules(git_repository* repo, const fs::path& work_tree,
                                      bool into_nested) {
  // As the user names it: libgit2 gives its work tree with a final '/'.
  std::string root = work_tree.native();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const fs::path workspace(root);
  git_index* index_raw = nullptr;
  std::unique_ptr<git_index, void (*)(git_index*)> index(
      git_repository_index(&index_raw, repo) == 0 ? index_raw : nullptr, git_index_free);
  // An ignored folder is walked only for the files of the index in it.
  const auto holds_index_files = [&](const std::string& folder) {
    std::size_t at = 0;
    return index && git_index_find_prefix(&at, index.get(), folder.c_str()) == 0;
  };
  const std::string base = workspace.native() + "/";
  std::vector<char> listing(kListingBytes);
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const UniqueFd dir(
        ::open((base + folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // libgit2 takes a folder it may not read for an empty one, and the
    // index's files in it for deleted: compare would list them so and
    // stage-all stage their deletion.
    if (!dir && (errno == EACCES || errno == EPERM) && !folder.empty() &&
        holds_index_files(folder)) {
      return std::unexpected(unreadable_folder(workspace, folder, errno));
    }
    if (!dir) continue;
    const int dir_fd = dir.get();
    // The listing alone says what is there, so that a folder costs no call
    // for each name it might hold.
    bool nested = false;
    std::vector<std::string> rules;
    std::vector<std::string> folders;
    std::vector<std::string> long_names;  // files whose full path is too long
    for_each_entry(dir_fd, listing, [&](const dirent64* entry) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") return;
      const bool too_long = base.size() + folder.size() + name.size() > kMaxPathBytes;
      if (name == ".git") {
        nested = !folder.empty();
      } else if (name == kRuleFiles[0] || name == kRuleFiles[1]) {
        // A file is read as one; anything else is looked at.
        if (entry->d_type != DT_REG) rules.emplace_back(name);
      } else if (is_directory_entry(dir_fd, entry)) {
        folders.emplace_back(name);
      } else if (too_long) {
        long_names.emplace_back(name);
      }
    });
    if (nested && !into_nested) continue;
    for (const std::string& rule : rules) {
      if (auto checked = check_rule(dir_fd, folder, rule.c_str()); !checked) return checked;
    }
    // libgit2 would skip a path longer than the system takes without a word
    // (or fail on it, when the index holds it): what it would have read is
    // refused by name instead.
    for (const std::string& name : long_names) {
      const std::string rel = folder + name;
      int is_ignored = 0;
      const bool tracked = index && git_index_get_bypath(index.get(), rel.c_str(), 0) != nullptr;
      if (!tracked && git_ignore_path_is_ignored(&is_ignored, repo, rel.c_str()) == 0 &&
          is_ignored != 0) {
        continue;
      }
      return std::unexpected(path_too_long(workspace, rel));
    }
    for (const std::string& name : folders) {
      std::string sub = folder + name + "/";
      // Whether a folder is ignored is decided by the rules above it,
      // checked already; its own are read only once it is entered.
      if (!holds_index_files(sub) && folder_ignored(repo, sub)) continue;
      if (const auto depth = static_cast<std::size_t>(std::count(sub.begin(), sub.end(), '/'));
          depth > kMaxFolderDepth) {
        sub.pop_back();
        return std::unexpected(nested_too_deep(workspace, sub, depth));
      }
      if (base.size() + sub.size() - 1 > kMaxPathBytes) {
        sub.pop_back();
        return std::unexpected(path_too_long(workspace, sub));
      }
      pending.push_back(std::move(sub));
    }
  }
  return {};
}

}  // namespace quroui::file::shadow
