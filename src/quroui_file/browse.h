// Directory browsing (GET /api/fs/browse): the UI walks the local file
// system to pick a folder, or a file when asked. Independent of the file
// service: its own roots (every existing absolute directory is inside them,
// since "/" is one), "~" expansion, hidden entries skipped, directories
// first, at most 500 entries. Blocking; the route runs it on the pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_file/error.h"
#include "quroui_file/records.h"

namespace quroui::file {

// The browse roots: the current directory (when readable), the home
// directory (when known) and "/", each resolved when it resolves, sorted
// and without duplicates.
std::vector<std::filesystem::path> default_browse_roots();

// The browse roots of the process, computed on first use by `provider` and
// shared by every copy.
class BrowseRoots {
 public:
  using Provider = std::function<std::vector<std::filesystem::path>()>;
  explicit BrowseRoots(Provider provider = default_browse_roots);

  const std::vector<std::filesystem::path>& get() const;

 private:
  struct Shared {
    std::once_flag once;
    std::vector<std::filesystem::path> roots;
    Provider provider;
  };
  std::shared_ptr<Shared> shared_;
};

// The path as the client reads it: lossy UTF-8, Windows extended-length
// prefixes removed.
std::string to_response_path(const std::filesystem::path& path);

// Lists `path` (the process's current directory when absent or blank):
// resolve_browse_path, then list_directory. Internal "cannot read cwd: {}"
// when the current directory is needed and cannot be read.
FileResult<BrowseDirectoryResponse> browse(std::optional<std::string> path, bool show_files,
                                           const BrowseRoots& roots);

// The canonical directory `request` names, with surrounding white space
// trimmed and a leading "~" (and the separators after it) standing for the
// home directory; relative texts start at the current directory. BadRequest
// "path contains null byte" before anything is looked up; NotFound "path not
// found: {}"; BadRequest "cannot resolve path '{}': {}"; PathOutsideSandbox
// "path '{}' is outside the allowed sandbox" (field "directory", operation
// "browse") when no browse root holds it. `{}` is `request` as given.
FileResult<std::filesystem::path> resolve_browse_path(std::string_view request,
                                                      const BrowseRoots& roots);

// The listing of the canonical `dir`: entries whose names do not begin with
// '.', judged by their targets, directories only unless `show_files`;
// directories first, then by name byte by byte; the first 500 of that order
// with "truncated" set when there were more. NotFound "cannot access
// directory: {}", BadRequest "path is not a directory", Internal "readdir
// failed: {}".
FileResult<BrowseDirectoryResponse> list_directory(const std::filesystem::path& dir,
                                                   bool show_files, const BrowseRoots& roots);

}  // namespace quroui::file
