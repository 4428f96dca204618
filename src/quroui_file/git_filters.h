// Files of a workspace's own repository that git keeps through a filter
// driver (`filter=<name>` in its attributes), read and restored as git sees
// them, with no program started. libgit2 runs none of those drivers: it
// would write a Git LFS pointer over the file it stands for, and hash the
// file's real bytes against the pointer. For "lfs" the pointer is computed
// here (lfs_pointer.h) and the content comes from the repository's own LFS
// store: no git or git-lfs process, so nothing a repository configures
// (`lfs.*` extensions, transfer agents and URLs, credential helpers,
// `core.askPass`, `core.sshCommand`, hooks, filters) is ever run or
// contacted. Other drivers are not run either: a file kept through one that
// git is configured to run is refused, not written with the stored
// (cleaned) bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quroui_file/error.h"

struct git_repository;
struct git_oid;

namespace quroui::file::shadow {

// The driver named by the `filter` attribute of `path` (relative to the
// work tree), or nothing when the attribute is unset or not a name.
std::optional<std::string> filter_driver(git_repository* repo, const std::string& path);

// Whether git is configured to run `driver` (filter.<driver>.smudge,
// .clean or .process set).
bool driver_configured(git_repository* repo, const std::string& driver);

// Whether the work tree file `path` (relative to `workspace`), cleaned as
// git-lfs cleans it, is the blob `id`: the pointer to its SHA-256 and size,
// hashed as git hashes a blob. False when it is no regular file or cannot
// be read.
bool lfs_clean_matches(const std::filesystem::path& workspace, const std::string& path,
                       const git_oid& id);

// Writes HEAD's content of the LFS file `path` over the work tree's, taken
// from `<git dir>/lfs/objects/<oid[0:2]>/<oid[2:4]>/<oid>` with its size
// and SHA-256 checked, and returns the path's index entry to HEAD's (as
// `git checkout HEAD -- path`). False, with nothing done, when HEAD holds
// no pointer for the path (the caller restores the stored bytes as they
// are). BadRequest, the file left as it is, when the object is not in the
// store, does not match its pointer, or the pointer names extensions;
// Internal when writing fails.
FileResult<bool> restore_lfs_file(git_repository* repo, const std::filesystem::path& workspace,
                                  const std::string& path);

// The refusal restore_lfs_file would give for `path` (its object missing
// or not matching its pointer, its pointer unreadable or naming
// extensions); success when the path is no LFS file, or HEAD holds no
// pointer for it. Looks only (it reads the object through): a reset asks
// it before it touches the index.
FileResult<void> check_lfs_restorable(git_repository* repo, const std::string& path);

}  // namespace quroui::file::shadow
