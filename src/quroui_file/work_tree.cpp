#include "quroui_file/work_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <git2.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "quroui_file/beneath.h"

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

// The rule files of the folder `dir` (open, `folder` its work-tree path:
// empty or ending in "/"), followed as libgit2 follows them: a link to a
// FIFO is a FIFO to it.
FileResult<void> check_rules_at(int dir, const std::string& folder) {
  for (const char* name : kRuleFiles) {
    struct stat st {};
    if (::fstatat(dir, name, &st, 0) != 0) continue;
    if (auto kind = special_kind(st.st_mode))
      return std::unexpected(special_rules(folder + name, *kind));
  }
  return {};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool is_directory_entry(int dir, const dirent* entry) {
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
    return check_rules_at(dir.get(), folder);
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

FileResult<void> refuse_special_rules(git_repository* repo, const fs::path& workspace,
                                      bool into_nested) {
  git_index* index_raw = nullptr;
  std::unique_ptr<git_index, void (*)(git_index*)> index(
      git_repository_index(&index_raw, repo) == 0 ? index_raw : nullptr, git_index_free);
  // An ignored folder is walked only for the files of the index in it.
  const auto holds_index_files = [&](const std::string& folder) {
    std::size_t at = 0;
    return index && git_index_find_prefix(&at, index.get(), folder.c_str()) == 0;
  };
  std::vector<std::string> pending{""};
  {
    const UniqueFd root(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return {};
    if (auto checked = check_rules_at(root.get(), ""); !checked) return checked;
  }
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const int fd =
        ::open((workspace / folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      continue;
    }
    const int dir_fd = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == ".." || name == ".git") continue;
      if (!is_directory_entry(dir_fd, entry)) continue;
      const std::string sub = folder + std::string(name) + "/";
      const UniqueFd sub_fd(
          ::openat(dir_fd, entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_fd) continue;
      struct stat git_entry {};
      if (!into_nested && ::fstatat(sub_fd.get(), ".git", &git_entry, AT_SYMLINK_NOFOLLOW) == 0) {
        continue;
      }
      // Whether a folder is ignored is decided by the rules above it,
      // checked already; its own are read only once it is entered.
      if (folder_ignored(repo, sub) && !holds_index_files(sub)) continue;
      if (auto checked = check_rules_at(sub_fd.get(), sub); !checked) return checked;
      pending.push_back(sub);
    }
  }
  return {};
}

}  // namespace quroui::file::shadow
