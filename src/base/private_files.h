// Folders and files that only the user running the server may use: what the
// server keeps in its data directory, its runtime and temporary folders
// (conversations, skills, jobs, teams, state). The umask the host started
// the server with must not decide who else may read or plant files there, so
// everything made through these helpers gets its mode explicitly: folders
// 0700, files 0600, executable files 0700. Files the server writes into a
// user's own workspace are not made here: they keep the user's umask.
#pragma once

#include <sys/types.h>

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

// What `claim_private_entry` found at a path.
struct EntryClaim {
  enum class Kind {
    kMissing,    // nothing there (nor a link)
    kOwn,        // the user's own (or root's), and nobody else may change it
    kTightened,  // the user's own; group or others could write it, now they cannot
    kForeign,    // another user owns it (root: and others may write it): not for
                 // the server to use
    kFailed,     // it could not be examined or tightened
  };
  Kind kind = Kind::kMissing;
  // The path that was judged: the entry, or for a link what it leads to
  // (for a link that leads nowhere yet, the folder its target would go in;
  // for a link another user made, the link itself).
  std::filesystem::path subject;
  uid_t owner = 0;      // kForeign: who owns `subject`
  mode_t old_mode = 0;  // kTightened: the mode bits before and after
  mode_t new_mode = 0;
  std::error_code error;  // kFailed
};

// Checks that the folder or file at `path` belongs to the user the process
// runs as (its effective uid), or to root with no write access for group
// or others, so that nobody else may change it: a folder the server keeps
// its own data in, or a file of it, that another user could plant or swap
// entries in. Links are followed: a link is the user's own when the user
// (or root) made it and what it leads to is the user's own (a folder moved
// to another disk on purpose). An entry of the user's that group or others
// may write gets the private mode (folders 0700, files 0600, executable
// files 0700); one another user owns is left as it is.
EntryClaim claim_private_entry(const std::filesystem::path& path);

}  // namespace base
