// The check every feature runs before it accepts a directory as a working
// directory (conversation workspaces, team workspaces).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quroui::common {

// Why a workspace path cannot be used. Callers turn it into their own
// errors; message() is for logs.
class WorkspacePathValidationError {
 public:
  enum class Kind {
    Empty,          // the path is empty or only white space
    NotFound,       // nothing exists at the path
    NotADirectory,  // something exists there but it is not a directory
    Inaccessible,   // reading the path's metadata failed for another reason
  };

  static WorkspacePathValidationError empty();
  static WorkspacePathValidationError not_found(std::string path);
  static WorkspacePathValidationError not_a_directory(std::string path);
  static WorkspacePathValidationError inaccessible(std::string path, std::string os_error);

  Kind kind() const { return kind_; }
  // The path exactly as given; empty for Empty.
  const std::string& path() const { return path_; }
  // For Inaccessible: the operating system's error text, such as
  // "Permission denied (os error 13)"; empty otherwise.
  const std::string& os_error() const { return os_error_; }

  // "Workspace path is empty", "Workspace path does not exist: {path}",
  // "Workspace path is not a directory: {path}",
  // "Workspace path is not accessible: {path}: {os error}".
  std::string message() const;

 private:
  WorkspacePathValidationError(Kind kind, std::string path, std::string os_error)
      : kind_(kind), path_(std::move(path)), os_error_(std::move(os_error)) {}

  Kind kind_;
  std::string path_;
  std::string os_error_;
};

// Returns a copy of `path` exactly as given (not trimmed) when it names an
// existing directory, following symbolic links. Fails with:
//   - Empty when the path is empty or only Unicode white space;
//   - NotFound when nothing exists there: the path or one of its components
//     does not exist (ENOENT), or a component before the last one is not a
//     directory (ENOTDIR; "a/file.txt/b" cannot exist either);
//   - NotADirectory when the entry exists and is not a directory;
//   - Inaccessible with the operating system's error text for any other
//     failure to read the metadata (no permission, a loop of symbolic links,
//     a name too long, a NUL byte inside the path).
// Only reads; creates nothing. Leading and trailing blanks of a non-empty
// path are part of the name that is looked up.
std::expected<std::string, WorkspacePathValidationError> validate_workspace_path_availability(
    std::string_view path);

}  // namespace quroui::common
