// Folders and files that only the user running the server may use: what the
// server keeps in its data directory, its runtime and temporary folders
// (conversations, skills, jobs, teams, state). The umask the host started
// the server with must not decide who else may read or plant files there, so
// everything made through these helpers gets its mode explicitly: folders
// 0700, files 0600, executable files 0700. Files the server writes into a
// user's own workspace are not made here: they keep the user's umask.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace base {

// Creates `dir` and each missing ancestor; every folder this call makes is
// 0700 whatever the umask. Folders that exist keep their mode (a parent may
// be shared on purpose). An error when `dir` is not a folder afterwards.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Creates or truncates the file at `path` and writes `bytes` to it; the file
// is 0600 (0700 when `executable`) afterwards, whatever the umask and the
// mode it had. A link at `path` is not followed (ELOOP).
std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                   bool executable = false);

// Gives every folder and file of the tree at `root` (`root` included) the
// modes above: for a tree the server has just copied or unpacked into its
// own folders, whose entries came with the modes of their source. A file
// that anyone may execute counts as executable. Links are left alone, and
// nothing is followed through them.
std::error_code make_tree_private(const std::filesystem::path& root);

}  // namespace base
