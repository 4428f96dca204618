#include "quroui_common/workspace_path.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "quroui_common/os_error.h"

namespace quroui::common {

WorkspacePathValidationError WorkspacePathValidationError::empty() {
  return WorkspacePathValidationError(Kind::Empty, {}, {});
}
WorkspacePathValidationError WorkspacePathValidationError::not_found(std::string path) {
  return WorkspacePathValidationError(Kind::NotFound, std::move(path), {});
}
WorkspacePathValidationError WorkspacePathValidationError::not_a_directory(std::string path) {
  return WorkspacePathValidationError(Kind::NotADirectory, std::move(path), {});
}
WorkspacePathValidationError WorkspacePathValidationError::inaccessible(std::string path,
                                                                        std::string os_error) {
  return WorkspacePathValidationError(Kind::Inaccessible, std::move(path), std::move(os_error));
}

std::string WorkspacePathValidationError::message() const {
  switch (kind_) {
    case Kind::Empty:
      return "Workspace path is empty";
    case Kind::NotFound:
      return fmt::format("Workspace path does not exist: {}", path_);
    case Kind::NotADirectory:
      return fmt::format("Workspace path is not a directory: {}", path_);
    case Kind::Inaccessible:
      return fmt::format("Workspace path is not accessible: {}: {}", path_, os_error_);
  }
  return "Workspace path is invalid";
}

std::expected<std::string, WorkspacePathValidationError> validate_workspace_path_availability(
    std::string_view path) {
  using Error = WorkspacePathValidationError;
  if (base::trim_unicode(path).empty()) return std::unexpected(Error::empty());

  std::string owned(path);
  // stat() would silently look up only the part before a NUL byte.
  if (owned.find('\0') != std::string::npos) {
    return std::unexpected(
        Error::inaccessible(std::move(owned), "path contains an interior NUL byte"));
  }
  struct stat st {};
  if (::stat(owned.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::unexpected(Error::not_found(std::move(owned)));
    return std::unexpected(Error::inaccessible(std::move(owned), os_error_text(err)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::not_a_directory(std::move(owned)));
  return owned;
}

}  // namespace quroui::common
