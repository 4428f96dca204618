#include "quro_tools/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "quroui_common/id.h"
#include "quroui_common/os_error.h"

namespace quro::tools {
namespace {

// Closes a descriptor on every path out.
class ReplaceFd {
 public:
  explicit ReplaceFd(int fd) : fd_(fd) {}
  ReplaceFd(const ReplaceFd&) = delete;
  ReplaceFd& operator=(const ReplaceFd&) = delete;
  ~ReplaceFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error a late write failure shows up as.
  int close_checked() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::string replace_errno_text(int error) { return quroui::common::os_error_text(error); }

int replace_write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// The file a chain of symbolic links at `path` ends in; the path itself when
// it is no link or does not exist.
std::expected<std::string, int> replace_link_target(std::string path) {
  constexpr int kMaxLinks = 40;  // the kernel's own bound
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(errno);
    target.resize(static_cast<std::size_t>(length));
    if (!target.empty() && target.front() == '/') {
      path = std::move(target);
    } else {
      path = (std::filesystem::path(path).parent_path() / target).string();
    }
  }
  return std::unexpected(ELOOP);
}

// A fresh sibling of `target`, created exclusively: ".{name}.{random}.tmp".
std::expected<std::pair<std::string, int>, int> replace_create_temp(const std::string& target,
                                                                    mode_t mode) {
  const std::filesystem::path target_path(target);
  std::string stem = target_path.filename().string();
  // Leave room in the 255-byte name limit for the dot, the random part and
  // the suffix.
  if (stem.size() > 200) stem.resize(200);
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 16 && last_error == EEXIST; ++attempt) {
    const std::string name =
        "." + stem + "." + quroui::common::generate_id_with_length(16) + ".tmp";
    std::string temp = (target_path.parent_path() / name).string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{std::move(temp), fd};
    last_error = errno;
  }
  return std::unexpected(last_error);
}

std::expected<void, int> replace_direct_write(const std::string& target, std::string_view content,
                                              int extra_flags) {
  ReplaceFd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0666));
  if (fd.get() < 0) return std::unexpected(errno);
  if (int error = replace_write_all(fd.get(), content); error != 0) return std::unexpected(error);
  if (int error = fd.close_checked(); error != 0) return std::unexpected(error);
  return {};
}

}  // namespace

std::string resolve_tool_path(const std::filesystem::path& working_dir, std::string_view given) {
  if (!given.empty() && given.front() == '/') return std::string(given);
  return (working_dir / std::filesystem::path(given)).string();
}

std::expected<FileBytes, std::string> read_file_bytes(const std::string& path,
                                                      std::size_t max_bytes,
                                                      std::size_t probe_bytes) {
  // Not blocking: a named pipe without a writer must not hold the call
  // forever. A regular file ignores the flag.
  ReplaceFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(replace_errno_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(replace_errno_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(replace_errno_text(EISDIR));

  FileBytes out;
  out.file_size = static_cast<std::uint64_t>(info.st_size);
  const bool too_large = out.file_size > max_bytes;
  // Read at most one byte past the bound, so that a file that grew since it
  // was opened is caught as well.
  const std::size_t want = too_large ? probe_bytes : max_bytes + 1;
  out.bytes.resize(std::min<std::size_t>(want, std::max<std::uint64_t>(out.file_size, 4096)));
  std::size_t used = 0;
  while (used < want) {
    if (used == out.bytes.size()) out.bytes.resize(std::min(want, out.bytes.size() * 2));
    const ssize_t got = ::read(fd.get(), out.bytes.data() + used, out.bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(replace_errno_text(errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  out.bytes.resize(used);
  if (too_large || used > max_bytes) {
    out.complete = false;
    if (out.bytes.size() > probe_bytes) out.bytes.resize(probe_bytes);
    out.file_size = std::max<std::uint64_t>(out.file_size, used);
  }
  return out;
}

std::expected<ReplaceOutcome, std::string> replace_file(const std::string& path,
                                                        std::string_view content,
                                                        bool allow_direct_write) {
  auto target = replace_link_target(path);
  if (!target) return std::unexpected(replace_errno_text(target.error()));

  struct stat old {};
  const bool found = ::stat(target->c_str(), &old) == 0;
  if (found && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode)) {
    // A device, pipe or socket is written to, never replaced by a regular
    // file; without blocking, so that a pipe nobody reads fails at once.
    if (auto written = replace_direct_write(*target, content, O_NONBLOCK); !written) {
      return std::unexpected(replace_errno_text(written.error()));
    }
    return ReplaceOutcome{};
  }
  const bool existed = found && S_ISREG(old.st_mode);
  // A replaced file's content must not be readable under looser bits than
  // its own while it is written, so the temporary file starts private and
  // takes the old bits before it gets content. A new file gets the usual
  // 0666 less the creation mask.
  auto temp = replace_create_temp(*target, existed ? 0600 : 0666);
  if (!temp) return std::unexpected(replace_errno_text(temp.error()));
  auto& [temp_path, raw_fd] = *temp;
  ReplaceFd fd(raw_fd);

  auto fail = [&temp_path](int error) -> std::expected<ReplaceOutcome, std::string> {
    ::unlink(temp_path.c_str());
    return std::unexpected(replace_errno_text(error));
  };
  if (existed) {
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      // Best effort: only a privileged process may give a file away.
      [[maybe_unused]] const int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
  }
  if (int error = replace_write_all(fd.get(), content); error != 0) return fail(error);
  // Without this a crash soon after the rename can leave an empty file on
  // file systems that delay allocation: the loss the rename is meant to
  // prevent.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int error = fd.close_checked(); error != 0) return fail(error);

  if (::rename(temp_path.c_str(), target->c_str()) == 0) return ReplaceOutcome{};
  const int rename_errno = errno;
  ::unlink(temp_path.c_str());
  if (!allow_direct_write) return std::unexpected(replace_errno_text(rename_errno));
  if (auto written = replace_direct_write(*target, content, 0); !written) {
    return std::unexpected(replace_errno_text(written.error()));
  }
  return ReplaceOutcome{replace_errno_text(rename_errno)};
}

}  // namespace quro::tools
