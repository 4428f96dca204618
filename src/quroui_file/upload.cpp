// Temporary files and uploads, in "quroui" under the system temporary
// directory. That directory is shared with every other user of the
// machine, so "quroui" and each folder below it are made private (0700),
// the files in them 0600, and the folders are used only when they are real
// folders owned by this user: anyone
// could have put a link or a folder of their own there first, to read
// what is stored or to have it written elsewhere.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_file/beneath.h"
#include "quroui_file/write_support.h"

namespace quroui::file {
namespace fs = std::filesystem;
namespace {

using detail::errno_code;

using detail::kPrivateTempFolder;
constexpr std::string_view kGeneralUploads = "general";
// An upload's name and its numbered forms "(2)" to "(1000)".
constexpr unsigned kLastUploadNumber = 1000;

constexpr std::string_view kLogTarget = "quroui_file::upload";

// Why a folder could not be used: an error of the system, or a refusal of
// a folder that is not safe to use.
struct FolderError {
  std::string text;
  bool refused = false;
};

// The file error for `error`, prefixed with `what`. A refusal is logged and
// answered with its reason: nothing but the user can set it right.
FileError folder_error(std::string_view what, const FolderError& error) {
  std::string message = fmt::format("{}: {}", what, error.text);
  if (!error.refused) return FileError::Internal(std::move(message));
  base::log::warn(kLogTarget, "refusing an unsafe temporary folder", {{"reason", message}});
  return FileError::Refused(std::move(message));
}

std::unexpected<FolderError> system_error() {
  return std::unexpected(FolderError{common::os_error_text(errno_code())});
}

// The folder `name` of `dir` (shown as `shown`), made when missing.
std::expected<UniqueFd, FolderError> private_folder(int dir, const std::string& name,
                                                    const fs::path& shown) {
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return system_error();
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(FolderError{
          fmt::format("'{}' is a link or not a folder; refusing to use it", path_text(shown)),
          true});
    }
    return system_error();
  }
  UniqueFd folder(fd);
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return system_error();
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        FolderError{fmt::format("'{}' belongs to another user (uid {}); refusing to use it",
                                path_text(shown), st.st_uid),
                    true});
  }
  // Ours but open to others (made by an older run or by hand): close it.
  if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) return system_error();
  return folder;
}

// "quroui" in `temp_dir`, which is taken as configured.
std::expected<UniqueFd, FolderError> temp_folder(const fs::path& temp_dir) {
  const int fd = ::open(temp_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_error();
  const UniqueFd base(fd);
  return private_folder(base.get(), std::string(kPrivateTempFolder), temp_dir / kPrivateTempFolder);
}

FileResult<std::string> create_temp_file_sync(const fs::path& temp_dir, const std::string& name) {
  auto folder = temp_folder(temp_dir);
  if (!folder) return std::unexpected(folder_error("cannot create temp directory", folder.error()));
  const fs::path file = temp_dir / kPrivateTempFolder / name;
  const int fd = ::openat(folder->get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(FileError::Internal(fmt::format(
        "cannot create temp file '{}': {}", path_text(file), common::os_error_text(errno_code()))));
  }
  ::close(fd);
  return path_text(file);
}

// "report.pdf" is "report" and ".pdf"; a name without a dot, or whose only
// dot leads it (".env"), is all stem.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::string()};
  return {name.substr(0, dot), name.substr(dot)};
}

FileResult<std::string> create_upload_file_sync(const fs::path& temp_dir, const std::string& name,
                                                const std::string& data,
                                                const std::string& subfolder) {
  const auto failed_folder = [](const FolderError& why) {
    return folder_error("cannot create upload directory", why);
  };
  auto base = temp_folder(temp_dir);
  if (!base) return std::unexpected(failed_folder(base.error()));
  const fs::path folder_path = temp_dir / kPrivateTempFolder / subfolder;
  auto folder = private_folder(base->get(), subfolder, folder_path);
  if (!folder) return std::unexpected(failed_folder(folder.error()));

  const auto [stem, extension] = split_extension(name);
  std::string candidate = name;
  for (unsigned number = 2;; ++number) {
    const fs::path file = folder_path / candidate;
    const auto cannot_write = [&file](const std::error_code& ec) {
      return FileError::Internal(fmt::format("cannot write upload file '{}': {}", path_text(file),
                                             common::os_error_text(ec)));
    };
    // Exclusive: a name taken, also by a concurrent upload, is never
    // overwritten; the next number is tried instead.
    const int fd = ::openat(folder->get(), candidate.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      UniqueFd out(fd);
      if (auto ec = detail::write_all(out.get(), data)) {
        // A partial upload would pass for the whole file.
        ::unlinkat(folder->get(), candidate.c_str(), 0);
        return std::unexpected(cannot_write(ec));
      }
      return path_text(file);
    }
    if (errno != EEXIST) return std::unexpected(cannot_write(errno_code()));
    if (number > kLastUploadNumber) {
      return std::unexpected(FileError::Internal(
          fmt::format("too many name collisions for upload file '{}'", base::utf8_lossy(name))));
    }
    candidate = fmt::format("{}({}){}", stem, number, extension);
  }
}

// The text tests of a file name of the temporary folder.
std::optional<FileError> check_file_name(std::string_view name) {
  const std::string shown = base::utf8_lossy(name);
  if (has_traversal(name)) {
    return FileError::BadRequest(
        fmt::format("file name '{}' contains invalid traversal patterns", shown));
  }
  if (has_separator(name)) {
    return FileError::BadRequest(
        fmt::format("file name '{}' must not contain path separators", shown));
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

FileResult<UniqueFd> private_folder_at(const fs::path& folder, std::string_view what) {
  const int fd = ::open(folder.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(folder_error(what, system_error().error()));
  const UniqueFd parent(fd);
  auto made = private_folder(parent.get(), folder.filename().native(), folder);
  if (!made) return std::unexpected(folder_error(what, made.error()));
  return std::move(*made);
}

}  // namespace detail

base::Task<FileResult<std::string>> FileService::create_temp_file(std::string file_name) {
  if (auto error = check_file_name(file_name)) co_return std::unexpected(std::move(*error));
  auto job = [temp_dir = options_.temp_dir, file_name] {
    return create_temp_file_sync(temp_dir, file_name);
  };
  auto created = co_await run_file_job<std::string>("create temp file", std::move(job));
  co_return created;
}

base::Task<FileResult<std::string>> FileService::create_upload_file(
    std::string file_name, std::string data, std::optional<std::string> conversation_id) {
  if (file_name.empty()) {
    co_return std::unexpected(FileError::BadRequest("file name must not be empty"));
  }
  if (auto error = check_file_name(file_name)) co_return std::unexpected(std::move(*error));
  std::string subfolder(kGeneralUploads);
  if (conversation_id && !conversation_id->empty()) {
    // "." would be the temporary folder itself.
    if (has_traversal(*conversation_id) || has_separator(*conversation_id) ||
        *conversation_id == ".") {
      co_return std::unexpected(FileError::BadRequest(fmt::format(
          "conversation id '{}' contains invalid characters", base::utf8_lossy(*conversation_id))));
    }
    subfolder = *conversation_id;
  }
  auto bytes = std::make_shared<const std::string>(std::move(data));
  auto job = [temp_dir = options_.temp_dir, file_name, bytes, subfolder] {
    return create_upload_file_sync(temp_dir, file_name, *bytes, subfolder);
  };
  auto stored = co_await run_file_job<std::string>("create upload file", std::move(job));
  co_return stored;
}

}  // namespace quroui::file
