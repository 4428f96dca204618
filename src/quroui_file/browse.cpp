#include "quroui_file/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_file/sandbox.h"

namespace quroui::file {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxBrowseEntries = 500;

// "~", "~/x", "~\x" and "~x" below the home directory; anything else as
// written.
fs::path expand_home(std::string_view text) {
  if (!text.starts_with('~')) return fs::path(text);
  auto home = home_directory();
  if (!home) return fs::path(text);
  text.remove_prefix(1);
  while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
  return text.empty() ? *home : *home / text;
}

std::optional<std::int64_t> modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

struct BrowsedDirStream {
  DIR* dir = nullptr;
  ~BrowsedDirStream() {
    if (dir != nullptr) ::closedir(dir);
  }
};

}  // namespace

BrowseRoots::BrowseRoots(Provider provider) : shared_(std::make_shared<Shared>()) {
  shared_->provider = std::move(provider);
}

const std::vector<std::filesystem::path>& BrowseRoots::get() const {
  std::call_once(shared_->once, [&] { shared_->roots = shared_->provider(); });
  return shared_->roots;
}

std::string to_response_path(const std::filesystem::path& path) {
  std::string text = base::utf8_lossy(path.native());
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

std::vector<fs::path> default_browse_roots() {
  std::vector<fs::path> roots;
  std::error_code ec;
  if (fs::path cwd = fs::current_path(ec); !ec) roots.push_back(std::move(cwd));
  if (auto home = home_directory()) roots.push_back(std::move(*home));
  roots.emplace_back("/");
  for (auto& root : roots) {
    if (auto resolved = resolve_path(root)) root = std::move(*resolved);
  }
  std::ranges::sort(roots);
  roots.erase(std::ranges::unique(roots).begin(), roots.end());
  return roots;
}

FileResult<fs::path> resolve_browse_path(std::string_view request, const BrowseRoots& roots) {
  if (request.find('\0') != std::string_view::npos) {
    return std::unexpected(FileError::BadRequest("path contains null byte"));
  }
  const std::string shown = base::utf8_lossy(request);
  auto resolved = resolve_path(expand_home(base::trim_unicode(request)));
  if (!resolved) {
    if (resolved.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(FileError::NotFound(fmt::format("path not found: {}", shown)));
    }
    return std::unexpected(FileError::BadRequest(fmt::format(
        "cannot resolve path '{}': {}", shown, common::os_error_text(resolved.error()))));
  }
  if (!containing_root(*resolved, roots.get())) {
    return std::unexpected(FileError::PathOutsideSandbox(
        fmt::format("path '{}' is outside the allowed sandbox", shown), "directory", "browse"));
  }
  return std::move(*resolved);
}

FileResult<BrowseDirectoryResponse> list_directory(const fs::path& dir, bool show_files,
                                                   const BrowseRoots& roots) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(FileError::NotFound(
        fmt::format("cannot access directory: {}", common::os_error_text(errno))));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(FileError::BadRequest("path is not a directory"));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  BrowsedDirStream stream{fd < 0 ? nullptr : ::fdopendir(fd)};
  if (stream.dir == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(
        FileError::Internal(fmt::format("readdir failed: {}", common::os_error_text(error))));
  }

  BrowseDirectoryResponse response;
  for (const dirent* entry = ::readdir(stream.dir); entry != nullptr;
       entry = ::readdir(stream.dir)) {
    const std::string_view name(entry->d_name);
    if (name.starts_with('.')) continue;
    // The entry's target decides, so a link to a folder is a folder and a
    // dangling link is left out.
    struct stat target {};
    if (::fstatat(fd, entry->d_name, &target, 0) != 0) continue;
    const bool is_dir = S_ISDIR(target.st_mode);
    if (!is_dir && !show_files) continue;
    response.items.push_back({.name = base::utf8_lossy(name),
                              .path = to_response_path(dir / name),
                              .is_directory = is_dir,
                              .is_file = S_ISREG(target.st_mode),
                              .size = static_cast<std::uint64_t>(target.st_size),
                              .modified = modified_ms(target)});
  }
  std::ranges::stable_sort(response.items, [](const BrowseEntry& a, const BrowseEntry& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.name < b.name;
  });
  if (response.items.size() > kMaxBrowseEntries) {
    response.items.resize(kMaxBrowseEntries);
    response.truncated = true;
  }
  if (fs::path parent = dir.parent_path(); parent != dir && !parent.empty()) {
    response.can_go_up = containing_root(parent, roots.get()).has_value();
    response.parent_path = to_response_path(parent);
  }
  response.current_path = to_response_path(dir);
  return response;
}

FileResult<BrowseDirectoryResponse> browse(std::optional<std::string> path, bool show_files,
                                           const BrowseRoots& roots) {
  std::string request;
  if (path && !base::trim_unicode(*path).empty()) {
    request = std::string(base::trim_unicode(*path));
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) {
      return std::unexpected(
          FileError::Internal(fmt::format("cannot read cwd: {}", common::os_error_text(ec))));
    }
    request = base::utf8_lossy(cwd.native());
  }
  auto dir = resolve_browse_path(request, roots);
  if (!dir) return std::unexpected(dir.error());
  return list_directory(*dir, show_files, roots);
}

}  // namespace quroui::file
