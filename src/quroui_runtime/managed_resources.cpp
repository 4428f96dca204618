#include "quroui_runtime/managed_resources.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "quroui_runtime/path_compare.h"
#include "quroui_runtime/scoped_fd.h"

namespace quroui::runtime {

namespace fs = std::filesystem;

namespace {

struct ModeCell {
  std::shared_mutex mu;
  ManagedResourcesMode mode = ManagedResourcesMode::Download;
};

ModeCell& mode_cell() {
  // Created on first use and never torn down, like every process-wide
  // setting of the runtime code.
  static ModeCell* cell = new ModeCell();
  return *cell;
}

// The tree walks below work on directory descriptors and never follow a
// link inside the tree: every entry is looked at with AT_SYMLINK_NOFOLLOW
// and every directory is opened with O_NOFOLLOW, so an entry swapped for a
// link during the walk fails instead of leading the walk elsewhere.
namespace tree_walk {

using Fd = ScopedFd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether the absolute, normalised `inner` is `outer` or lies below it.
bool contains(const fs::path& outer, const fs::path& inner) {
  fs::path relative = inner.lexically_relative(outer);
  return !relative.empty() && *relative.begin() != "..";
}

IoError walk_error(const fs::path& path, int err) {
  std::error_code code(err, std::system_category());
  return IoError{code, fmt::format("IO error for operation on {}: {}", path.string(),
                                   common::os_error_text(code))};
}

// The names in the directory open at `dir` (without "." and ".."), in the
// order the file system lists them; `path` names it in errors.
std::expected<std::vector<std::string>, IoError> list_names(int dir, const fs::path& path) {
  int dup_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return std::unexpected(walk_error(path, errno));
  DIR* stream = ::fdopendir(dup_fd);
  if (stream == nullptr) {
    int err = errno;
    ::close(dup_fd);
    return std::unexpected(walk_error(path, err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(stream);
  if (err != 0) return std::unexpected(walk_error(path, err));
  return names;
}

// Removes everything inside the directory open at `dir`.
std::expected<void, IoError> remove_contents(int dir, const fs::path& path) {
  auto names = list_names(dir, path);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dir, name.c_str(), kDirFlags));
      if (!child.ok()) return std::unexpected(IoError::from_errno(errno));
      auto removed = remove_contents(child.get(), path / name);
      if (!removed) return removed;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
        return std::unexpected(IoError::from_errno(errno));
      }
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  return {};
}

// Removes whatever is at `path`: a link or file itself, a directory with
// everything below it. Nothing there is success.
std::expected<void, IoError> remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  }
  Fd dir(::open(path.c_str(), kDirFlags));
  if (!dir.ok()) return std::unexpected(IoError::from_errno(errno));
  auto removed = remove_contents(dir.get(), path);
  if (!removed) return removed;
  if (::rmdir(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> copy_file_contents(int from, int to) {
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) return {};
    const char* p = buffer.data();
    std::size_t left = static_cast<std::size_t>(got);
    while (left > 0) {
      ssize_t put = ::write(to, p, left);
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      p += put;
      left -= static_cast<std::size_t>(put);
    }
  }
}

std::expected<void, IoError> copy_regular_file(int src_dir, int dst_dir, const std::string& name,
                                               const fs::path& path) {
  // O_NONBLOCK: an entry swapped for a fifo must not hang the copy.
  Fd in(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.ok()) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::custom(
        std::errc::invalid_argument,
        fmt::format("managed resource entry is not a regular file: {}", path.string())));
  }
  Fd out(
      ::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.ok()) return std::unexpected(IoError::from_errno(errno));
  auto copied = copy_file_contents(in.get(), out.get());
  if (!copied) return copied;
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (auto failed = out.close()) return std::unexpected(IoError::system(*failed));
  return {};
}

std::expected<void, IoError> copy_link(int src_dir, int dst_dir, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(src_dir, name.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      break;
    }
    text.resize(text.size() * 2);
  }
  struct stat st {};
  if (::fstatat(dst_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::unlinkat(dst_dir, name.c_str(), 0) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::symlinkat(text.c_str(), dst_dir, name.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// Copies the contents of the directory open at `src` (named `path` in
// errors) into the one open at `dst`. A directory is created before its
// contents and gets its permission bits after them, so that a read-only
// source directory still receives its files.
std::expected<void, IoError> copy_contents(int src, int dst, const fs::path& path) {
  auto names = list_names(src, path);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(walk_error(path / name, errno));
    }
    std::expected<void, IoError> step;
    if (S_ISLNK(st.st_mode)) {
      step = copy_link(src, dst, name);
    } else if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(dst, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::from_errno(errno));
      }
      Fd src_child(::openat(src, name.c_str(), kDirFlags));
      if (!src_child.ok()) return std::unexpected(walk_error(path / name, errno));
      Fd dst_child(::openat(dst, name.c_str(), kDirFlags));
      if (!dst_child.ok()) return std::unexpected(IoError::from_errno(errno));
      step = copy_contents(src_child.get(), dst_child.get(), path / name);
      if (step && ::fchmod(dst_child.get(), st.st_mode & 07777) != 0) {
        step = std::unexpected(IoError::from_errno(errno));
      }
    } else if (S_ISREG(st.st_mode)) {
      step = copy_regular_file(src, dst, name, path / name);
    } else {
      step = std::unexpected(IoError::custom(
          std::errc::invalid_argument,
          fmt::format("managed resource entry is not a regular file: {}", (path / name).string())));
    }
    if (!step) return step;
  }
  return {};
}

}  // namespace tree_walk

}  // namespace

std::string_view managed_resources_mode_name(ManagedResourcesMode mode) {
  return mode == ManagedResourcesMode::Bundled ? "bundled" : "download";
}

std::optional<ManagedResourcesMode> parse_managed_resources_mode(std::string_view text) {
  if (text == "bundled") return ManagedResourcesMode::Bundled;
  if (text == "download") return ManagedResourcesMode::Download;
  return std::nullopt;
}

void set_managed_resources_mode(ManagedResourcesMode mode) {
  ModeCell& cell = mode_cell();
  std::unique_lock lock(cell.mu);
  cell.mode = mode;
}

ManagedResourcesMode managed_resources_mode() {
  ModeCell& cell = mode_cell();
  std::shared_lock lock(cell.mu);
  return cell.mode;
}

bool requires_bundled_resources() {
  return managed_resources_mode() == ManagedResourcesMode::Bundled;
}

std::optional<fs::path> managed_resources_beside(const fs::path& executable) {
  std::error_code ec;
  fs::path resolved = fs::canonical(executable, ec);
  if (ec || !resolved.has_parent_path()) return std::nullopt;
  return resolved.parent_path() / "managed-resources";
}

std::optional<fs::path> bundled_root() {
  if (const char* value = std::getenv("QUROUI_BUNDLED_MANAGED_RESOURCES");
      value != nullptr && *value != '\0') {
    return fs::path(value);
  }
  return managed_resources_beside("/proc/self/exe");
}

std::optional<fs::path> bundled_root_candidate() { return bundled_root(); }

std::vector<ManagedResourceSource> resource_roots() {
  if (managed_resources_mode() == ManagedResourcesMode::Download) return {};
  auto root = bundled_root();
  std::error_code ec;
  if (!root || !fs::is_directory(*root, ec)) return {};
  return {ManagedResourceSource{std::move(*root)}};
}

std::vector<ManagedResourceSource> node_sources(std::string_view directory_name) {
  std::vector<ManagedResourceSource> out;
  for (ManagedResourceSource& root : resource_roots()) {
    fs::path candidate = root.path / "node" / directory_name;
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) out.push_back(ManagedResourceSource{std::move(candidate)});
  }
  return out;
}

std::expected<void, IoError> materialize_directory(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    return std::unexpected(
        IoError::custom(std::errc::no_such_file_or_directory,
                        fmt::format("managed resource source missing: {}", source.string())));
  }
  if (same_path_components(source, target)) return {};
  fs::path canonical_source = fs::canonical(source, ec);
  if (!ec) {
    fs::path canonical_target = fs::canonical(target, ec);
    if (!ec && canonical_source == canonical_target) return {};
  }
  // Copying a tree into itself would never end, and clearing a target that
  // holds the source would destroy the source.
  fs::path outer = fs::weakly_canonical(source, ec);
  fs::path inner = ec ? fs::path() : fs::weakly_canonical(target, ec);
  if (!ec && (tree_walk::contains(outer, inner) || tree_walk::contains(inner, outer))) {
    return std::unexpected(
        IoError::custom(std::errc::invalid_argument,
                        fmt::format("managed resource target {} overlaps its source {}",
                                    target.string(), source.string())));
  }

  if (auto removed = tree_walk::remove_tree(target); !removed) return removed;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(IoError::system(ec));

  // The root itself is followed when it is a link; nothing below it is.
  tree_walk::Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src.ok()) return std::unexpected(tree_walk::walk_error(source, errno));
  tree_walk::Fd dst(::open(target.c_str(), tree_walk::kDirFlags));
  if (!dst.ok()) return std::unexpected(IoError::from_errno(errno));
  return tree_walk::copy_contents(src.get(), dst.get(), source);
}

std::expected<fs::path, IoError> export_node_runtime_to_root(const fs::path& bundle_root,
                                                             const fs::path& runtime_root,
                                                             std::string_view directory_name) {
  fs::path destination = bundle_root / "node" / directory_name;
  auto copied = materialize_directory(runtime_root, destination);
  if (!copied) return std::unexpected(std::move(copied.error()));
  return destination;
}

}  // namespace quroui::runtime
