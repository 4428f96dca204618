// The states that git, another program or the machine can leave a
// workspace's repository in, and the answers that tell the user about
// them: each names the cause and what to do about it, where libgit2 alone
// would fail with a text the user cannot act on (or, for the limits of its
// walks, skip files without a word).
//
// All of them look only (lstat, stat, a lock file's presence); none
// changes anything.
#pragma once

#include <climits>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quroui_file/error.h"
#include "quroui_file/shadow_repo.h"

struct git_repository;

namespace quroui::file::shadow {

// The longest path the system takes (PATH_MAX less its terminating NUL).
// libgit2 opens every work-tree file by its full path, so a longer one is
// skipped by its walks and fails everywhere else.
inline constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;
// libgit2's walks give up ("directory nesting too deep") at a folder nested
// deeper than this below the work tree.
inline constexpr std::size_t kMaxFolderDepth = 99;

// BadRequest "Cannot read the work tree of {workspace}: the folder {folder}
// is nested {depth} folders deep, and snapshots read folders at most 99
// deep; …". `folder` is relative to the workspace, without a final '/'.
FileError nested_too_deep(const std::filesystem::path& workspace, std::string_view folder,
                          std::size_t depth);
// BadRequest "Cannot read the work tree of {workspace}: the path {rel} is
// {n} bytes long with the workspace's, and the system takes paths of at
// most 4095 bytes (PATH_MAX); …".
FileError path_too_long(const std::filesystem::path& workspace, std::string_view rel);
// Denied "Cannot read the work tree of {workspace}: the folder {folder}
// cannot be read ({system's text}), and the files of the index in it would
// count as deleted; …" for a folder of tracked files the server's user may
// not list. `folder` is relative to the workspace, its final '/' dropped.
FileError unreadable_folder(const std::filesystem::path& workspace, std::string_view folder,
                            int err);
// The one file `rel` a route names, checked before the file system is
// asked about it: BadRequest "Cannot act on {shown}: its path is {n} bytes
// long with the workspace's, …" when its full path is too long.
FileResult<void> refuse_too_long(const std::filesystem::path& workspace, std::string_view rel,
                                 std::string_view shown);

// When libgit2 refused to open a repository with `code` and `cause` because
// a folder of it belongs to another user (GIT_EOWNER; libgit2 1.5 says
// "config value 'safe.directory' was not found" when none is listed at
// all), the answer that names the owner and the safe.directory command,
// as git's "dubious ownership" does: BadRequest "{what}{workspace}:
// {folder} belongs to another user, {name} (uid {uid}), and git works in a
// folder of another user only once it is listed as safe; if you trust it,
// run: git config --global --add safe.directory {workspace}". nullopt for
// any other failure.
std::optional<FileError> foreign_owner(std::string_view what,
                                       const std::filesystem::path& workspace, int code,
                                       std::string_view cause);

// Conflict "Cannot change the git index of {workspace}: its lock file
// {lock} exists, so another git program may be working in the repository;
// …" while the index's lock file is there. A program that crashed leaves
// the same file behind, so the answer says when removing it is safe.
// Asked before an operation writes anything, so that nothing is half done.
FileResult<void> refuse_locked_index(git_repository* repo);
// The same answer for a libgit2 call that failed with `code`, when that is
// GIT_ELOCKED (the lock appeared after the question above); nullopt
// otherwise.
std::optional<FileError> locked_index(git_repository* repo, int code);

// For a libgit2 call that failed with `code` because the file system
// refused it (libgit2's cause of class OS ends in the system's text of
// EROFS, EACCES or EPERM): file_system_refusal of "{what}: {cause}", which
// names the cause and what to do. nullopt for any other failure.
std::optional<FileError> file_system_refused(int code, std::string_view what);

// NotFound "The workspace folder {workspace} is gone: …" when nothing is at
// the canonical workspace path any more (renamed, moved or removed since
// init).
FileResult<void> refuse_gone_workspace(const std::filesystem::path& workspace);

// Whether the shadow repository of a state in mode Snapshot is gone: no
// folder, or no repository in it (a cleaner of temporary folders removes
// old files and may leave their folders).
bool shadow_gone(const WorkspaceState& state);
// NotFound "The snapshot of {workspace} is gone: its repository {folder}
// was removed …; initialise the snapshot again to take a new baseline".
FileError shadow_gone_error(const WorkspaceState& state);
// What init answers beside the info when it took a new baseline in place
// of one that was gone.
std::string shadow_rebuilt_notice(const WorkspaceState& state);

}  // namespace quroui::file::shadow
