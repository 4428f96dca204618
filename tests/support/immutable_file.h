// The immutable attribute of a file for the lifetime of an object: it stops
// even root's writes and chmod, where permission bits stop only users. It is
// cleared again at the end of the scope so that the folder can be removed.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace quroui::testkit {

class Immutable {
 public:
  explicit Immutable(const std::filesystem::path& path) : path_(path) { ok_ = set(true); }
  ~Immutable() {
    if (ok_) set(false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  // Whether the attribute could be set here (root, on a file system that has it).
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::filesystem::path path_;
  bool ok_ = false;
};

}  // namespace quroui::testkit
