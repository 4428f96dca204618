// Directory trees (two levels, nothing filtered) and workspace file lists
// (walk.h), both read from descriptors opened beneath the matched root.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "quroui_common/os_error.h"
#include "quroui_file/beneath.h"
#include "quroui_file/service.h"
#include "quroui_file/walk.h"

namespace quroui::file {
namespace fs = std::filesystem;
namespace {

// `full` with `root` removed from its front, or `full` when it lies
// elsewhere. Both are canonical texts (no "." or doubled separators), so a
// text prefix that ends at a separator is a component prefix.
std::string relative_to(const std::string& full, const std::string& root) {
  if (root == "/") return full.starts_with('/') ? full.substr(1) : full;
  if (full == root) return {};
  if (full.size() > root.size() && full.starts_with(root) && full[root.size()] == '/') {
    return full.substr(root.size() + 1);
  }
  return full;
}

// Directories first, then by name byte by byte (std::string compares its
// chars as unsigned); stable, so equal names keep the order read.
void sort_nodes(std::vector<DirOrFile>& nodes) {
  std::ranges::stable_sort(nodes, [](const DirOrFile& a, const DirOrFile& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
}

// Closes the stream (and its descriptor) on every way out.
struct DirStream {
  DIR* dir = nullptr;
  ~DirStream() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// The entries of a first-level directory: what cannot be opened or read is
// left out, an entry whose type cannot be read counts as a file.
std::vector<DirOrFile> list_children(int parent, const char* name, const fs::path& dir_path,
                                     const std::string& root) {
  std::vector<DirOrFile> children;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return children;
  DirStream stream{::fdopendir(fd)};
  if (stream.dir == nullptr) {
    ::close(fd);
    return children;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.dir);
    if (entry == nullptr) break;  // the end, or an entry that cannot be read
    const std::string_view child(entry->d_name);
    if (child == "." || child == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    std::string full = path_text(dir_path / child);
    std::string relative = relative_to(full, root);
    children.push_back({path_text(fs::path(child)), std::move(full), std::move(relative), is_dir});
  }
  sort_nodes(children);
  return children;
}

}  // namespace

// The tree of `dir` (both paths canonical, inside `roots`).
FileResult<std::vector<DirOrFile>> build_dir_tree_sync(const Roots& roots, const fs::path& dir,
                                                       const fs::path& root) {
  const auto cannot_read = [&](int error) {
    return std::unexpected(FileError::BadRequest(fmt::format(
        "cannot read directory '{}': {}", path_text(dir), common::os_error_text(error))));
  };
  auto opened = open_beneath(roots, dir, O_RDONLY | O_DIRECTORY);
  if (!opened) return cannot_read(opened.error().value());
  const int fd = opened->get();
  DirStream stream{::fdopendir(fd)};
  if (stream.dir == nullptr) return cannot_read(errno);
  opened->release();  // the stream owns it now

  const std::string root_text = path_text(root);
  std::vector<DirOrFile> nodes;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.dir);
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(FileError::Internal(
            fmt::format("error reading directory entry: {}", common::os_error_text(errno))));
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const fs::path path = dir / name;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(FileError::Internal(fmt::format(
            "cannot read metadata for '{}': {}", path_text(path), common::os_error_text(errno))));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    DirOrFile node{path_text(fs::path(name)), path_text(path), {}, is_dir, {}};
    node.relative_path = relative_to(node.full_path, root_text);
    if (is_dir) node.children = list_children(fd, entry->d_name, path, root_text);
    nodes.push_back(std::move(node));
  }
  sort_nodes(nodes);
  return nodes;
}

base::Task<FileResult<std::vector<DirOrFile>>> FileService::get_files_by_dir(std::string dir,
                                                                             std::string root) {
  if (auto refused = refuse_nul_paths({dir, root}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto resolved_dir = validate_path(dir, options_.allowed_roots);
  if (!resolved_dir) co_return std::unexpected(resolved_dir.error());
  auto resolved_root = validate_path(root, options_.allowed_roots);
  if (!resolved_root) co_return std::unexpected(resolved_root.error());
  // Named, not a temporary of the co_await (GCC 12 destroys those twice).
  auto job = [roots = options_.allowed_roots, dir = std::move(*resolved_dir),
              root = std::move(*resolved_root)] { return build_dir_tree_sync(roots, dir, root); };
  co_return co_await run_file_job<std::vector<DirOrFile>>("directory listing", std::move(job));
}

base::Task<FileResult<std::vector<WorkspaceFlatFile>>> FileService::list_workspace_files(
    std::string root) {
  auto resolved = validate_path(root, options_.allowed_roots);
  if (!resolved) co_return std::unexpected(resolved.error());
  std::string key = path_text(*resolved);
  if (auto cached = cached_listing(key)) co_return std::move(*cached);
  auto job = [roots = options_.allowed_roots,
              root = std::move(*resolved)]() -> FileResult<std::vector<WorkspaceFlatFile>> {
    return list_workspace_files_sync(roots, root);
  };
  auto files = co_await run_file_job<std::vector<WorkspaceFlatFile>>("workspace file listing",
                                                                     std::move(job));
  if (!files) co_return std::unexpected(files.error());
  store_listing(key, *files);
  co_return std::move(*files);
}

}  // namespace quroui::file
