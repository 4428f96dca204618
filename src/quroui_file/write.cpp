// Writing files and copying them into a workspace. Both replace their
// target through a synced sibling, so a failure half-way (a full disk, a
// size limit) leaves the old file as it was instead of truncated.
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "base/utf8.h"
#include "quroui_api_types/websocket.h"
#include "quroui_common/os_error.h"
#include "quroui_file/beneath.h"
#include "quroui_file/write_support.h"

namespace quroui::file {
namespace fs = std::filesystem;

namespace detail {
namespace {

// Names of the siblings a replacement is written to; a draw that is taken
// is somebody else's file, so another is drawn.
// Out of line: inlined into a coroutine, its thread-local's address could
// outlive a resumption on another thread (see the top CMakeLists.txt).
[[gnu::noinline]] std::string sibling_name() {
  thread_local std::mt19937_64 draw{std::random_device{}()};
  return fmt::format(".quroui-{:016x}.tmp", draw());
}

}  // namespace

std::error_code errno_code() { return {errno, std::system_category()}; }

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code replace_file(int dir, const std::string& name, std::optional<Keep> keep,
                             const std::function<std::error_code(int fd)>& fill) {
  std::string sibling;
  UniqueFd fd;
  for (;;) {
    sibling = sibling_name();
    const int raw =
        ::openat(dir, sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (raw >= 0) {
      fd = UniqueFd(raw);
      break;
    }
    if (errno != EEXIST) return errno_code();
  }
  std::error_code ec;
  if (keep) {
    // Only root may give a file away, and failing to is no reason to
    // refuse the write. The bits come after it: chown clears set-id bits.
    if (keep->owner) (void)::fchown(fd.get(), keep->owner->first, keep->owner->second);
    if (::fchmod(fd.get(), keep->mode) != 0) ec = errno_code();
  }
  if (!ec) ec = fill(fd.get());
  if (!ec && ::fsync(fd.get()) != 0) ec = errno_code();
  // close() reports what a network file system kept back until now.
  if (!ec && ::close(fd.release()) != 0) ec = errno_code();
  if (!ec && ::renameat(dir, sibling.c_str(), dir, name.c_str()) != 0) ec = errno_code();
  if (ec) ::unlinkat(dir, sibling.c_str(), 0);
  return ec;
}

bool holds_allowed_root(const fs::path& resolved, const Roots& roots) {
  for (const auto& root : roots) {
    if (is_within(root, resolved)) return true;
    if (auto canon = resolve_path(root); canon && is_within(*canon, resolved)) return true;
  }
  return false;
}

void publish_content_update(FileService& service, const fs::path& resolved,
                            std::optional<std::string> content, const std::string& workspace,
                            ContentUpdateOperation operation) {
  const auto canon = resolve_path(fs::path(workspace));
  const fs::path base = canon ? *canon : fs::path(workspace);
  std::string relative = path_text(resolved);
  if (is_within(resolved, base)) {
    const fs::path rest = resolved.lexically_relative(base);
    relative = rest == "." ? std::string() : path_text(rest);
  }
  ContentUpdateEvent event{.file_path = path_text(resolved),
                           .content = std::move(content),
                           .workspace = workspace,
                           .relative_path = std::move(relative),
                           .operation = operation};
  if (const auto& events = service.options().events) {
    events->broadcast(api_types::make_ordered_event(kContentUpdateEvent, event));
  }
  // Resolved again: the event goes out first, and a workspace made or
  // removed meanwhile is judged as it is now.
  if (auto again = resolve_path(fs::path(workspace))) service.invalidate_cache(path_text(*again));
}

}  // namespace detail

namespace {

using detail::errno_code;

// The kernel gives up on a chain of links after as many.
constexpr int kMaxLinkHops = 40;

FileError cannot_write(const fs::path& path, const std::error_code& ec) {
  return os_failure(ec.value(), fmt::format("cannot write file '{}': {}", path_text(path),
                                            common::os_error_text(ec)));
}

std::expected<fs::path, std::error_code> read_link_at(int dir, const std::string& name) {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(errno_code());
  if (static_cast<std::size_t>(n) == buffer.size()) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

// Where a write of `target` lands, with the directory that holds it and
// the bits an existing file keeps.
struct WriteTarget {
  fs::path path;
  ParentDir parent;
  std::optional<detail::Keep> keep;
};

// The sandbox checked only the folder of a write, so the final name may be
// a link. It is written through only when what it leads to (each further
// link checked the same way) lies inside a root; anything else is refused
// as outside, whatever the link's text says.
FileResult<WriteTarget> locate_write_target(const Roots& roots, fs::path target,
                                            const std::string& sent) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    auto parent = open_parent_beneath(roots, target);
    if (!parent) return std::unexpected(cannot_write(target, parent.error()));
    struct stat st {};
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(cannot_write(target, errno_code()));
      return WriteTarget{std::move(target), std::move(*parent), std::nullopt};
    }
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(cannot_write(target, std::make_error_code(std::errc::is_a_directory)));
    }
    if (!S_ISLNK(st.st_mode)) {
      return WriteTarget{std::move(target), std::move(*parent),
                         detail::Keep{.mode = static_cast<mode_t>(st.st_mode & 07777),
                                      .owner = std::pair(st.st_uid, st.st_gid)}};
    }
    auto link = read_link_at(parent->dir.get(), parent->name);
    if (!link) return std::unexpected(cannot_write(target, link.error()));
    const fs::path next = link->is_absolute() ? *link : target.parent_path() / *link;
    auto checked = validate_path_for_write(next.native(), roots);
    if (!checked) {
      return std::unexpected(FileError::PathOutsideSandbox(
          fmt::format("path '{}' is outside the allowed sandbox", base::utf8_lossy(sent)), "path",
          "write"));
    }
    target = std::move(*checked);
  }
  return std::unexpected(cannot_write(target, std::error_code(ELOOP, std::system_category())));
}

FileResult<bool> write_file_sync(const Roots& roots, const fs::path& resolved,
                                 const std::string& data, const std::string& sent) {
  auto target = locate_write_target(roots, resolved, sent);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto ec = detail::replace_file(target->parent.dir.get(), target->parent.name, target->keep,
                                       [&data](int fd) { return detail::write_all(fd, data); });
  if (ec) return std::unexpected(cannot_write(target->path, ec));
  return true;
}

std::error_code copy_bytes(int from, int to) {
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    if (n == 0) return {};
    if (auto ec = detail::write_all(to, std::string_view(buffer.data(), n))) return ec;
  }
}

// The folder `rel` below the workspace, each missing part made (0777 less
// the umask); a part that is a link or not a folder stops it.
std::expected<UniqueFd, std::error_code> make_folders(const Roots& roots, const fs::path& workspace,
                                                      const fs::path& rel) {
  auto current = open_beneath(roots, workspace, O_PATH | O_DIRECTORY);
  if (!current) return std::unexpected(current.error());
  UniqueFd dir = std::move(*current);
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(errno_code());
    }
    const int next =
        ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(errno_code());
    dir = UniqueFd(next);
  }
  return dir;
}

// Copies the open regular file `source` (at `source_path`, with `info`) to
// `workspace`/`rel`, replacing what is there.
FileResult<void> copy_single_file_sync(const Roots& roots, int source, const struct stat& info,
                                       const fs::path& source_path, const fs::path& workspace,
                                       const fs::path& rel) {
  const fs::path destination = workspace / rel;
  auto dir = make_folders(roots, workspace, rel.parent_path());
  if (!dir) {
    return std::unexpected(os_failure(
        dir.error().value(), fmt::format("cannot create directory '{}': {}",
                                         path_text(destination.parent_path()),
                                         common::os_error_text(dir.error()))));
  }
  const std::string name = rel.filename().native();
  // A file copied onto itself: it already holds what it should, and
  // replacing it from itself would gain nothing.
  struct stat existing {};
  if (::fstatat(dir->get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      existing.st_dev == info.st_dev && existing.st_ino == info.st_ino) {
    return {};
  }
  const auto ec = detail::replace_file(
      dir->get(), name, detail::Keep{.mode = static_cast<mode_t>(info.st_mode & 07777)},
      [source](int fd) { return copy_bytes(source, fd); });
  if (ec) {
    return std::unexpected(
        os_failure(ec.value(), fmt::format("cannot copy '{}' to '{}': {}", path_text(source_path),
                                           path_text(destination), common::os_error_text(ec))));
  }
  return {};
}

// One entry of a copy batch; false puts it in the failed list (why goes
// no further).
bool copy_entry(const Roots& roots, const std::string& entry, const fs::path& workspace,
                const std::optional<fs::path>& source_root) {
  auto source = validate_path(entry, roots);
  if (!source) return false;
  // Non-blocking, so that a named pipe is refused instead of waited on.
  auto fd = open_beneath(roots, *source, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  fs::path rel = source->filename();
  if (source_root && is_within(*source, *source_root))
    rel = source->lexically_relative(*source_root);
  if (rel.empty() || rel == ".") return false;
  return copy_single_file_sync(roots, fd->get(), info, *source, workspace, rel).has_value();
}

CopyResult copy_batch(const Roots& roots, const std::vector<std::string>& entries,
                      const fs::path& workspace, const std::optional<fs::path>& source_root) {
  CopyResult result;
  for (const auto& entry : entries) {
    if (copy_entry(roots, entry, workspace, source_root)) {
      result.copied.push_back(entry);
    } else {
      result.failed.push_back(entry);
    }
  }
  return result;
}

}  // namespace

base::Task<FileResult<bool>> FileService::write_file(std::string path, std::string data,
                                                     std::string workspace) {
  if (has_traversal(path)) co_return std::unexpected(traversal_error(path));
  if (auto refused = refuse_nul_paths({workspace}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto resolved = validate_path_for_write(path, options_.allowed_roots);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto bytes = std::make_shared<const std::string>(std::move(data));
  auto job = [roots = options_.allowed_roots, target = *resolved, bytes, sent = path] {
    return write_file_sync(roots, target, *bytes, sent);
  };
  auto written = co_await run_file_job<bool>("write file", std::move(job));
  if (!written) co_return std::unexpected(std::move(written.error()));
  std::optional<std::string> content = std::nullopt;
  if (base::is_valid_utf8(*bytes)) content = *bytes;
  detail::publish_content_update(*this, *resolved, std::move(content), workspace,
                                 ContentUpdateOperation::Write);
  co_return true;
}

base::Task<FileResult<CopyResult>> FileService::copy_files_to_workspace(
    std::vector<std::string> file_paths, std::string workspace,
    std::optional<std::string> source_root) {
  // An entry is checked only once the job reaches it, where a failure just
  // lists it as failed; a cut path would be copied instead.
  if (auto refused = refuse_nul_paths(file_paths); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  if (auto refused = refuse_nul_paths({workspace, source_root}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto resolved_workspace = validate_path(workspace, options_.allowed_roots);
  if (!resolved_workspace) co_return std::unexpected(std::move(resolved_workspace.error()));
  std::optional<fs::path> resolved_root = std::nullopt;
  if (source_root) {
    auto root = validate_path(*source_root, options_.allowed_roots);
    if (!root) co_return std::unexpected(std::move(root.error()));
    resolved_root = std::move(*root);
  }
  auto job = [roots = options_.allowed_roots, entries = std::move(file_paths),
              target = *resolved_workspace, resolved_root]() -> FileResult<CopyResult> {
    return copy_batch(roots, entries, target, resolved_root);
  };
  auto result = co_await run_file_job<CopyResult>("copy", std::move(job));
  co_return result;
}

}  // namespace quroui::file
