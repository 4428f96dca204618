// Removing and renaming entries. Both act on the entry inside its folder
// through descriptors opened beneath its root; a removal never follows a
// link (a link is removed itself, and a folder's tree is taken apart
// without descending into any link in it), and a rename never replaces
// what already has the new name.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_file/beneath.h"
#include "quroui_file/write_support.h"

namespace quroui::file {
namespace fs = std::filesystem;
namespace {

using detail::errno_code;

// The open folders of a tree being removed, innermost last, each with its
// name in the folder above.
class OpenFolders {
 public:
  OpenFolders() = default;
  OpenFolders(const OpenFolders&) = delete;
  OpenFolders& operator=(const OpenFolders&) = delete;
  ~OpenFolders() {
    for (auto& level : levels_) ::closedir(level.dir);
  }

  bool empty() const { return levels_.empty(); }
  DIR* top() const { return levels_.back().dir; }

  std::error_code open(int at, std::string name) {
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_code();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const auto ec = errno_code();
      ::close(fd);
      return ec;
    }
    levels_.push_back({dir, std::move(name)});
    return {};
  }

  // Closes the innermost folder and gives its name.
  std::string close_top() {
    std::string name = std::move(levels_.back().name);
    ::closedir(levels_.back().dir);
    levels_.pop_back();
    return name;
  }

 private:
  struct Level {
    DIR* dir;
    std::string name;
  };
  std::vector<Level> levels_;
};

// Removes the folder `name` of `parent` with everything below it, one
// level of descriptors at a time (no recursion, so depth costs no stack).
std::error_code remove_tree(int parent, const std::string& name) {
  OpenFolders folders;
  if (auto ec = folders.open(parent, name)) return ec;
  while (!folders.empty()) {
    DIR* dir = folders.top();
    const int at = ::dirfd(dir);
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return errno_code();
      const std::string done = folders.close_top();
      const int above = folders.empty() ? parent : ::dirfd(folders.top());
      if (::unlinkat(above, done.c_str(), AT_REMOVEDIR) != 0) return errno_code();
      continue;
    }
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_code();
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      // O_NOFOLLOW: a folder swapped for a link since readdir fails here.
      if (auto ec = folders.open(at, std::string(child))) return ec;
    } else if (::unlinkat(at, entry->d_name, 0) != 0 && errno != ENOENT) {
      return errno_code();
    }
  }
  return {};
}

FileResult<void> remove_entry_sync(const Roots& roots, const fs::path& resolved) {
  const std::string shown = path_text(resolved);
  auto parent = open_parent_beneath(roots, resolved);
  if (!parent) {
    return std::unexpected(FileError::NotFound(
        fmt::format("cannot remove '{}': {}", shown, common::os_error_text(parent.error()))));
  }
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(FileError::NotFound(
        fmt::format("cannot remove '{}': {}", shown, common::os_error_text(errno_code()))));
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto ec = remove_tree(parent->dir.get(), parent->name)) {
      return std::unexpected(os_failure(ec.value(), fmt::format("cannot remove directory '{}': {}",
                                                                shown, common::os_error_text(ec))));
    }
    return {};
  }
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) {
    const auto ec = errno_code();
    return std::unexpected(os_failure(
        ec.value(), fmt::format("cannot remove file '{}': {}", shown, common::os_error_text(ec))));
  }
  return {};
}

// `path` without the separators that end it ("a/b//" is "a/b"; "/" stays).
std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The entry a removal names. Resolving the whole path would lead through
// a final link to what it points at, so a link is located by its folder
// alone and removed itself.
FileResult<fs::path> locate_removal(std::string_view path, const Roots& roots) {
  const std::string_view entry = without_trailing_separators(path);
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(fs::path(entry), ec))) return validate_path(path, roots);
  auto located = validate_path_for_write(entry, roots);
  if (!located && located.error().kind() == FileError::Kind::PathOutsideSandbox) {
    return std::unexpected(
        FileError::PathOutsideSandbox(located.error().message(), "path", "access"));
  }
  return located;
}

FileResult<std::string> rename_entry_sync(const Roots& roots, const fs::path& resolved,
                                          const std::string& new_name) {
  const fs::path target = resolved.parent_path() / new_name;
  const auto taken = [&target] {
    return FileError::BadRequest(fmt::format("target '{}' already exists", path_text(target)));
  };
  // These name the folder itself or the one above it, which exist.
  if (new_name.empty() || new_name == "." || new_name == "..") return std::unexpected(taken());
  const auto failed = [&](const std::error_code& ec) {
    return os_failure(ec.value(), fmt::format("cannot rename '{}' to '{}': {}", path_text(resolved),
                                              path_text(target), common::os_error_text(ec)));
  };
  auto parent = open_parent_beneath(roots, resolved);
  if (!parent) return std::unexpected(failed(parent.error()));
  // One call checks and moves, so a name taken in between is not replaced.
  if (::renameat2(parent->dir.get(), parent->name.c_str(), parent->dir.get(), new_name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return std::unexpected(taken());
    return std::unexpected(failed(errno_code()));
  }
  return path_text(target);
}

FileError root_refused(std::string_view what, const fs::path& resolved) {
  return FileError::BadRequest(
      fmt::format("cannot {} '{}': it is an allowed root or holds one", what, path_text(resolved)));
}

}  // namespace

base::Task<FileResult<void>> FileService::remove_entry(std::string path, std::string workspace) {
  if (has_traversal(path)) co_return std::unexpected(traversal_error(path));
  if (auto refused = refuse_nul_paths({workspace}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto resolved = locate_removal(path, options_.allowed_roots);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (detail::holds_allowed_root(*resolved, options_.allowed_roots)) {
    co_return std::unexpected(root_refused("remove", *resolved));
  }
  auto job = [roots = options_.allowed_roots, target = *resolved] {
    return remove_entry_sync(roots, target);
  };
  auto removed = co_await run_file_job<void>("remove entry", std::move(job));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  detail::publish_content_update(*this, *resolved, std::nullopt, workspace,
                                 ContentUpdateOperation::Delete);
  co_return FileResult<void>{};
}

base::Task<FileResult<std::string>> FileService::rename_entry(std::string path,
                                                              std::string new_name) {
  if (has_traversal(path)) co_return std::unexpected(traversal_error(path));
  if (has_separator(new_name)) {
    co_return std::unexpected(FileError::BadRequest(
        fmt::format("new name '{}' must not contain path separators", base::utf8_lossy(new_name))));
  }
  // The system call would take the name up to the NUL and rename to that.
  if (new_name.find('\0') != std::string::npos) {
    co_return std::unexpected(FileError::BadRequest(
        fmt::format("new name '{}' must not contain a NUL byte", base::utf8_lossy(new_name))));
  }
  auto resolved = validate_path(path, options_.allowed_roots);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (detail::holds_allowed_root(*resolved, options_.allowed_roots)) {
    co_return std::unexpected(root_refused("rename", *resolved));
  }
  auto job = [roots = options_.allowed_roots, target = *resolved, new_name] {
    return rename_entry_sync(roots, target, new_name);
  };
  auto renamed = co_await run_file_job<std::string>("rename entry", std::move(job));
  co_return renamed;
}

}  // namespace quroui::file
