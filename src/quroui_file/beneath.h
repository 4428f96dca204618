// Opening what the sandbox admitted without trusting the path a second
// time. A check resolves a path and then the work uses it; in between, a
// process that can write inside a root could swap a directory for a link
// to somewhere else. So the work never reopens the path from "/": it opens
// the matched root's directory and walks from there with no link allowed
// in any component (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or
// an O_NOFOLLOW walk where the kernel has no openat2). A path the sandbox
// resolved holds no link, so only a swapped-in link fails, with ELOOP.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "quroui_file/sandbox.h"

namespace quroui::file {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens the canonical `resolved`, which lies inside one of `roots`, with
// open(2) `flags` (and `mode` when they create), walking down from that
// root's directory. A component that is a link fails with ELOOP; a path
// inside no root fails with EPERM. O_CLOEXEC is always added.
std::expected<UniqueFd, std::error_code> open_beneath(const Roots& roots,
                                                      const std::filesystem::path& resolved,
                                                      int flags, mode_t mode = 0);

// Opens `rel` below the open directory `dir` as above: no component (the
// last one included) may be a link (ELOOP), nor lead out of `dir`.
// O_CLOEXEC is always added.
std::expected<UniqueFd, std::error_code> open_below(int dir, const std::filesystem::path& rel,
                                                    int flags, mode_t mode = 0);

// The directory that holds the canonical `resolved` (opened O_PATH |
// O_DIRECTORY beneath its root as above) and the final name, for the *at()
// calls that create, rename or remove that entry. The entry itself is not
// looked at: it may be missing or a link. A root itself has no parent
// here (EPERM).
struct ParentDir {
  UniqueFd dir;
  std::string name;
};
std::expected<ParentDir, std::error_code> open_parent_beneath(
    const Roots& roots, const std::filesystem::path& resolved);

// Tests only: walk with O_NOFOLLOW even where openat2 exists.
void force_beneath_walk_for_testing(bool walk);

}  // namespace quroui::file
