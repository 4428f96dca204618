#include "quroui_conversation/workspace_browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <memory>
#include <utility>

#include "base/utf8.h"
#include "quroui_common/os_error.h"

namespace quroui::conversation {

namespace {

constexpr std::string_view kBrowseTraversalMessage =
    "Path traversal outside workspace is not allowed";
constexpr std::string_view kBrowseNotADirectory = "Path is not a directory";

// A path's components as the confinement and depth rules count them: "/"
// for a root, then the names between slashes. Repeated and trailing slashes
// add nothing, and "." counts only as the very first component of a
// relative path ("./a" has two, "a/./b" two, "a/." one).
std::vector<std::string_view> browse_path_components(std::string_view path) {
  std::vector<std::string_view> components;
  if (path.starts_with('/')) components.push_back("/");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(pos, end - pos);
    if (!name.empty() && (name != "." || pos == 0)) components.push_back(name);
    pos = end + 1;
  }
  return components;
}

// Whether `path` lies at or below `base`, compared component by component
// ("/ws/a" is below "/ws", "/wsx" is not).
bool browse_starts_with(std::string_view path, std::string_view base) {
  auto inner = browse_path_components(path);
  auto outer = browse_path_components(base);
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// The canonical absolute form of `path` (every symbolic link resolved), or
// the reason it has none.
std::expected<std::string, std::string> browse_resolve(const std::string& path) {
  // The kernel would see a path cut at its first NUL: another path.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(common::os_error_text(errno));
  return std::string(resolved.get());
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct ListedEntry {
  std::string lower_name;
  api_types::WorkspaceEntry entry;
};

}  // namespace

ConversationResult<std::vector<api_types::WorkspaceEntry>> browse_workspace_directory(
    std::string_view workspace, std::string_view path, const std::optional<std::string>& search) {
  std::string_view relative = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  const auto components = browse_path_components(relative);
  if (std::ranges::find(components, std::string_view("..")) != components.end()) {
    return std::unexpected(ConversationError::bad_request(std::string(kBrowseTraversalMessage)));
  }

  std::string target(workspace);
  if (!relative.empty()) {
    if (!target.ends_with('/')) target.push_back('/');
    target.append(relative);
  }

  auto resolved_workspace = browse_resolve(std::string(workspace));
  if (!resolved_workspace) {
    return std::unexpected(ConversationError::internal(
        fmt::format("Failed to resolve workspace path: {}", resolved_workspace.error())));
  }
  auto resolved_target = browse_resolve(target);
  if (!resolved_target) {
    return std::unexpected(ConversationError::not_found_reason("Directory not found"));
  }
  // Parent components are already refused, so the joined path always stays
  // below the workspace and a symbolic link inside it may lead elsewhere:
  // the user linked it there on purpose.
  if (!browse_starts_with(target, workspace) &&
      !browse_starts_with(*resolved_target, *resolved_workspace)) {
    return std::unexpected(ConversationError::bad_request(std::string(kBrowseTraversalMessage)));
  }
  if (components.size() > kMaxBrowseDepth) {
    return std::unexpected(ConversationError::bad_request(
        fmt::format("Directory depth exceeds maximum of {}", kMaxBrowseDepth)));
  }

  std::unique_ptr<DIR, DirCloser> dir(::opendir(resolved_target->c_str()));
  if (!dir && errno == ENOTDIR) {
    return std::unexpected(ConversationError::bad_request(std::string(kBrowseNotADirectory)));
  }
  if (!dir) {
    return std::unexpected(ConversationError::internal(
        fmt::format("Failed to read directory: {}", common::os_error_text(errno))));
  }
  std::optional<std::string> needle;
  if (search && !search->empty()) needle = base::utf8_to_lower(*search);

  std::vector<ListedEntry> listed;
  while (true) {
    errno = 0;
    const dirent* raw = ::readdir(dir.get());
    if (raw == nullptr) {
      if (errno != 0) {
        return std::unexpected(ConversationError::internal(
            fmt::format("Failed to read directory: {}", common::os_error_text(errno))));
      }
      break;
    }
    std::string_view raw_name(raw->d_name);
    if (raw_name == "." || raw_name == "..") continue;
    std::string name = base::utf8_lossy(raw_name);
    std::string lower_name = base::utf8_to_lower(name);
    // Filtering first keeps skipped entries free of any file-system call,
    // and a broken link the user filtered out cannot fail the listing.
    if (needle && lower_name.find(*needle) == std::string::npos) continue;
    // An entry whose metadata cannot be read (a dangling or looping link, a
    // name that vanished since the read) is left out: one broken link must
    // not hide the rest of the directory.
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), raw->d_name, &st, 0) != 0) continue;
    listed.push_back(
        {std::move(lower_name), {std::move(name), S_ISDIR(st.st_mode) ? "directory" : "file"}});
  }

  std::ranges::stable_sort(listed, [](const ListedEntry& a, const ListedEntry& b) {
    if (a.entry.type != b.entry.type) return a.entry.type < b.entry.type;
    return a.lower_name < b.lower_name;
  });
  std::vector<api_types::WorkspaceEntry> entries;
  entries.reserve(listed.size());
  for (auto& item : listed) entries.push_back(std::move(item.entry));
  return entries;
}

}  // namespace quroui::conversation
