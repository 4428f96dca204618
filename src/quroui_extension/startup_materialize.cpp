#include "quroui_extension/startup_materialize.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <thread>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMaterializeLogTarget = "quroui_extension::startup_materialize";
constexpr std::array<std::chrono::milliseconds, 5> kStartupRetryDelays = {
    std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(200),
    std::chrono::milliseconds(400), std::chrono::milliseconds(800)};

std::string materialize_path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

std::error_code errno_error_code() { return std::error_code(errno, std::system_category()); }

// Writes `contents` to `path`, creating or truncating it.
// The built-in skills are the user's alone, like the rest of the data
// directory: every folder 0700, every file 0600.
std::error_code write_whole_file(const fs::path& path, std::string_view contents) {
  return base::write_private_file(path, contents);
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::error_code remove_all_of(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

std::error_code rename_to(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

void log_materialize_line(bool warn, std::string_view message, const fs::path& target,
                          std::string_view version, const std::string* error = nullptr) {
  if (warn) {
    base::log::warn(kMaterializeLogTarget, message,
                    {{"target", materialize_path_text(target)},
                     {"version", std::string(version)},
                     {"error", error != nullptr ? *error : std::string()}});
  } else {
    base::log::info(kMaterializeLogTarget, message,
                    {{"target", materialize_path_text(target)}, {"version", std::string(version)}});
  }
}

// The locked part of materialize_if_needed; blocking.
std::expected<void, ExtensionError> materialize_under_lock(const fs::path& data_dir,
                                                           std::span<const EmbeddedFile> tree,
                                                           std::string_view version) {
  const fs::path target = data_dir / "builtin-skills";
  auto lock = MaterializeLockGuard::acquire(data_dir);
  if (!lock) return std::unexpected(ExtensionError::io(lock.error()));
  if (version_file_matches(target, version)) {
    log_materialize_line(false,
                         "builtin skills up to date after materialize lock; skipping rewrite",
                         target, version);
    return {};
  }
  auto written = materialize_embedded_builtin_skills_unlocked(data_dir, tree, version);
  if (written) return {};
  std::error_code ec;
  const bool has_previous =
      fs::is_directory(target, ec) && fs::is_regular_file(target / ".version", ec);
  if (has_previous) {
    const std::string error = written.error().message();
    log_materialize_line(true, "failed to refresh builtin skills; continuing with existing tree",
                         target, version, &error);
    return {};
  }
  return std::unexpected(written.error());
}

}  // namespace

bool version_file_matches(const fs::path& target, std::string_view version) {
  int fd = ::open((target / ".version").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string contents;
  char buf[256];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    contents.append(buf, static_cast<std::size_t>(n));
    // The marker is a few bytes; anything much longer cannot match.
    if (contents.size() > version.size() + 1) break;
  }
  ::close(fd);
  return base::is_valid_utf8(contents) && contents == version;
}

std::expected<MaterializeLockGuard, std::error_code> MaterializeLockGuard::acquire(
    const fs::path& data_dir) {
  std::error_code ec = base::create_private_directories(data_dir);
  if (ec) return std::unexpected(ec);
  const fs::path lock_path = data_dir / ".builtin-skills.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error_code());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    auto err = errno_error_code();
    ::close(fd);
    return std::unexpected(err);
  }
  return MaterializeLockGuard(fd);
}

MaterializeLockGuard::~MaterializeLockGuard() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

bool is_retryable_startup_file_error(std::error_code error) {
  if (!error) return false;
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    switch (error.value()) {
      case EACCES:
      case EPERM:
      case EAGAIN:
      case ETIMEDOUT:
      case EINTR:
      case 5:
      case 32:
      case 33:
        return true;
      default:
        return false;
    }
  }
  return false;
}

StartupSleep real_startup_sleep() {
  return [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
}

std::error_code retry_startup_file_op(std::string_view operation, const fs::path& path,
                                      const std::function<std::error_code()>& op,
                                      const StartupSleep& sleep) {
  for (std::size_t attempt = 0; attempt < kStartupRetryDelays.size(); ++attempt) {
    std::error_code ec = op();
    if (!ec || !is_retryable_startup_file_error(ec)) return ec;
    base::log::warn(
        kMaterializeLogTarget, "Startup file operation failed; retrying",
        {{"operation", std::string(operation)},
         {"path", materialize_path_text(path)},
         {"attempt", static_cast<std::int64_t>(attempt + 1)},
         {"retry_after_ms", static_cast<std::int64_t>(kStartupRetryDelays[attempt].count())},
         {"raw_os_error", ec.value()},
         {"error", common::os_error_text(ec)}});
    sleep(kStartupRetryDelays[attempt]);
  }
  return op();
}

std::expected<void, ExtensionError> write_dir_recursive(std::span<const EmbeddedFile> tree,
                                                        const fs::path& dest) {
  for (const auto& file : tree) {
    const fs::path out = dest / fs::path(file.path);
    std::error_code ec = base::create_private_directories(out.parent_path());
    if (ec) return std::unexpected(ExtensionError::io(ec));
    if (auto written = write_whole_file(out, file.contents)) {
      return std::unexpected(ExtensionError::io(written));
    }
  }
  return {};
}

std::expected<void, ExtensionError> materialize_embedded_builtin_skills_unlocked(
    const fs::path& data_dir, std::span<const EmbeddedFile> tree, std::string_view version,
    const StartupSleep& sleep) {
  const fs::path target = data_dir / "builtin-skills";
  const fs::path staging = data_dir / ".builtin-skills.tmp";
  const fs::path backup = data_dir / ".builtin-skills.old";
  std::error_code ec = base::create_private_directories(data_dir);
  if (ec) return std::unexpected(ExtensionError::io(ec));

  if (exists_no_follow(staging)) {
    auto removed = retry_startup_file_op(
        "remove builtin skills staging dir", staging, [&] { return remove_all_of(staging); },
        sleep);
    if (removed) {
      return std::unexpected(ExtensionError::io_text("failed to clean staging dir " +
                                                     materialize_path_text(staging) + ": " +
                                                     common::os_error_text(removed)));
    }
  }
  ec = base::create_private_directories(staging);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  if (auto written = write_dir_recursive(tree, staging); !written) return written;
  if (auto marked = write_whole_file(staging / ".version", version)) {
    return std::unexpected(ExtensionError::io(marked));
  }

  if (exists_no_follow(target)) {
    if (exists_no_follow(backup)) {
      auto removed = retry_startup_file_op(
          "remove old builtin skills dir", backup, [&] { return remove_all_of(backup); }, sleep);
      if (removed) {
        base::log::warn(
            kMaterializeLogTarget, "failed to remove stale old builtin skills tree before refresh",
            {{"old", materialize_path_text(backup)}, {"error", common::os_error_text(removed)}});
      }
    }
    auto moved = retry_startup_file_op(
        "rename builtin skills target to old", target, [&] { return rename_to(target, backup); },
        sleep);
    if (moved) return std::unexpected(ExtensionError::io(moved));
  }

  auto swapped = retry_startup_file_op(
      "rename builtin skills staging to target", staging,
      [&] { return rename_to(staging, target); }, sleep);
  if (swapped) {
    if (exists_no_follow(backup)) {
      auto restored = retry_startup_file_op(
          "restore old builtin skills target", backup, [&] { return rename_to(backup, target); },
          sleep);
      if (restored) {
        base::log::warn(kMaterializeLogTarget,
                        "failed to restore old builtin skills tree after refresh failure",
                        {{"old", materialize_path_text(backup)},
                         {"target", materialize_path_text(target)},
                         {"error", common::os_error_text(restored)}});
      }
    }
    return std::unexpected(ExtensionError::io_text(
        "atomic rename staging\u2192target failed (" + materialize_path_text(staging) + " \u2192 " +
        materialize_path_text(target) + "): " + common::os_error_text(swapped)));
  }
  if (exists_no_follow(backup)) {
    auto removed = retry_startup_file_op(
        "remove superseded builtin skills dir", backup, [&] { return remove_all_of(backup); },
        sleep);
    if (removed) {
      base::log::warn(
          kMaterializeLogTarget, "failed to remove superseded builtin skills tree (leaving behind)",
          {{"old", materialize_path_text(backup)}, {"error", common::os_error_text(removed)}});
    }
  }
  return {};
}

base::Task<std::expected<void, ExtensionError>> materialize_if_needed(
    fs::path data_dir, std::span<const EmbeddedFile> tree, std::string version) {
  const fs::path target = data_dir / "builtin-skills";
  auto check_job = [target, version] { return version_file_matches(target, version); };
  auto check_task = base::run_blocking_for(std::move(check_job));
  if (co_await std::move(check_task)) {
    log_materialize_line(false, "builtin skills up to date; skipping materialize", target, version);
    co_return std::expected<void, ExtensionError>{};
  }
  log_materialize_line(false, "materializing embedded builtin skills", target, version);
  auto locked_job = [data_dir, tree, version] {
    return materialize_under_lock(data_dir, tree, version);
  };
  std::expected<void, ExtensionError> done;
  try {
    auto locked_task = base::run_blocking_for(std::move(locked_job));
    done = co_await std::move(locked_task);
  } catch (const std::exception& e) {
    done = std::unexpected(
        ExtensionError::io_text(std::string("builtin skills lock task failed: ") + e.what()));
  }
  co_return done;
}

}  // namespace quroui::extension
