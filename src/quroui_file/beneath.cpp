#include "quroui_file/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quroui::file {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> g_force_walk{false};
// Once the kernel (or a seccomp filter) said openat2 is missing, walk.
std::atomic<bool> g_no_openat2{false};

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<UniqueFd, std::error_code> open_root(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

// One component at a time, never following a link.
std::expected<UniqueFd, std::error_code> walk(int dir, const fs::path& rel, int flags,
                                              mode_t mode) {
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    if (!part.empty() && part != ".") parts.push_back(part.native());
  }
  if (parts.empty()) {
    const int fd = ::openat(dir, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return UniqueFd(fd);
  }
  UniqueFd current;
  int at = dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int fd = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A link where a directory was: O_NOFOLLOW | O_DIRECTORY gives ENOTDIR.
      const int err = errno;
      return std::unexpected(std::error_code(err == ENOTDIR ? ELOOP : err, std::system_category()));
    }
    current = UniqueFd(fd);
    at = current.get();
  }
  const int fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<UniqueFd, std::error_code> open_under(const fs::path& root, const fs::path& rel,
                                                    int flags, mode_t mode) {
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(root_fd.error());
  return open_below(root_fd->get(), rel, flags, mode);
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_below(int dir, const fs::path& rel, int flags,
                                                    mode_t mode) {
  if (!g_force_walk.load(std::memory_order_relaxed) &&
      !g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // The kernel refuses a mode without O_CREAT or O_TMPFILE.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string text = rel.empty() ? std::string(".") : rel.native();
    const long fd = ::syscall(SYS_openat2, dir, text.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) return std::unexpected(last_error());
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return walk(dir, rel, flags, mode);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<UniqueFd, std::error_code> open_beneath(const Roots& roots, const fs::path& resolved,
                                                      int flags, mode_t mode) {
  auto root = containing_root(resolved, roots);
  if (!root) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  return open_under(*root, resolved.lexically_relative(*root), flags, mode);
}

std::expected<ParentDir, std::error_code> open_parent_beneath(const Roots& roots,
                                                              const fs::path& resolved) {
  auto root = containing_root(resolved, roots);
  if (!root) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  const fs::path rel = resolved.lexically_relative(*root);
  if (rel.empty() || rel == ".") {
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  }
  auto dir = open_under(*root, rel.parent_path(), O_PATH | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(dir.error());
  return ParentDir{std::move(*dir), rel.filename().native()};
}

void force_beneath_walk_for_testing(bool walk) {
  g_force_walk.store(walk, std::memory_order_relaxed);
}

}  // namespace quroui::file
