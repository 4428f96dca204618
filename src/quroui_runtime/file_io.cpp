#include "quroui_runtime/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

std::expected<void, IoError> write_text_file(const std::filesystem::path& path,
                                             std::string_view text) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (auto failed = fd.close()) return std::unexpected(IoError::system(*failed));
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
