// Folders the file system refuses to change, for tests of how a refusal is
// answered. Root passes over permission bits, so each helper picks a way
// that binds the user the test runs as, and says why when it has none (for
// GTEST_SKIP).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace quroui::testkit {

// `folder` bind-mounted onto itself read-only (EROFS for every write below
// it) until destroyed. Mounting needs CAP_SYS_ADMIN: without it, `why`
// holds the system's refusal.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::string("cannot bind-mount a folder here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
        0) {
      why_ = std::string("cannot remount a bind mount read-only here: ") + std::strerror(errno);
    }
  }
  ~ReadOnlyMount() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

  // Why the folder is not read-only; nullopt once it is.
  const std::optional<std::string>& why() const { return why_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::optional<std::string> why_;
};

// No entry can be made in or removed from `folder` until destroyed: for
// another user its write bits taken away (EACCES); for root, which passes
// over them, the folder made immutable (chattr +i: EPERM), where the file
// system has that flag.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      struct stat st {};
      if (::stat(folder_.c_str(), &st) != 0 || ::chmod(folder_.c_str(), 0555) != 0) {
        why_ = std::string("cannot take the write bits of a folder: ") + std::strerror(errno);
        return;
      }
      mode_ = st.st_mode & 07777;
      return;
    }
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
      why_ = std::string(
                 "root passes over permission bits, and this file system cannot make "
                 "a folder immutable: ") +
             std::strerror(errno);
    } else {
      immutable_ = true;
    }
    if (fd >= 0) ::close(fd);
  }
  ~UnwritableFolder() {
    if (mode_) ::chmod(folder_.c_str(), *mode_);
    if (!immutable_) return;
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  // Why the folder can still be written; nullopt once it cannot.
  const std::optional<std::string>& why() const { return why_; }

 private:
  std::filesystem::path folder_;
  std::optional<mode_t> mode_;
  bool immutable_ = false;
  std::optional<std::string> why_;
};

}  // namespace quroui::testkit
