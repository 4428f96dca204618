// A file descriptor owned by one scope: closed on every path out of it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

namespace quroui::runtime {

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&&) = delete;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // Closes now and returns the error of close() itself: a written file's
  // last chance to report a failed write.
  std::optional<std::error_code> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::error_code(errno, std::system_category());
    return std::nullopt;
  }

 private:
  int fd_;
};

}  // namespace quroui::runtime
