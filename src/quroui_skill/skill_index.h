// Skills looked up by name without reading every skill each time: the skill
// listing (listing.h) kept in memory, name to the skill that wins it, for as
// long as nothing it was read from has changed.
//
//   SkillNameIndex index(paths);                      // once per process
//   auto found = co_await index.find({"pdf", "docx"});
//
// Every lookup passes the catalog sync gate, then asks the kernel whether
// anything changed since the index was read: one inotify instance follows
// each skills root, each root's place in its parent (a root removed, made or
// replaced), every skill directory (through a link, the directory it points
// to) and every SKILL.md that is a link. For a linked skill (or SKILL.md)
// it follows, too, every name the kernel looks up on the way from `/` to
// the link's target, in the directory it looks it up in: a folder above
// the target moved aside and made again, or a link on the way switched
// (`ln -sfn`, a dotfile manager's generation), leaves the target's own
// inode as it was, only no longer where the path leads.
//
// The queue is read on the lookup itself, so a change that completed
// before the lookup started is always seen: the kernel queues a
// notification before the change's call returns.
// Any notification drops the index and the lookup reads the directories
// again. An index is kept only when nothing changed while it was being read.
//
// When a watch cannot be added (the watch limit reached, a file system
// without inotify), or a root or a linked skill lies on a network or
// user-space file system (changed there unseen), nothing is kept and every
// lookup reads the directories. So it is when the index would need more
// than its share of the user's watches: that count is shared with every
// program of the user (editors, file indexers, this server's own workspace
// watches), and a lookup never takes more than the share, even for a
// moment. Once a listing held more skills than the share, no watch is
// tried until a listing holds fewer.
//
// Not followed: a link or folder above a root that holds no linked skill
// (the root is followed by its inode and its name in its parent; a linked
// skill's way from `/` passes through its root's).
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_extension/skill_store.h"
#include "quroui_skill/listing.h"

namespace quroui::skill {

class SkillNameIndex {
 public:
  // inotify_add_watch's signature; tests put a failing one in its place.
  using AddWatch = std::function<int(int fd, const char* path, std::uint32_t mask)>;
  // The most watches the index may hold, asked before each try (none: no
  // bound).
  using WatchShare = std::function<std::size_t()>;

  explicit SkillNameIndex(extension::SkillPaths paths, AddWatch add_watch = ::inotify_add_watch,
                          WatchShare watch_share = {});
  ~SkillNameIndex();
  SkillNameIndex(const SkillNameIndex&) = delete;
  SkillNameIndex& operator=(const SkillNameIndex&) = delete;

  // For each of `names` that the listing holds, the item that a walk of
  // list_available_skills in its order would leave last under that name:
  // the custom skill when there is one (the oldest directory of several),
  // else the built-in group's. In name order; unknown names are left out.
  base::Task<std::vector<SkillListItem>> find(std::set<std::string, std::less<>> names);

  // Whether the last lookup left an index that the next one may answer
  // from (false after a watch could not be added).
  bool holds_index() const;

 private:
  struct State;
  const extension::SkillPaths paths_;
  const AddWatch add_watch_;
  const WatchShare watch_share_;
  const std::shared_ptr<State> state_;
};

}  // namespace quroui::skill
