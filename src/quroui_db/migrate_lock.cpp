#include "quroui_db/migrate_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/private_files.h"
#include "base/utf8.h"

namespace quroui::db {

namespace fs = std::filesystem;

fs::path migrate_lock_path(const fs::path& database_path) {
  const fs::path name = database_path.filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || !base::is_valid_utf8(text)) {
    return database_path.parent_path() / "quroui.migrate.lock";
  }
  return database_path.parent_path() / (text + ".migrate.lock");
}

std::expected<MigrateLockGuard, std::error_code> MigrateLockGuard::acquire(
    const fs::path& lock_path) {
  if (std::error_code ec = base::create_private_directories(lock_path.parent_path())) {
    return std::unexpected(ec);
  }
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    std::error_code ec(errno, std::system_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  return MigrateLockGuard(fd);
}

MigrateLockGuard::MigrateLockGuard(MigrateLockGuard&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

MigrateLockGuard& MigrateLockGuard::operator=(MigrateLockGuard&& other) noexcept {
  if (this != &other) {
    this->~MigrateLockGuard();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

MigrateLockGuard::~MigrateLockGuard() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quroui::db
