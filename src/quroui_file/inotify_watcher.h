// A file-system watcher on Linux inotify: one inotify instance and one
// reader thread that hands every notification to the owner's callbacks.
//
// Paths are registered in their canonical form and reported as the
// registered directory's path joined with the entry's name, so what arrives
// is canonical as long as nothing above a watched directory is renamed.
//
//   auto watcher = InotifyWatcher::create({.on_event = ..., .on_error = ...});
//   (*watcher)->watch(fs::canonical("notes.txt"));
//
// Notification kinds: IN_CREATE is Create; IN_DELETE and IN_DELETE_SELF
// are Remove (so is a path watched by name whose folder is moved away); IN_MODIFY, IN_ATTRIB and
// IN_CLOSE_WRITE are Change. A rename is told by where it came from: IN_MOVED_FROM, and an
// IN_MOVED_TO whose IN_MOVED_FROM this watcher saw (a move between directories it follows, such as
// an editor's save through a temporary file), are Renamed; an IN_MOVED_TO from anywhere else is
// MovedIn. Reads are never reported. An overflowed kernel queue and a directory that could not be
// added while following a tree reach on_error.
//
// An overflowed queue has lost notifications: after on_error and
// on_overflow the watcher walks every tree again, following directories
// that appeared meanwhile and reporting every entry as Create, and reports
// every path watched by name (and every directory watched for itself) as
// Change, or Remove when it is gone, all marked `resync`: the owner tells what is new by what it
// has already seen.
//
// The callbacks run on the reader thread, one notification at a time, with
// no lock of the watcher held; they must not call back into the watcher.
// Destruction stops the reader thread and joins it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quroui::file {

enum class WatchKind { Create, Remove, Change, Renamed, MovedIn };

struct WatchNotification {
  WatchKind kind;
  std::filesystem::path path;
  // Told after notifications were lost (a queue that overflowed, a folder
  // that was away): it may have been told before, and nothing since.
  bool resync = false;
};

// Why a path is not followed: the system's error number, and the text to
// tell: the system's own ("No such file or directory (os error 2)"), or for
// ENOSPC, the watch limit reached, which setting that is and how to raise
// it (watch_limit.h).
struct WatchError {
  int code = 0;
  std::string text;
};

struct WatchCallbacks {
  std::function<void(const WatchNotification&)> on_event;
  std::function<void(std::string_view error)> on_error;
  // The kernel queue overflowed; the resync's notifications follow.
  std::function<void()> on_overflow;
  // Every entry a walk finds without reporting it: what a tree held when
  // watch_tree was called (on the caller's thread), and what a folder moved
  // within the tree brings.
  std::function<void(const std::filesystem::path&)> on_existing;
};

class InotifyWatcher {
 public:
  // The watcher with its reader thread running, or the OS error text when
  // the inotify instance or the thread cannot be made.
  static std::expected<std::unique_ptr<InotifyWatcher>, std::string> create(
      WatchCallbacks callbacks);

  virtual ~InotifyWatcher() = default;

  // Follows one canonical path without recursion. A directory reports
  // only notifications about itself; anything else is followed through its
  // parent directory filtered by name, so a file replaced by a rename (an
  // editor's save through a temporary file) stays followed.
  //
  // A path followed by name follows its path, not the folder it was
  // found in: when that folder is removed or moved away (a build's
  // `rm -rf dist`), the nearest real directory above it is followed
  // until a folder under that name is there again, down to the file's own
  // folder, which is followed from then on. A file already there again is
  // reported as Create; otherwise the path's next notification. Both are
  // marked `resync`: they follow a time nothing was seen. A folder that
  // cannot be followed again (the watch limit) goes to on_error, and the
  // path waits for the next call of watch, which registers it where it is
  // now: that renews a path still followed in a folder that has gone, and
  // keeps one followed where it is.
  virtual std::expected<void, WatchError> watch(const std::filesystem::path& canonical) = 0;
  // Stops following a path given to watch; unknown paths are ignored.
  virtual void unwatch(const std::filesystem::path& canonical) = 0;

  // Follows a canonical directory and every directory below it, reporting
  // every entry's notifications. Directories that appear later are added
  // as they appear and scanned, so entries made in them before their watch
  // existed are reported as Create too (a directory moved in from outside
  // reports what it holds as Create; one moved within the tree is followed
  // again and reports nothing more). Links are not followed. The watch
  // limit reached on the way fails the call (a tree followed in part would
  // miss documents); while following later directories it goes to
  // on_error with the limit's text.
  virtual std::expected<void, WatchError> watch_tree(const std::filesystem::path& canonical) = 0;

  // Whether a tree given to watch_tree is still followed where it is: the
  // reader thread runs, and the directory now at `canonical` is the one
  // registered, not one made (or moved) there after it was removed or
  // moved away.
  virtual bool follows_tree(const std::filesystem::path& canonical) = 0;
};

}  // namespace quroui::file
