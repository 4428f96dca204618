// The repository work under the snapshot service: plain blocking functions,
// each run inside one job on the blocking pool, each on a repository handle
// of its own (opened per operation, never shared or cached). Every failure
// is a FileError with a fixed message; libgit2's own description or the
// operating system's error text fills its "{}".
//
// A shadow repository lives in "<temp>/quroui/quroui-snapshot-<16 hex>",
// named by the SipHash-1-3 of the canonical workspace text, so one
// workspace maps to the same folder on every run. Its git directory is
// "<folder>/.git", its work tree (core.worktree) the workspace, and its
// single commit the baseline. The temporary directory may be shared with
// other users: "quroui" there is the server's private folder (0700, the
// user's own, refused by name otherwise), so nobody else can take a
// shadow folder's name; the folder itself is made 0700 and used only
// while it is a real directory owned by this process's effective user;
// anything else there is refused and is never removed or written through.
//
// A workspace's own repository is used only while its work tree is the
// workspace (not a bare repository, no `core.worktree` or `.git` file
// leading elsewhere); otherwise BadRequest, naming the work tree.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_file/error.h"
#include "quroui_file/snapshot.h"

struct git_repository;

namespace quroui::file::shadow {

// What the service keeps per initialised workspace.
struct WorkspaceState {
  // The folder every operation opens: the shadow folder in mode Snapshot,
  // the canonical workspace in mode GitRepo.
  std::string repo_path;
  std::filesystem::path workspace_path;
  SnapshotMode mode = SnapshotMode::Snapshot;
  // The repository's git directory, canonical: every text or path that
  // leads to one repository leads to this one folder, which keys the lock
  // that keeps the repository's index to one writer at a time.
  std::filesystem::path git_dir;
};

struct RepositoryCloser {
  void operator()(git_repository* repo) const;
};
using Repository = std::unique_ptr<git_repository, RepositoryCloser>;

// Sets up libgit2's global state once; every function below calls it. It
// is never torn down, as jobs may run until exit. Call it first on a
// long-lived thread: the TLS libraries that libgit2 starts keep per-thread
// state for the thread that starts them.
void ensure_libgit2();

// Tests only: run once a baseline's own walk has listed the work tree,
// before it reads any file of it.
void set_baseline_walk_hook_for_testing(std::function<void()> hook);

// The 120 bytes of the shadow repository's info/exclude.
extern const std::string_view kShadowExclude;

// "<temp_dir>/quroui/quroui-snapshot-<16 hex>" for the canonical workspace
// text. Touches nothing on disk.
std::filesystem::path temp_repo_path(const std::filesystem::path& temp_dir,
                                     std::string_view workspace_text);

// The canonical form of the workspace text: NotFound "Workspace not found:
// {text}" when nothing is there (links followed), Internal "Failed to
// canonicalize workspace path {text}: {}".
FileResult<std::filesystem::path> resolve_workspace(std::string_view workspace);

// Rebuilds the shadow folder from scratch and commits the workspace's
// non-ignored files into it as "Initial snapshot". A failure after the
// folder was made leaves it half-built; the next build removes it.
FileResult<void> init_snapshot_repo(const std::filesystem::path& workspace,
                                    const std::filesystem::path& shadow_dir);

struct PreparedWorkspace {
  WorkspaceState state;
  SnapshotInfo info;
};
// A workspace seen for the first time, already canonical: mode GitRepo when
// it holds a `.git` entry, else a freshly built shadow repository under
// `temp_dir`.
FileResult<PreparedWorkspace> prepare_workspace(const std::filesystem::path& canonical,
                                                const std::filesystem::path& temp_dir);

// Deletes the shadow folder with everything in it; nothing there is
// success, a folder that is not ours is Internal and stays.
FileResult<void> remove_shadow_dir(const std::filesystem::path& shadow_dir);

FileResult<Repository> open_repo(const WorkspaceState& state);

// The branch HEAD names in mode GitRepo; none in mode Snapshot or when HEAD
// cannot be read.
SnapshotInfo build_info(SnapshotMode mode, git_repository* repo);

// One file of `workspace` (the canonical workspace, the repository's work
// tree) as the repository calls below take it: relative to the workspace
// and normalised ("a/./b" is "a/b", an absolute path inside the workspace
// made relative). Refused with BadRequest, as the git command line refuses
// them: a NUL byte (nul_path_error); a ".." component or an absolute path
// outside the workspace, "Path is outside the workspace: {}"; a folder on
// the way that is a symbolic link, "Path is beyond a symbolic link: {}",
// since git would read or write the file wherever the link leads. The final
// component may be missing or a link itself (git stores the link). Looks
// only, changes nothing.
FileResult<std::string> workspace_file_path(const std::filesystem::path& workspace,
                                            const std::string& file_path);

// The operations that name a file check it with workspace_file_path first
// and answer its refusal; nothing is read or written then.
FileResult<std::vector<std::string>> list_branches(git_repository* repo);
// The baseline's object for `file_path`, from its header alone: nullopt
// when the baseline has no commit or lacks the file; BadRequest "file '{}'
// exceeds 256 MB limit ({} bytes)" above the file reads' limit, as a read
// of the file answers.
struct BaselineObject {
  std::string id;  // hex
  std::size_t size = 0;
};
FileResult<std::optional<BaselineObject>> find_baseline(git_repository* repo,
                                                        const std::filesystem::path& workspace,
                                                        const std::string& file_path);
// The object's bytes, read whole once and handed out where they were read
// (`owner` keeps them); nullopt when they are not UTF-8.
FileResult<std::optional<BaselineText>> read_baseline_text(git_repository* repo,
                                                           const BaselineObject& object);
// Compare. In mode Snapshot a repository nested in the folder is listed
// file by file; in mode GitRepo an LFS file whose cleaned content is the
// index's is not listed (touched, not changed).
FileResult<CompareResult> parse_statuses(git_repository* repo, const WorkspaceState& state);
FileResult<void> stage_single_file(git_repository* repo, const std::filesystem::path& workspace,
                                   const std::string& file_path);
// In mode Snapshot the files of nested repositories are staged as the
// folder's own; in mode GitRepo nested repositories are left out.
FileResult<void> stage_all_with_deletions(git_repository* repo, SnapshotMode mode);
// Before the first commit an unstaged entry goes from the index, as
// `git rm --cached` and `git reset` remove it.
FileResult<void> unstage_single_file(git_repository* repo, const std::filesystem::path& workspace,
                                     const std::string& file_path);
FileResult<void> unstage_all_files(git_repository* repo);

// The checked path (workspace_file_path) when `file_path` may be discarded
// in `workspace`; for Create also BadRequest when the target is the
// workspace itself or its folder resolves outside it. Looks only, changes
// nothing.
FileResult<std::string> check_discard_path(const std::filesystem::path& workspace,
                                           const std::string& file_path,
                                           FileChangeOperation operation);
// HEAD's file at the checked path `rel` (`file_path` as sent, for the
// messages), which a discard of a "modify" or "delete" writes back: the
// error when there is none to write. An unborn HEAD (an orphan branch, or
// before the first commit) is BadRequest "Cannot restore {path}: the
// branch {name} has no commit yet (…)"; HEAD without that file, or with a
// folder there, the discard's own answers. Looks only, changes nothing.
FileResult<void> check_head_file(git_repository* repo, const std::string& rel,
                                 const std::string& file_path);
// `file_path`'s index entry given back to HEAD's, as unstage_single_file
// does (its own failure dropped: the entry may be HEAD's already or
// impossible to reset), then `then`; when `then` fails, the entry is put
// back as it was, so that a failed reset leaves the index as it found it.
FileResult<void> unstage_then(git_repository* repo, const std::filesystem::path& workspace,
                              const std::string& file_path,
                              const std::function<FileResult<void>()>& then);

// Whether the index holds `file_path` in conflict (an unresolved merge);
// false for a path workspace_file_path refuses.
bool in_conflict(git_repository* repo, const std::filesystem::path& workspace,
                 const std::string& file_path);
// check_discard_path, then the discard itself. In mode GitRepo a file kept
// through Git LFS is restored from the repository's own LFS store
// (git_filters.h). A file in conflict is discarded as `git checkout HEAD --
// <file>` does, whatever `operation` says: HEAD's file back in the index
// and the work tree; where HEAD holds none, its entry and the file go.
FileResult<void> discard_single_file(git_repository* repo, const WorkspaceState& state,
                                     const std::string& file_path, FileChangeOperation operation);

}  // namespace quroui::file::shadow
