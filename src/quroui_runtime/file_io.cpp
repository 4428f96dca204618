#include "quroui_runtime/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "base/private_files.h"
#include "quroui_runtime/scoped_fd.h"

namespace quroui::runtime {

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::custom(std::errc::invalid_argument, "not a regular file"));
  }
  const auto too_large = [&] {
    return IoError::custom(std::errc::file_too_large,
                           "larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(too_large());
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since fstat.
    if (text.size() > max_bytes) return std::unexpected(too_large());
  }
}

namespace {

// Writes all of `text` to `fd`, then closes it (after flushing it to the
// disk when `flush`).
std::expected<void, IoError> write_all_and_close(ScopedFd& fd, std::string_view text, bool flush) {
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush && ::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  if (auto failed = fd.close()) return std::unexpected(IoError::system(*failed));
  return {};
}

}  // namespace

std::expected<void, IoError> write_text_file(const std::filesystem::path& path,
                                             std::string_view text) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  return write_all_and_close(fd, text, /*flush=*/false);
}

namespace {

// The file a write to `path` lands on: `path` itself unless it is a
// symbolic link, else where its chain of links ends (which may not exist
// yet). A relative link is read from the directory holding it.
std::expected<std::filesystem::path, IoError> final_link_target(std::filesystem::path path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return std::unexpected(IoError::system(ec));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(IoError::from_errno(ELOOP));
}

// Replaces the file as replace_file_atomically says; with `forced_mode` the
// new file gets that mode instead of the old file's (or the umask's); with
// `flush` false, neither the file nor the rename is flushed to disk.
std::expected<void, IoError> replace_with_mode(const std::filesystem::path& path,
                                               std::string_view text,
                                               std::optional<mode_t> forced_mode,
                                               bool flush = true) {
  auto target = final_link_target(path);
  if (!target) return std::unexpected(target.error());

  std::optional<mode_t> mode = forced_mode;
  if (!forced_mode) {
    struct stat st {};
    if (::stat(target->c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }

  // Unique among the threads and processes that may replace the same file
  // at once; O_EXCL refuses a leftover of an earlier run.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path tmp =
      target->parent_path() / ("." + target->filename().string() + ".tmp-" +
                               std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // A forced mode is given to open too, so that the file is never more open
  // than that, not even before the fchmod below.
  ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     forced_mode ? *forced_mode : 0666));
  if (!fd.ok()) return std::unexpected(IoError::from_errno(errno));
  auto discard = [&tmp](IoError error) -> std::expected<void, IoError> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  // fchmod, unlike the mode given to open, is not narrowed by the umask.
  if (mode && ::fchmod(fd.get(), *mode) != 0) {
    return discard(IoError::from_errno(errno));
  }
  if (auto written = write_all_and_close(fd, text, flush); !written) {
    return discard(written.error());
  }
  if (::rename(tmp.c_str(), target->c_str()) != 0) return discard(IoError::from_errno(errno));
  if (!flush) return {};

  // The rename itself reaches the disk with the directory's entries.
  const std::filesystem::path dir = target->parent_path().empty() ? "." : target->parent_path();
  ScopedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.ok()) ::fsync(dir_fd.get());
  return {};
}

}  // namespace

std::expected<void, IoError> replace_file_atomically(const std::filesystem::path& path,
                                                     std::string_view text) {
  return replace_with_mode(path, text, std::nullopt);
}

std::expected<void, IoError> replace_private_file_atomically(const std::filesystem::path& path,
                                                             std::string_view text) {
  return replace_with_mode(path, text, 0600);
}

std::expected<void, IoError> replace_private_file_unflushed(const std::filesystem::path& path,
                                                            std::string_view text) {
  return replace_with_mode(path, text, 0600, /*flush=*/false);
}

std::expected<void, IoError> make_private_directory(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (std::error_code ec = base::create_private_directories(path.parent_path())) {
      return std::unexpected(IoError::system(ec));
    }
  }
  // Created 0700 rather than chmod-ed afterwards, so that it is never open
  // to others; the umask may still have taken bits away from the owner.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<void, IoError> make_private_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> remove_tree(const std::filesystem::path& path) {
  // remove_all looks at `path` itself without following it and never
  // descends through a link inside the tree.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(IoError::system(ec));
  return {};
}

}  // namespace quroui::runtime
