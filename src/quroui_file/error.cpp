#include "quroui_file/error.h"

#include <fmt/format.h>

#include <cerrno>

namespace quroui::file {

common::ApiError FileError::to_api_error() const {
  using common::ApiError;
  switch (kind_) {
    case Kind::BadRequest:
      return ApiError::BadRequest(message_);
    case Kind::Forbidden:
      return ApiError::Forbidden(message_);
    case Kind::PathOutsideSandbox:
      return ApiError::PathOutsideSandbox(message_, field_, operation_);
    case Kind::NotFound:
      return ApiError::NotFound(message_);
    case Kind::Conflict:
      return ApiError::Conflict(message_);
    case Kind::Denied:
      return ApiError::Custom(403, "FORBIDDEN", message_);
    case Kind::Internal:
      return ApiError::Internal(message_);
    case Kind::Refused:
      return ApiError::Custom(500, "INTERNAL_ERROR", message_);
    case Kind::WatchLimitReached:
      return ApiError::Custom(503, "WATCH_LIMIT_REACHED", message_);
  }
  return ApiError::Internal(message_);
}

std::optional<FileError> file_system_refusal(int err, std::string_view message) {
  switch (err) {
    case EROFS:
      return FileError::Conflict(
          fmt::format("{}; the file system there is mounted read-only: remount it read-write, "
                      "or work on a copy in a writable folder",
                      message));
    case EACCES:
    case EPERM:
      return FileError::Denied(
          fmt::format("{}; the system does not let the server's user do that there: give that "
                      "user the permission (chmod, chown, or chattr -i for an immutable entry) "
                      "and try again",
                      message));
    default:
      return std::nullopt;
  }
}

FileError os_failure(int err, std::string message) {
  if (auto refused = file_system_refusal(err, message)) return std::move(*refused);
  return FileError::Internal(std::move(message));
}

}  // namespace quroui::file
