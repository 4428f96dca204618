// Folders and files that only the user running the server may use: what the
// server keeps in its data directory, its runtime and temporary folders
// (conversations, skills, jobs, teams, state). The umask the host started
// the server with must not decide who else may read or plant files there, so
// everything made through these helpers gets its mode explicitly: folders
// 0700, files 0600, executable files 0700. Files the server writes into a
// user's own workspace are not made here: they keep the user's umask.
#pragma once

#include <sys/stat.h>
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

// What `examine_private_entry` found at a path.
struct EntryClaim {
  enum class Kind {
    kMissing,  // nothing there (nor a link)
    kOwn,      // the user's own, and nobody else may change it
    kLoose,    // the user's own; group or others may write it: `new_mode` closes it
    kShared,   // a folder shared on purpose (sticky, or a group folder with
               // the set-group-id bit), whoever owns it: not to be made private
               // nor taken for one's own
    kForeign,  // another user owns it (root too, for a user who is not root):
               // not for the server to use
    kFailed,   // it could not be examined
  };
  Kind kind = Kind::kMissing;
  // The path that was judged: the entry, or for a link what it leads to
  // (for a link that leads nowhere yet, the folder its target would go in;
  // for a link another user made, the link itself).
  std::filesystem::path subject;
  bool through_link = false;  // `subject` was reached through a link
  uid_t owner = 0;            // kForeign, kShared: who owns `subject`
  mode_t old_mode = 0;        // kLoose, kShared: the mode bits; kLoose: and after
  mode_t new_mode = 0;
  std::error_code error;  // kFailed
};

// Judges the folder or file at `path` as a place the server keeps its own
// data in, changing nothing: it must belong to the user the process runs
// as (its effective uid), so that nobody else may plant or swap entries in
// it. Links are followed: a link is the user's own when the user made it
// and what it leads to is the user's own (a folder moved to another disk on
// purpose). For a link that leads nowhere yet, the folder its target would
// be made in must be one only the user (or root) may change.
EntryClaim examine_private_entry(const std::filesystem::path& path);

// Gives a kLoose entry its private mode (folders 0700, files 0600,
// executable files 0700); nothing for any other kind.
std::error_code tighten_entry(const EntryClaim& claim);

// True when the folder `st` describes may hold the server's folders without
// another user being able to rename or replace them: it belongs to the user
// or to root, and group and others may not write it unless it is sticky.
bool is_safe_parent(const struct stat& st);

}  // namespace base
