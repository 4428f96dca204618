// The data directory's folders and files that only the user running the
// server may read: the logs, the runtime folder with the agent process
// registry, and the state files. They hold commands, paths and what the
// user installed; the umask the host started the server with must not
// decide who else can read them. The writers create them owner-only; this
// is the start-up side: folders created or tightened to 0700, files written
// by an earlier run (or an older version) tightened to 0600.
//
// Before any of that, the data directory is claimed: the server runs agents,
// skills and a Node runtime from it and writes secrets into it, so a folder
// or file there that another local user owns, or may write, would let that
// user run code as this one or read what the server stores.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quroui_app/bootstrap/error.h"

namespace pellixcore::bootstrap {

// A folder or file that could not be made owner-only, and why.
struct LooseEntry {
  std::string path;
  std::string error;
};

// An entry of the data directory that group or others could write, made
// private at start-up.
struct TightenedEntry {
  std::string path;
  mode_t old_mode = 0;
  mode_t new_mode = 0;
};

// What claiming the data directory changed or could not look at.
struct DataDirectoryClaim {
  std::vector<TightenedEntry> tightened;
  std::vector<LooseEntry> unchecked;
};

// Claims `data_dir` itself and every entry at its top level (the database
// and its -wal and -shm, the folders of conversations, skills, the runtime,
// the logs, ...), each followed through links, for the user running the
// server (base::examine_private_entry). Every check comes before any change:
//   - a folder above it that another user may change (not the user's or
//     root's, or writable by others without the sticky bit): stage
//     "data_dir.parent";
//   - an entry another user owns (root too, for a user who is not root):
//     stage "data_dir.owner", naming the entry, the path that is not the
//     user's (the entry, or where its link leads) and its owner;
//   - a folder shared on purpose (sticky, or a set-group-id group folder),
//     or one outside the data directory that a link leads to and that
//     others may write: stage "data_dir.shared"; its mode is never touched;
// each DataInitFailed. Only once all passed are the user's own entries that
// group or others could write made private, and reported; one that cannot
// be stops the start too (stage "data_dir.private", with the reason). A data directory
// that does not exist yet is fine: the server creates it private.
std::expected<DataDirectoryClaim, BootstrapError> claim_data_directory(
    const std::filesystem::path& data_dir);

// Whether the user may write what a start cannot do without: the data
// directory itself (or, while it does not exist, the nearest folder above
// it, where a start creates it), the database with its -wal and -shm, and,
// when `logs_inside` (no --log-dir), the "logs" folder. Entries a start only
// warns about (the runtime folder, the migrate lock) are not asked. Asked of
// the system (faccessat), so that a read-only mount, an immutable file and
// missing permission bits all count, and nothing is written to find out.
// DataInitFailed, stage "data_dir.writable", with the path and the system's
// reason; nullopt when all may be written. The doctor asks the same.
std::optional<BootstrapError> check_data_directory_writable(const std::filesystem::path& data_dir,
                                                            bool logs_inside);

// A log folder given on the command line: refused (LoggingInitFailed, stage
// "log_dir.owner", with its path, owner and mode) when another user owns it
// (or the link to it), or others may write it without the sticky bit. The
// files in it are refused one by one when they are links or another user's
// (base::log::daily_json_file_sink).
std::optional<BootstrapError> check_log_dir(const std::filesystem::path& log_dir);

// A work folder that is not the data directory, and its "conversations",
// under the same rule: DataInitFailed, stage "work_dir.owner".
std::optional<BootstrapError> check_work_dir(const std::filesystem::path& work_dir);

// Creates the log directory. The data directory's "logs" (the default) is
// ours: created, or tightened, to 0700. A directory given on the command line is made 0700
// only when it is created now, since an existing one may be shared with
// other programs. An error only when there is no directory at `log_dir`
// afterwards; a mode that could not be set is tighten_private_entries'
// to report.
std::error_code create_log_dir(const std::filesystem::path& log_dir, bool given);

// Creates "<data_dir>/runtime" 0700, tightens "<data_dir>/logs" to 0700
// when it exists, and sets the files an earlier run left to 0600: the agent
// process registry, the extension states and the custom skill paths.
// Links are left alone.
// Answers what could not be made owner-only; nothing of it stops the
// start-up.
std::vector<LooseEntry> tighten_private_entries(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& log_dir);

// Sets the log files of this server that earlier runs left in `log_dir`
// to 0600 (the files written now are made 0600 as they are opened): only
// the user's own regular files, never through a link, since the folder may
// be shared.
// A year of daily files is hundreds of entries: the server runs this once
// it serves, not before its first answer. Answers what could not be made
// owner-only.
std::vector<LooseEntry> tighten_old_log_files(const std::filesystem::path& log_dir);

}  // namespace pellixcore::bootstrap
