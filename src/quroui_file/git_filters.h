// Files of a workspace's own repository that git keeps through a filter
// driver (`filter=<name>` in its attributes), read and restored as git sees
// them. libgit2 runs none of those drivers: it would write a Git LFS
// pointer over the file it stands for, and hash the file's real bytes
// against the pointer. For "lfs" the real git command line does the work,
// with the driver pinned to the git-lfs found on PATH (never a command the
// repository's own configuration names), hooks and fsmonitor off. Other
// drivers are not run: a file kept through one that git is configured to
// run is refused, not written with the stored (cleaned) bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quroui_file/error.h"

struct git_repository;

namespace quroui::file::shadow {

// The driver named by the `filter` attribute of `path` (relative to the
// work tree), or nothing when the attribute is unset or not a name.
std::optional<std::string> filter_driver(git_repository* repo, const std::string& path);

// Whether git is configured to run `driver` (filter.<driver>.smudge,
// .clean or .process set).
bool driver_configured(git_repository* repo, const std::string& driver);

// Writes HEAD's content of `path` over the work tree file, through git-lfs,
// and returns the index entry of that path to HEAD's (`git checkout HEAD --
// path`). BadRequest, the file untouched, when git or git-lfs is not
// installed; Internal when git fails.
FileResult<void> checkout_lfs_file(const std::filesystem::path& workspace,
                                   const std::string& path);

// The blob ids git would store for each of `paths` (relative to the work
// tree) as they are now, cleaned through git-lfs; nothing for all of them
// when git or git-lfs is missing or git fails.
std::optional<std::vector<std::string>> lfs_clean_ids(const std::filesystem::path& workspace,
                                                      const std::vector<std::string>& paths);

}  // namespace quroui::file::shadow
