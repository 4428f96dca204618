#include "quroui_extension/contained_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

ExtensionError last_io_error() {
  return ExtensionError::io(std::error_code(errno, std::system_category()));
}

}  // namespace

bool lies_under(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  // A trailing separator shows up as one empty component.
  return d == dir.end() || (std::next(d) == dir.end() && d->empty());
}

std::string display_path(const fs::path& path) { return base::utf8_lossy(path.native()); }

std::expected<std::string, ExtensionError> read_text_beneath(const fs::path& dir,
                                                             const fs::path& path) {
  if (!lies_under(path, dir)) {
    return std::unexpected(ExtensionError::path_traversal(display_path(path)));
  }
  Fd current(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return std::unexpected(last_io_error());

  std::vector<fs::path> parts;
  for (const auto& part : path.lexically_relative(dir)) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  if (parts.empty()) {
    // The directory itself: open it for reading so that the read below
    // reports what reading a directory reports.
    Fd self(::openat(current.get(), ".", O_RDONLY | O_CLOEXEC));
    if (self.get() < 0) return std::unexpected(last_io_error());
    current = std::move(self);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // O_NONBLOCK keeps a named pipe from holding the open forever.
    const int flags = last ? (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                           : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Fd next(::openat(current.get(), parts[i].c_str(), flags));
    if (next.get() < 0) return std::unexpected(last_io_error());
    current = std::move(next);
  }

  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return std::unexpected(last_io_error());
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(ExtensionError::io(std::error_code(EISDIR, std::system_category())));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(ExtensionError::io_text("not a regular file"));

  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(current.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_io_error());
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(ExtensionError::io_text("stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace quroui::extension
