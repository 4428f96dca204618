// FileError: the one error of the workspace-file component. Every operation
// of the file service, the sandbox and directory browsing returns it; at the
// HTTP edge it becomes an ApiError. Its display text is the message alone.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quroui_common/error.h"

namespace quroui::file {

class FileError {
 public:
  enum class Kind {
    BadRequest,          // 400 "BAD_REQUEST", the message shown
    Forbidden,           // 403 "FORBIDDEN", "Forbidden."
    PathOutsideSandbox,  // 403 "PATH_OUTSIDE_SANDBOX", with details field/operation
    NotFound,            // 404 "NOT_FOUND", the message shown
    // 409 "CONFLICT", the message shown: the repository is held by another
    // program (its index lock), which the user can wait for or clear.
    Conflict,
    // 403 "FORBIDDEN" with the message shown: the system denied the
    // server's user the access (EACCES, EPERM), which the user can grant.
    Denied,
    Internal,  // 500 "INTERNAL_ERROR", "Internal server error."
    // 500 "INTERNAL_ERROR" with the message shown: the server refuses a
    // folder of its own that it cannot trust (a link, another user's), and
    // the user needs to know which one and why to set it right.
    Refused,
    // 503 "WATCH_LIMIT_REACHED" with the message shown: the system's limit
    // of file watches (per user, shared with the user's other programs) is
    // reached. Nothing is wrong with the request or the disk; it works
    // once the limit is raised or other watches are closed.
    WatchLimitReached,
  };

  static FileError BadRequest(std::string message) {
    return {Kind::BadRequest, std::move(message)};
  }
  static FileError Forbidden(std::string message) { return {Kind::Forbidden, std::move(message)}; }
  // `field` and `operation` are fixed texts ("path" with "access" or
  // "write"; "directory" with "browse").
  static FileError PathOutsideSandbox(std::string message,
                                      std::optional<std::string_view> field = std::nullopt,
                                      std::optional<std::string_view> operation = std::nullopt) {
    FileError e(Kind::PathOutsideSandbox, std::move(message));
    e.field_ = field;
    e.operation_ = operation;
    return e;
  }
  static FileError NotFound(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static FileError Conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static FileError Denied(std::string message) { return {Kind::Denied, std::move(message)}; }
  static FileError Internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static FileError Refused(std::string message) { return {Kind::Refused, std::move(message)}; }
  static FileError WatchLimitReached(std::string message) {
    return {Kind::WatchLimitReached, std::move(message)};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::optional<std::string_view> field() const { return field_; }
  std::optional<std::string_view> operation() const { return operation_; }

  // The display text: the message alone, for every kind.
  const std::string& to_string() const { return message_; }
  common::ApiError to_api_error() const;

  friend bool operator==(const FileError&, const FileError&) = default;

 private:
  FileError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<std::string_view> field_;
  std::optional<std::string_view> operation_;
};

// The file system's own refusal `err` of what `message` tells (which ends
// in the system's text of `err`), with what to do about it appended:
// Denied for EACCES and EPERM, Conflict for EROFS (a read-only mount is a
// state of the disk, which a remount changes, as a held index lock is one
// of the repository, not a lack of the user's rights); nullopt for any
// other errno.
std::optional<FileError> file_system_refusal(int err, std::string_view message);
// A failed file-system call: file_system_refusal, else Internal.
FileError os_failure(int err, std::string message);

template <class T>
using FileResult = std::expected<T, FileError>;

}  // namespace quroui::file
