#include "quroui_file/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quroui_common/os_error.h"
#include "quroui_file/sandbox.h"
#include "quroui_file/watch_limit.h"

namespace quroui::file {
namespace fs = std::filesystem;
namespace {

// Every kind that is reported. IN_ONLYDIR because only directories are
// ever registered (a file through its parent); IN_DONT_FOLLOW so a link
// swapped in for a directory is not followed out of it.
constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_MODIFY | IN_ATTRIB |
                                IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The kind of a notification; an IN_MOVED_TO is MovedIn here, and
// Renamed once its IN_MOVED_FROM is known to have been seen.
std::optional<WatchKind> kind_of(std::uint32_t mask) {
  if ((mask & IN_CREATE) != 0) return WatchKind::Create;
  if ((mask & IN_MOVED_TO) != 0) return WatchKind::MovedIn;
  if ((mask & IN_MOVED_FROM) != 0) return WatchKind::Renamed;
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) return WatchKind::Remove;
  if ((mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) != 0) return WatchKind::Change;
  return std::nullopt;
}

WatchError watch_error(int err) {
  return {err,
          err == ENOSPC ? watch_limit_text(current_watch_limit()) : common::os_error_text(err)};
}

// How many IN_MOVED_FROM cookies are remembered for their IN_MOVED_TO. The
// kernel queues the two halves of a rename one after the other, so only a
// move whose far half never comes (out of every followed directory) stays
// in the list, until newer ones push it out.
constexpr std::size_t kRememberedMoves = 256;

// What one watch descriptor stands for. One directory has one descriptor
// per inotify instance, so a directory watched for itself, as the parent of
// watched files and as part of a tree shares one record.
struct Directory {
  fs::path path;
  bool self = false;            // the directory itself is watched
  bool tree = false;            // every entry is reported, new directories followed
  std::set<std::string> names;  // entries watched by name
  // Names whose next notification follows a time this directory was not
  // followed: it is marked `resync`, so the owner holds nothing back.
  std::set<std::string> fresh;
};

// A real directory, not a link to one: only those are registered.
bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool exists_now(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// How often one return climbs back up because a folder on the way vanished
// between looking and registering; past it the path waits for the next try.
constexpr int kReturnAttempts = 64;

class Inotify final : public InotifyWatcher {
 public:
  Inotify(int inotify_fd, int stop_fd, WatchCallbacks callbacks)
      : inotify_fd_(inotify_fd), stop_fd_(stop_fd), callbacks_(std::move(callbacks)) {}

  ~Inotify() override {
    const std::uint64_t one = 1;
    // The reader thread polls this descriptor; a failed write cannot
    // happen for a counter far below its limit.
    [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    ::close(inotify_fd_);
    ::close(stop_fd_);
  }

  void start() {
    reader_ = std::thread([this] {
      run();
      reading_.store(false);
    });
  }

  std::expected<void, WatchError> watch(const fs::path& canonical) override {
    std::error_code ec;
    const bool directory = fs::is_directory(canonical, ec);
    std::lock_guard lock(mu_);
    if (directory) {
      auto wd = add(canonical);
      if (!wd) return std::unexpected(watch_error(wd.error()));
      dirs_[*wd].self = true;
      return {};
    }
    const fs::path parent = canonical.parent_path();
    const std::string name = canonical.filename().string();
    const auto before = by_path_.find(parent.native());
    const std::optional<int> old_wd =
        before == by_path_.end() ? std::nullopt : std::optional(before->second);
    auto wd = add(parent);
    if (!wd) return std::unexpected(watch_error(wd.error()));
    dirs_[*wd].names.insert(name);
    named_.insert(canonical);
    // Watched again after its folder was made anew (or moved away without
    // telling yet): the old folder no longer stands for this path.
    if (old_wd && *old_wd != *wd && dirs_.contains(*old_wd)) {
      dirs_[*old_wd].names.erase(name);
      drop_if_unused(*old_wd);
    }
    stop_waiting(canonical);
    return {};
  }

  void unwatch(const fs::path& canonical) override {
    std::lock_guard lock(mu_);
    named_.erase(canonical);
    stop_waiting(canonical);
    if (auto it = by_path_.find(canonical.native()); it != by_path_.end()) {
      const int wd = it->second;
      dirs_[wd].self = false;
      drop_if_unused(wd);
    }
    if (auto it = by_path_.find(canonical.parent_path().native()); it != by_path_.end()) {
      const int wd = it->second;
      dirs_[wd].names.erase(canonical.filename().string());
      dirs_[wd].fresh.erase(canonical.filename().string());
      drop_if_unused(wd);
    }
  }

  std::expected<void, WatchError> watch_tree(const fs::path& canonical) override {
    auto followed = follow_tree(canonical, Walk::Quiet);
    if (followed) {
      std::lock_guard lock(mu_);
      if (std::ranges::find(tree_roots_, canonical) == tree_roots_.end()) {
        tree_roots_.push_back(canonical);
      }
    }
    return followed;
  }

  bool follows_tree(const fs::path& canonical) override {
    if (!reading_.load()) return false;
    std::lock_guard lock(mu_);
    const auto it = by_path_.find(canonical.native());
    if (it == by_path_.end()) return false;
    const auto dir = dirs_.find(it->second);
    if (dir == dirs_.end() || !dir->second.tree) return false;
    // The kernel answers the descriptor it already has for the same
    // directory, and a new one for another directory under that name
    // (its removal may not have reached the reader thread yet).
    const int wd = ::inotify_add_watch(inotify_fd_, canonical.c_str(), kMask);
    if (wd == it->second) return true;
    if (wd >= 0 && !dirs_.contains(wd)) ::inotify_rm_watch(inotify_fd_, wd);
    return false;
  }

 private:
  // Registers `dir` (or finds its existing descriptor); the errno value
  // on failure.
  std::expected<int, int> add(const fs::path& dir) {
    const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
    if (wd < 0) return std::unexpected(errno);
    auto [it, inserted] = dirs_.try_emplace(wd);
    if (!inserted && it->second.path != dir) {
      // The directory was renamed since it was added: what it reports from
      // now on is under its new path.
      auto p = by_path_.find(it->second.path.native());
      if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
    }
    it->second.path = dir;
    by_path_.insert_or_assign(dir.native(), wd);
    return wd;
  }

  // Gives up every tree directory at or below `moved`, which has left its
  // place: followed further, it would report paths it no longer has.
  void drop_moved_tree(const fs::path& moved) {
    std::vector<int> gone;
    for (const auto& [wd, d] : dirs_) {
      if (d.tree && is_within(d.path, moved)) gone.push_back(wd);
    }
    for (const int wd : gone) {
      ::inotify_rm_watch(inotify_fd_, wd);
      forget(wd);
    }
  }

  void forget(int wd) {
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    auto p = by_path_.find(it->second.path.native());
    if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
    dirs_.erase(it);
  }

  // A lost path that no longer waits for its folder: the directory it
  // waited on goes unless something else needs it.
  void stop_waiting(const fs::path& canonical) {
    const auto it = lost_.find(canonical);
    if (it == lost_.end()) return;
    const int awaiting = it->second.wd;
    lost_.erase(it);
    if (awaiting >= 0 && dirs_.contains(awaiting)) drop_if_unused(awaiting);
  }

  void drop_if_unused(int wd) {
    const Directory& d = dirs_[wd];
    if (d.self || d.tree || !d.names.empty()) return;
    if (std::ranges::any_of(lost_, [&](const auto& l) { return l.second.wd == wd; })) return;
    ::inotify_rm_watch(inotify_fd_, wd);
    forget(wd);
  }

  // Adds `root` and every directory below it as tree members. With
  // `report`, every entry found is reported as created: the directory has
  // just appeared and whatever it holds was made before its watch existed.
  //
  // On a first registration the root failing, or the watch limit reached
  // anywhere, fails the call: a tree followed in part would miss documents
  // silently. Other directories that cannot be added (gone again, not
  // readable) are skipped; while following, every failure goes to
  // on_error, and the watch limit ends the walk.
  enum class Walk { Quiet, Report, Resync };
  std::expected<void, WatchError> follow_tree(const fs::path& root, Walk walk) {
    const bool report = walk != Walk::Quiet;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
      fs::path dir = std::move(pending.back());
      pending.pop_back();
      std::expected<int, int> wd;
      {
        std::lock_guard lock(mu_);
        wd = add(dir);
        if (wd) dirs_[*wd].tree = true;
      }
      if (!wd) {
        const int err = wd.error();
        if (!report && (dir == root || err == ENOSPC)) return std::unexpected(watch_error(err));
        if (report) error("failed to watch " + dir.string() + ": " + watch_error(err).text);
        if (err == ENOSPC) return {};
        continue;
      }
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        if (report) {
          deliver({WatchKind::Create, entry, walk == Walk::Resync});
        } else if (callbacks_.on_existing) {
          found(entry);
        }
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) pending.push_back(entry);
      }
    }
    return {};
  }

  void deliver(const WatchNotification& n) {
    if (!callbacks_.on_event) return;
    try {
      callbacks_.on_event(n);
    } catch (const std::exception& e) {
      error(std::string("notification handler failed: ") + e.what());
    }
  }

  void found(const fs::path& entry) {
    try {
      callbacks_.on_existing(entry);
    } catch (const std::exception& e) {
      error(std::string("notification handler failed: ") + e.what());
    }
  }

  // After an overflow: every tree walked again, reporting what it holds,
  // and every path watched by name or for itself reported as changed (as
  // removed when it is gone).
  void resync() {
    if (callbacks_.on_overflow) {
      try {
        callbacks_.on_overflow();
      } catch (const std::exception& e) {
        error(std::string("notification handler failed: ") + e.what());
      }
    }
    std::vector<fs::path> roots;
    std::vector<fs::path> changed;
    Returned returned;
    {
      std::lock_guard lock(mu_);
      // A folder made again while notifications were dropped: what comes
      // back is told below with everything else watched by name.
      returned = bring_back();
      roots = tree_roots_;
      for (const auto& [wd, d] : dirs_) {
        if (d.self) changed.push_back(d.path);
        for (const auto& name : d.names) changed.push_back(d.path / name);
      }
    }
    for (const auto& text : returned.errors) error(text);
    for (const auto& path : changed) {
      deliver({exists_now(path) ? WatchKind::Change : WatchKind::Remove, path, true});
    }
    for (const auto& root : roots) (void)follow_tree(root, Walk::Resync);
  }

  void error(std::string_view text) {
    if (!callbacks_.on_error) return;
    try {
      callbacks_.on_error(text);
    } catch (...) {
      // Nothing is left to tell; the reader thread must go on.
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        error("poll failed: " + common::os_error_text(errno));
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        error("reading notifications failed: " + common::os_error_text(errno));
        return;
      }
      handle(buffer, static_cast<std::size_t>(n));
    }
  }

  // Handles one read's notifications in their order. A new directory of
  // a tree is added and scanned before the next notification is looked
  // at, so whatever the scan reports comes before what happened later.
  void handle(const char* buffer, std::size_t size) {
    for (std::size_t off = 0; off + sizeof(inotify_event) <= size;) {
      inotify_event ev;
      std::memcpy(&ev, buffer + off, sizeof ev);
      const std::string name =
          ev.len > 0 ? std::string(buffer + off + sizeof(inotify_event)) : std::string();
      off += sizeof(inotify_event) + ev.len;
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        error("inotify event queue overflowed; notifications were lost");
        resync();
        continue;
      }
      std::optional<WatchNotification> notification;
      bool new_directory = false;
      bool moved_directory = false;
      std::vector<fs::path> moved_away;
      std::optional<Returned> returned;
      {
        std::lock_guard lock(mu_);
        if ((ev.mask & IN_IGNORED) != 0) {
          // The folder is gone (or no longer reachable): what was watched in
          // it by name waits for a folder under its name again.
          const bool lost = lose(ev.wd, nullptr);
          forget(ev.wd);
          if (lost) returned = bring_back();
        } else if ((ev.mask & IN_MOVE_SELF) != 0) {
          // What it held by name is no longer at its path; a folder made
          // under the old name is followed in its place.
          if (lose(ev.wd, &moved_away)) {
            drop_if_unused(ev.wd);
            returned = bring_back();
          }
        } else if (auto it = dirs_.find(ev.wd); it != dirs_.end()) {
          notification = notification_of(ev, name, it->second, new_directory, moved_directory);
          if (!name.empty() && (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && awaited(ev.wd, name)) {
            returned = bring_back();
          }
        }
      }
      if (notification) deliver(*notification);
      for (const auto& path : moved_away) deliver({WatchKind::Remove, path});
      if (returned) {
        for (const auto& text : returned->errors) error(text);
        // Made again before its folder was followed: its creation was not
        // seen.
        for (const auto& path : returned->present) deliver({WatchKind::Create, path, true});
      }
      if (!notification) continue;
      // What a folder brings in is new here; what it held before a move
      // within the tree was reported when it came.
      if (new_directory) (void)follow_tree(notification->path, Walk::Report);
      if (moved_directory) (void)follow_tree(notification->path, Walk::Quiet);
    }
  }

  // Called with mu_ held: what `ev` on the followed directory `d` reports.
  std::optional<WatchNotification> notification_of(const inotify_event& ev, const std::string& name,
                                                   Directory& d, bool& new_directory,
                                                   bool& moved_directory) {
    auto kind = kind_of(ev.mask);
    if (!kind) return std::nullopt;
    // Every move of a followed directory counts for the pairing, named
    // entries or not: an editor's temporary file is not watched itself.
    if (*kind == WatchKind::Renamed) remember_move(ev.cookie);
    if (*kind == WatchKind::MovedIn && take_move(ev.cookie)) kind = WatchKind::Renamed;
    if (name.empty()) {
      if (d.self) return WatchNotification{*kind, d.path};
      return std::nullopt;
    }
    if (!d.tree && !d.names.contains(name)) return std::nullopt;
    WatchNotification n{*kind, d.path / name, d.fresh.erase(name) > 0};
    const bool directory = d.tree && (ev.mask & IN_ISDIR) != 0;
    new_directory = directory && (*kind == WatchKind::Create || *kind == WatchKind::MovedIn);
    moved_directory = directory && (ev.mask & IN_MOVED_TO) != 0 && !new_directory;
    // A folder moved within the tree comes back with its IN_MOVED_TO.
    if (directory && (ev.mask & IN_MOVED_FROM) != 0) drop_moved_tree(n.path);
    return n;
  }

  // Called with mu_ held. The paths watched by name through `wd`, which
  // no longer stands for their folder, are lost (and added to `lost_now`);
  // true when any was, or any lost path was waiting on `wd`.
  bool lose(int wd, std::vector<fs::path>* lost_now) {
    bool lost = false;
    for (auto& [path, l] : lost_) {
      if (l.wd == wd) {
        l.wd = -1;
        lost = true;
      }
    }
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return lost;
    Directory& d = it->second;
    for (const auto& name : d.names) {
      fs::path path = d.path / name;
      // Already followed again in the folder now at that path.
      const auto current = by_path_.find(d.path.native());
      if (!named_.contains(path) || (current != by_path_.end() && current->second != wd &&
                                     dirs_[current->second].names.contains(name))) {
        continue;
      }
      lost_.try_emplace(path);
      if (lost_now != nullptr) lost_now->push_back(std::move(path));
      lost = true;
    }
    d.names.clear();
    d.fresh.clear();
    return lost;
  }

  // Called with mu_ held: whether a lost path waits for `name` to appear
  // in the directory of `wd`.
  bool awaited(int wd, const std::string& name) const {
    return std::ranges::any_of(
        lost_, [&](const auto& l) { return l.second.wd == wd && l.second.awaited == name; });
  }

  // What bringing lost paths back leaves to do outside the lock.
  struct Returned {
    std::vector<fs::path> present;  // followed again and there already
    std::vector<std::string> errors;
  };

  // Called with mu_ held. Every lost path is followed again in the folder
  // now under its folder's name, or waits on the nearest real directory
  // above it for the next folder on the way to appear. Each directory is
  // registered before the one below it is looked for, so a folder made in
  // between is found by the look or told by its IN_CREATE.
  Returned bring_back() {
    Returned out;
    std::set<int> passed;
    for (auto it = lost_.begin(); it != lost_.end();) {
      const fs::path file = it->first;
      Lost& lost = it->second;
      if (lost.wd >= 0) passed.insert(lost.wd);
      lost.wd = -1;
      const fs::path parent = file.parent_path();
      fs::path dir = parent;
      while (!is_real_directory(dir) && dir != dir.root_path()) dir = dir.parent_path();
      bool back = false;
      for (int attempt = 0; attempt < kReturnAttempts; ++attempt) {
        auto wd = add(dir);
        if (!wd) {
          if ((wd.error() == ENOENT || wd.error() == ENOTDIR) && dir != dir.root_path()) {
            dir = dir.parent_path();
            continue;
          }
          out.errors.push_back("failed to watch " + dir.string() + " again for " + file.string() +
                               ": " + watch_error(wd.error()).text);
          break;
        }
        if (dir == parent) {
          Directory& d = dirs_[*wd];
          const std::string name = file.filename().string();
          d.names.insert(name);
          if (exists_now(file)) {
            out.present.push_back(file);
          } else {
            d.fresh.insert(name);
          }
          back = true;
          break;
        }
        passed.insert(*wd);
        const fs::path next = dir / *parent.lexically_relative(dir).begin();
        if (is_real_directory(next)) {
          dir = next;
          continue;
        }
        lost.wd = *wd;
        lost.awaited = next.filename().string();
        break;
      }
      it = back ? lost_.erase(it) : std::next(it);
    }
    for (const int wd : passed) {
      if (dirs_.contains(wd)) drop_if_unused(wd);
    }
    return out;
  }

  // Called with mu_ held.
  void remember_move(std::uint32_t cookie) {
    if (cookie == 0) return;
    moves_.push_back(cookie);
    if (moves_.size() > kRememberedMoves) moves_.pop_front();
  }
  bool take_move(std::uint32_t cookie) {
    if (cookie == 0) return false;
    const auto at = std::find(moves_.begin(), moves_.end(), cookie);
    if (at == moves_.end()) return false;
    moves_.erase(at);
    return true;
  }

  const int inotify_fd_;
  const int stop_fd_;
  WatchCallbacks callbacks_;
  std::deque<std::uint32_t> moves_;  // IN_MOVED_FROM cookies awaiting their IN_MOVED_TO
  std::mutex mu_;
  std::unordered_map<int, Directory> dirs_;
  // Registered directory path (native text) to its descriptor.
  std::unordered_map<std::string, int> by_path_;
  // The roots given to watch_tree, walked again after an overflow.
  std::vector<fs::path> tree_roots_;
  // Every path watched by name.
  std::set<fs::path> named_;
  // A path watched by name whose folder was removed or moved away, and the
  // directory (its descriptor, or -1 when none could be registered) and
  // entry it waits for on its way back.
  struct Lost {
    int wd = -1;
    std::string awaited;
  };
  std::map<fs::path, Lost> lost_;
  std::atomic<bool> reading_{true};
  std::thread reader_;
};

}  // namespace

std::expected<std::unique_ptr<InotifyWatcher>, std::string> InotifyWatcher::create(
    WatchCallbacks callbacks) {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return std::unexpected(common::os_error_text(errno));
  const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int saved = errno;
    ::close(inotify_fd);
    return std::unexpected(common::os_error_text(saved));
  }
  auto watcher = std::make_unique<Inotify>(inotify_fd, stop_fd, std::move(callbacks));
  try {
    watcher->start();
  } catch (const std::system_error& e) {
    return std::unexpected(common::os_error_text(e.code()));
  }
  return watcher;
}

}  // namespace quroui::file
