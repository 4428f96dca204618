// The system's limit on file watches, told as a limit. inotify answers
// ENOSPC ("No space left on device") when the user's watches are all
// taken: a per-user count that every program of the user shares (editors,
// file indexers, other servers), not the disk. The user needs to know which
// setting that is, what it stands at, and how to raise it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quroui::file {

// The setting that bounds this process's inotify watches and its value
// (none when it cannot be read).
struct WatchLimit {
  std::string setting;
  std::optional<std::uint64_t> value;
};

// fs.inotify.max_user_watches, or this user namespace's own
// user.max_inotify_watches when that one is lower (a sandbox or container
// may set it so); both read under `proc_sys`.
WatchLimit current_watch_limit(const std::filesystem::path& proc_sys = "/proc/sys");

// "the system's limit of file watches is reached (fs.inotify.max_user_watches
// = 8192, …); raise it with `sudo sysctl fs.inotify.max_user_watches=524288` …":
// what the user is told in place of the system's text for ENOSPC.
std::string watch_limit_text(const WatchLimit& limit);

}  // namespace quroui::file
