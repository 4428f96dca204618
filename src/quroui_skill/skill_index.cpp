#include "quroui_skill/skill_index.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/blocking.h"
#include "base/logging.h"
#include "quroui_common/os_error.h"
#include "quroui_skill/catalog_sync.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillIndexTarget = "quroui_skill::skill_index";

// A skill directory or root: anything that could change what a scan reads
// from it, itself included (a directory's own time orders custom skills).
// IN_MASK_ADD because a root is also an entry of the built-in root, and a
// directory may be named as a root's place too: one inode, one mask.
constexpr std::uint32_t kFollowedMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_MASK_ADD;
// The directory holding a root (or, while a root is missing, its nearest
// ancestor that exists): only entries coming and going count there, and only
// under the root's name, so a busy data directory does not fill the queue.
constexpr std::uint32_t kPlaceMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;
// A directory the kernel looks a name up in on its way to a linked skill:
// that name renamed, replaced or removed (a generation folder moved aside
// and made again, `ln -sfn` switching a link), or its permissions changed.
constexpr std::uint32_t kWayMask = kPlaceMask | IN_ATTRIB;
// As many links as the kernel follows in one path (MAXSYMLINKS).
constexpr int kMostLinks = 40;

// One inotify instance and what its descriptors stand for.
struct Watches {
  int fd = -1;
  // Descriptors every notification of which counts.
  std::unordered_set<int> whole;
  // Descriptors of a root's place: only notifications about these names.
  std::unordered_map<int, std::set<std::string, std::less<>>> places;

  Watches() = default;
  Watches(const Watches&) = delete;
  Watches& operator=(const Watches&) = delete;
  ~Watches() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether anything the index was read from changed since the watches were
// added. Reads the queue as far as it goes without waiting.
bool changed_since(const Watches& watches) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(watches.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: the queue is empty. Anything else leaves nothing to trust.
      return errno != EAGAIN;
    }
    for (std::size_t off = 0; off + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event ev;
      std::memcpy(&ev, buffer + off, sizeof ev);
      const char* name = buffer + off + sizeof(inotify_event);
      const std::string_view entry = ev.len > 0 ? std::string_view(name) : std::string_view();
      off += sizeof(inotify_event) + ev.len;
      if ((ev.mask & IN_Q_OVERFLOW) != 0 || watches.whole.contains(ev.wd)) return true;
      const auto place = watches.places.find(ev.wd);
      // A descriptor the kernel dropped (its directory gone) follows nothing more.
      if (place == watches.places.end() || (ev.mask & IN_IGNORED) != 0) return true;
      if (place->second.contains(entry)) return true;
    }
  }
}

// Whether inotify reports every change of the file system holding `path`
// (links followed): not that of a network or user-space file system, whose
// files other hosts or the server behind it change unseen. A path gone
// again is told by its parent's watch.
bool reports_every_change(const fs::path& path) {
  struct ::statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return true;
  switch (static_cast<std::uint32_t>(st.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
      return false;
    default:
      return true;
  }
}

enum class Added { Yes, Gone, Failed };

// The error number of a follow that stopped at the index's share of the
// user's watches.
constexpr int kOverShare = -1;

struct Follower {
  Watches& watches;
  const SkillNameIndex::AddWatch& add_watch;
  // The most watches the index may hold.
  std::size_t share;
  int error = 0;
  // The directories already followed for names on the way to a linked
  // skill, by the path they were reached at: 10,000 links into one folder
  // share its ancestors.
  std::unordered_map<std::string, int> way_dirs;
  // The paths already looked up on those ways and what they held: a link's
  // target, or none for anything else. Followed, so a change to one after
  // its look-up keeps nothing.
  std::unordered_map<std::string, std::optional<fs::path>> looked_up;

  bool over_share() {
    if (watches.whole.size() + watches.places.size() < share) return false;
    error = kOverShare;
    return true;
  }

  // `elsewhere`: the path may lie on another file system than its root's
  // (a root, a link).
  Added add(const fs::path& path, std::uint32_t mask, bool tolerate_gone, bool elsewhere) {
    if (elsewhere && !reports_every_change(path)) {
      error = EOPNOTSUPP;
      return Added::Failed;
    }
    if (over_share()) return Added::Failed;
    const int wd = add_watch(watches.fd, path.c_str(), mask);
    if (wd >= 0) {
      watches.whole.insert(wd);
      return Added::Yes;
    }
    // An entry removed or replaced meanwhile was seen by its root's watch;
    // one that cannot be read shows as its root's IN_ATTRIB once it can.
    if (tolerate_gone && (errno == ENOENT || errno == ENOTDIR || errno == EACCES)) {
      return Added::Gone;
    }
    error = errno;
    return Added::Failed;
  }

  // The root's place: the directory above the root's nearest existing
  // ancestor-or-self, followed for that one name.
  bool follow_place(const fs::path& root) {
    fs::path named = root;
    std::error_code ec;
    while (named.has_relative_path() && named.parent_path() != named &&
           !fs::exists(named.parent_path(), ec)) {
      named = named.parent_path();
    }
    const int wd = add_holder(named.parent_path(), kPlaceMask);
    if (wd < 0) return false;
    if (!watches.whole.contains(wd)) watches.places[wd].insert(named.filename().string());
    return true;
  }

  // A watch on a directory followed for some of its names (a root's
  // place, a folder on the way to a linked skill), or -1 with `error` set.
  // A name there changed by another host is not told.
  int add_holder(const fs::path& holder, std::uint32_t mask) {
    if (!reports_every_change(holder)) {
      error = EOPNOTSUPP;
      return -1;
    }
    if (over_share()) return -1;
    const int wd = add_watch(watches.fd, holder.c_str(), mask);
    if (wd < 0) error = errno;
    return wd;
  }

  // `name` in the directory at `dir` (a path without links).
  bool follow_name(const std::string& dir, const std::string& name) {
    auto known = way_dirs.find(dir);
    if (known == way_dirs.end()) {
      const int wd = add_holder(dir, kWayMask);
      if (wd < 0) return false;
      known = way_dirs.emplace(dir, wd).first;
    }
    if (!watches.whole.contains(known->second)) watches.places[known->second].insert(name);
    return true;
  }

  // Every name the kernel looks up on its way from `/` to `path`, links
  // followed as it follows them, in the directory it looks it up in. The
  // watch on a linked skill's target alone misses a folder above it or a
  // link on the way being replaced: the target's inode stays as it was,
  // only no longer where the path leads.
  bool follow_way(const fs::path& path) {
    std::vector<std::string> ahead;  // the names still to look up, the next last
    const auto push = [&ahead](const fs::path& p) {
      const auto at = ahead.size();
      for (const auto& part : p.relative_path()) ahead.push_back(part.string());
      std::reverse(ahead.begin() + static_cast<std::ptrdiff_t>(at), ahead.end());
    };
    std::error_code ec;
    push(fs::absolute(path, ec));
    if (ec) {
      error = ec.value();
      return false;
    }
    std::string dir = "/";
    for (int links = 0; !ahead.empty();) {
      const std::string name = std::move(ahead.back());
      ahead.pop_back();
      if (name.empty() || name == ".") continue;
      // `dir` holds no link, so its parent is the one the kernel goes to.
      if (name == "..") {
        dir = fs::path(dir).parent_path().string();
        continue;
      }
      std::string next = dir == "/" ? dir + name : dir + "/" + name;
      auto seen = looked_up.find(next);
      if (seen == looked_up.end()) {
        if (!follow_name(dir, name)) return false;
        struct ::stat st {};
        // Missing or unreadable from here on: the name's watch tells when
        // that changes, and the listing reads it as it is meanwhile.
        if (::lstat(next.c_str(), &st) != 0) return true;
        std::optional<fs::path> target;
        if (S_ISLNK(st.st_mode)) {
          target = fs::read_symlink(next, ec);
          if (ec) return true;
        }
        seen = looked_up.emplace(next, std::move(target)).first;
      }
      if (!seen->second) {
        dir = std::move(next);
        continue;
      }
      if (++links > kMostLinks) return true;
      if (seen->second->is_absolute()) dir = "/";
      push(*seen->second);
    }
    return true;
  }

  // A root, every directory in it (a link's target) and every SKILL.md
  // whose content could change under another name (a link, a hard link).
  bool follow_root(const fs::path& root) {
    if (!follow_place(root)) return false;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return true;
    switch (add(root, kFollowedMask | IN_ONLYDIR, true, true)) {
      case Added::Yes:
        break;
      case Added::Gone:
        return true;
      case Added::Failed:
        return false;
    }
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path dir = root / it->path().filename();
      std::error_code type_ec;
      if (!fs::is_directory(dir, type_ec)) continue;
      const bool linked = it->is_symlink(type_ec);
      if (linked && !follow_way(dir)) return false;
      if (add(dir, kFollowedMask | IN_ONLYDIR, true, linked) == Added::Failed) return false;
      const fs::path skill_md = dir / "SKILL.md";
      struct ::stat st {};
      if (::lstat(skill_md.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode) && !follow_way(skill_md)) return false;
      if (S_ISLNK(st.st_mode) || st.st_nlink > 1) {
        if (add(skill_md, kFollowedMask, true, S_ISLNK(st.st_mode)) == Added::Failed) return false;
      }
    }
    // A listing cut short leaves directories unfollowed.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      error = ec.value();
      return false;
    }
    return true;
  }
};

// Watches over everything the listing reads, added before it reads, or
// the error number of the watch that could not be added.
std::expected<std::shared_ptr<Watches>, int> follow_listing(const extension::SkillPaths& paths,
                                                            const SkillNameIndex::AddWatch& add,
                                                            std::size_t share) {
  auto watches = std::make_shared<Watches>();
  watches->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watches->fd < 0) return std::unexpected(errno);
  Follower follower{*watches, add, share};
  const fs::path& builtin = paths.builtin_skills_dir;
  for (const fs::path& root :
       {builtin, builtin / "vantrel", builtin / "auto-inject", paths.user_skills_dir}) {
    if (!follower.follow_root(root)) return std::unexpected(follower.error);
  }
  return watches;
}

using ByName = std::unordered_map<std::string, SkillListItem>;

std::vector<SkillListItem> pick(const ByName& by_name,
                                const std::set<std::string, std::less<>>& names) {
  std::vector<SkillListItem> found;
  for (const auto& name : names) {
    if (auto it = by_name.find(name); it != by_name.end()) found.push_back(it->second);
  }
  return found;
}

}  // namespace

struct SkillNameIndex::State {
  std::mutex mu;
  // Both set while an index is kept; the watches were added before the
  // listing they stand for was read.
  std::shared_ptr<Watches> watches;
  std::shared_ptr<const ByName> by_name;
  std::atomic<bool> told_unwatched{false};
  // How many skills the last listing held.
  std::atomic<std::size_t> last_listed{0};
};

SkillNameIndex::SkillNameIndex(extension::SkillPaths paths, AddWatch add_watch,
                               WatchShare watch_share)
    : paths_(std::move(paths)),
      add_watch_(std::move(add_watch)),
      watch_share_(std::move(watch_share)),
      state_(std::make_shared<State>()) {}

SkillNameIndex::~SkillNameIndex() = default;

bool SkillNameIndex::holds_index() const {
  std::lock_guard lock(state_->mu);
  return state_->by_name != nullptr;
}

base::Task<std::vector<SkillListItem>> SkillNameIndex::find(
    std::set<std::string, std::less<>> names) {
  auto gate = sync_vantrel_catalog_if_configured(paths_);
  co_await std::move(gate);

  const auto state = state_;
  const auto wanted = std::make_shared<const std::set<std::string, std::less<>>>(std::move(names));
  auto kept_job = [state, wanted]() -> std::optional<std::vector<SkillListItem>> {
    std::lock_guard lock(state->mu);
    if (!state->by_name) return std::nullopt;
    if (changed_since(*state->watches)) {
      state->watches.reset();
      state->by_name.reset();
      return std::nullopt;
    }
    return pick(*state->by_name, *wanted);
  };
  auto kept_task = base::run_blocking_for(std::move(kept_job));
  if (auto kept = co_await std::move(kept_task)) co_return std::move(*kept);

  // No lock is held from here until the new index is offered: a listing of
  // many skills takes a while, and lookups meanwhile read for themselves.
  auto follow_job = [paths = paths_, add = add_watch_, share_of = watch_share_,
                     state]() -> std::expected<std::shared_ptr<Watches>, int> {
    const std::size_t share = share_of ? share_of() : SIZE_MAX;
    // A try would stop part-way, having held the watches for nothing.
    if (state->last_listed.load() >= share) return std::unexpected(kOverShare);
    return follow_listing(paths, add, share);
  };
  auto follow_task = base::run_blocking_for(std::move(follow_job));
  auto watches = co_await std::move(follow_task);
  if (!watches && !state->told_unwatched.exchange(true)) {
    base::log::warn(kSkillIndexTarget,
                    "skill directories cannot be watched; every lookup reads them all",
                    {{"error", watches.error() == kOverShare
                                   ? std::string("more skill folders than the index's share "
                                                 "of the user's file watches")
                                   : common::os_error_text(watches.error())}});
  }

  auto listing = list_available_skills_ungated(paths_);
  auto listed = co_await std::move(listing);
  state->last_listed.store(listed.size());
  auto by_name = std::make_shared<ByName>();
  for (auto& item : listed) {
    std::string key = item.name;
    by_name->insert_or_assign(std::move(key), std::move(item));
  }
  std::vector<SkillListItem> found = pick(*by_name, *wanted);
  if (!watches) co_return found;

  auto keep_job = [state, watches = std::move(*watches),
                   by_name = std::shared_ptr<const ByName>(std::move(by_name))] {
    std::lock_guard lock(state->mu);
    // A change during the listing may or may not be in it.
    if (changed_since(*watches)) return false;
    state->watches = watches;
    state->by_name = by_name;
    return true;
  };
  auto keep_task = base::run_blocking_for(std::move(keep_job));
  (void)co_await std::move(keep_task);
  co_return found;
}

}  // namespace quroui::skill
