// The two read-only views of a workspace behind the file service's tree
// and list operations, as blocking calls: the two-level tree of a directory
// and the flat list of every file below a root under its ignore files. Both
// read from directory descriptors opened beneath the matched root and never
// follow a link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "quroui_file/error.h"
#include "quroui_file/sandbox.h"
#include "quroui_file/types.h"

namespace quroui::file {

// The entries of the canonical `dir` and, for each subdirectory, its own
// entries (each with no children), directories first, then by name byte by
// byte; nothing filtered, links not followed (a link to a directory is not a
// directory). Relative paths are taken against the canonical `root`. Only
// `dir` itself must be readable: BadRequest "cannot read directory '{}':
// {}"; a subdirectory that cannot be opened has no children.
FileResult<std::vector<DirOrFile>> build_dir_tree_sync(const Roots& roots,
                                                       const std::filesystem::path& dir,
                                                       const std::filesystem::path& root);

// Most files one list holds; the walk stops when it has that many.
inline constexpr std::size_t kMaxWorkspaceFiles = 20'000;

// The files below the canonical `root`, which lies inside one of `roots`
// (a root that is itself a file gives that file, with an empty relative
// path). Depth first, each directory's entries in the order the file system
// yields them, a directory's contents right after it; at most
// kMaxWorkspaceFiles, the first ones of that order.
//
// The rules: ".gitignore" and then ".ignore" of every directory from the
// file-system root down to each entry's directory, the nearer file deciding
// first, and below them all the info/exclude of the repository that holds
// `root` (the nearest ".git" directory upwards). The user's global excludes
// are not read, and ".git" itself is walked like any other directory. An
// excluded directory is not entered.
//
// Links are never followed into: a link to a file is listed, a link to a
// directory or one that leads nowhere is not. Never fails: whatever cannot
// be read is logged as a warning and skipped.
std::vector<WorkspaceFlatFile> list_workspace_files_sync(const Roots& roots,
                                                         const std::filesystem::path& root);

}  // namespace quroui::file
