#include "quroui_file/git_states.h"

#include <fmt/format.h>
#include <git2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_file/index_lock.h"
#include "quroui_file/sandbox.h"

namespace quroui::file::shadow {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitStatesLog = "quroui_file::snapshot";

std::size_t full_length(const fs::path& workspace, std::string_view rel) {
  return workspace.native().size() + 1 + rel.size();
}

// The user's name for `uid`, as `ls -l` shows it; empty when none is known.
std::string user_name(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return {};
  }
  return found->pw_name;
}

// The work tree the repository serves, as the user named it: without the
// final '/' libgit2 keeps.
std::string work_tree_text(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  std::string text = base::utf8_lossy(workdir != nullptr ? workdir : git_repository_path(repo));
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool is_gone(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

FileError nested_too_deep(const fs::path& workspace, std::string_view folder, std::size_t depth) {
  return FileError::BadRequest(fmt::format(
      "Cannot read the work tree of {}: the folder {} is nested {} folders deep, and snapshots "
      "read folders at most {} deep; move it higher up, or list it in .gitignore",
      path_text(workspace), base::utf8_lossy(folder), depth, kMaxFolderDepth));
}

FileError path_too_long(const fs::path& workspace, std::string_view rel) {
  return FileError::BadRequest(fmt::format(
      "Cannot read the work tree of {}: the path {} is {} bytes long with the workspace's, and "
      "the system takes paths of at most {} bytes (PATH_MAX); shorten or move it, or list it in "
      ".gitignore",
      path_text(workspace), base::utf8_lossy(rel), full_length(workspace, rel), kMaxPathBytes));
}

FileError unreadable_folder(const fs::path& workspace, std::string_view folder, int err) {
  if (folder.ends_with('/')) folder.remove_suffix(1);
  return FileError::Denied(fmt::format(
      "Cannot read the work tree of {}: the folder {} cannot be read ({}), and the files of the "
      "index in it would count as deleted; give the server's user the permission to read it "
      "(chmod, chown) and try again",
      path_text(workspace), base::utf8_lossy(folder), common::os_error_text(err)));
}

FileResult<void> refuse_too_long(const fs::path& workspace, std::string_view rel,
                                 std::string_view shown) {
  if (full_length(workspace, rel) <= kMaxPathBytes) return {};
  return std::unexpected(FileError::BadRequest(fmt::format(
      "Cannot act on {}: its path is {} bytes long with the workspace's, and the system takes "
      "paths of at most {} bytes (PATH_MAX); shorten or move it",
      base::utf8_lossy(shown), full_length(workspace, rel), kMaxPathBytes)));
}

std::optional<FileError> foreign_owner(std::string_view what, const fs::path& workspace, int code,
                                       std::string_view cause) {
  const bool ownership =
      code == GIT_EOWNER ||
      (code == GIT_ENOTFOUND && cause.find("safe.directory") != std::string_view::npos);
  if (!ownership) return std::nullopt;
  // libgit2 looks at the work tree, then the `.git` entry, then the git
  // folder it leads to; the first that is not ours is the one to name.
  const uid_t me = ::geteuid();
  fs::path owned = workspace;
  uid_t owner = me;
  struct stat st {};
  if (::stat(workspace.c_str(), &st) == 0 && st.st_uid != me) {
    owner = st.st_uid;
  } else if (::lstat((workspace / ".git").c_str(), &st) == 0 && st.st_uid != me) {
    owned = workspace / ".git";
    owner = st.st_uid;
  } else if (auto git_dir = resolve_path(workspace / ".git");
             git_dir && ::stat(git_dir->c_str(), &st) == 0 && st.st_uid != me) {
    owned = *git_dir;
    owner = st.st_uid;
  }
  const std::string name = user_name(owner);
  const std::string who = name.empty() ? fmt::format("uid {}", owner)
                                       : fmt::format("{} (uid {})", base::utf8_lossy(name), owner);
  const std::string shown = path_text(workspace);
  base::log::warn(kGitStatesLog, "refusing a repository of another user",
                  {{"path", shown}, {"owner", who}, {"cause", std::string(cause)}});
  return FileError::BadRequest(fmt::format(
      "{}{}: {} belongs to another user, {}, and git works in a folder of another user only once "
      "it is listed as safe; if you trust it, run: git config --global --add safe.directory {}",
      what, shown, path_text(owned), who, shown));
}

namespace {

FileError locked_index_error(git_repository* repo) {
  const std::string lock = base::utf8_lossy(std::string(git_repository_path(repo)) + "index.lock");
  return FileError::Conflict(fmt::format(
      "Cannot change the git index of {}: its lock file {} exists, so another git program may "
      "be working in the repository; wait until it is done, or, if no git program is running, "
      "remove {} and try again",
      work_tree_text(repo), lock, lock));
}

}  // namespace

FileResult<void> refuse_locked_index(git_repository* repo) {
  // The lock file of the write under way on this thread is the server's own.
  if (HeldIndex::held_here(git_repository_path(repo))) return {};
  const std::string lock = std::string(git_repository_path(repo)) + "index.lock";
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0) return {};
  return std::unexpected(locked_index_error(repo));
}

std::optional<FileError> locked_index(git_repository* repo, int code) {
  if (code != GIT_ELOCKED) return std::nullopt;
  return locked_index_error(repo);
}

std::optional<FileError> file_system_refused(int code, std::string_view what) {
  if (code == 0) return std::nullopt;
  const git_error* e = git_error_last();
  if (e == nullptr || e->klass != GIT_ERROR_OS || e->message == nullptr) return std::nullopt;
  // libgit2 appends strerror's text to what it was doing; its errno is
  // gone by the time the call returns.
  const std::string_view cause = e->message;
  for (const int err : {EROFS, EACCES, EPERM}) {
    if (cause.ends_with(std::error_code(err, std::system_category()).message())) {
      // With its number, as the server's own calls tell a system error.
      return file_system_refusal(err, fmt::format("{}: {} (os error {})", what, cause, err));
    }
  }
  return std::nullopt;
}

FileResult<void> refuse_gone_workspace(const fs::path& workspace) {
  struct stat st {};
  if (::stat(workspace.c_str(), &st) == 0 || !is_gone(errno)) return {};
  return std::unexpected(FileError::NotFound(
      fmt::format("The workspace folder {} is gone: it was renamed, moved or removed after its "
                  "snapshot began; put it back, or open the folder where it is now",
                  path_text(workspace))));
}

bool shadow_gone(const WorkspaceState& state) {
  if (state.mode != SnapshotMode::Snapshot) return false;
  // HEAD is the one file every repository has; a cleaner that takes files
  // by age takes it with the rest.
  struct stat st {};
  return ::lstat((fs::path(state.repo_path) / ".git" / "HEAD").c_str(), &st) != 0 && is_gone(errno);
}

FileError shadow_gone_error(const WorkspaceState& state) {
  return FileError::NotFound(fmt::format(
      "The snapshot of {} is gone: its repository {} was removed (a cleaner of temporary folders "
      "may have deleted it), and the baseline with it; initialise the snapshot again to take a "
      "new baseline",
      path_text(state.workspace_path), base::utf8_lossy(state.repo_path)));
}

std::string shadow_rebuilt_notice(const WorkspaceState& state) {
  return fmt::format(
      "The snapshot of {} was gone (its repository {} had been removed); a new baseline was "
      "taken now",
      path_text(state.workspace_path), base::utf8_lossy(state.repo_path));
}

}  // namespace quroui::file::shadow
