#include "quroui_file/inotify_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quroui_file/watch_test_support.h"
#include "support/temp_dir.h"

namespace quroui::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::put_watched_file;
using testing_support::thread_count;

// Collects what a watcher reports, for a test to wait on.
class WatchCollector {
 public:
  WatchCallbacks callbacks() {
    return {[this](const WatchNotification& n) {
              std::lock_guard lock(mu_);
              events_.push_back(n);
              cv_.notify_all();
            },
            [this](std::string_view e) {
              std::lock_guard lock(mu_);
              errors_.emplace_back(e);
              cv_.notify_all();
            }};
  }

  // Waits until what was reported satisfies `done`; all of it.
  std::vector<WatchNotification> until(
      const std::function<bool(const std::vector<WatchNotification>&)>& done) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return done(events_); });
    return events_;
  }
  // Waits until a notification for `path` arrives; everything reported up
  // to and including it.
  std::vector<WatchNotification> until(const fs::path& path) {
    return until([&](const std::vector<WatchNotification>& events) {
      return std::ranges::any_of(events,
                                 [&](const WatchNotification& n) { return n.path == path; });
    });
  }
  std::vector<std::string> errors_until_one() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return !errors_.empty(); });
    return errors_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchNotification> events_;
  std::vector<std::string> errors_;
};

std::vector<std::pair<WatchKind, fs::path>> notifications_for(
    const std::vector<WatchNotification>& ns, const fs::path& path) {
  std::vector<std::pair<WatchKind, fs::path>> out;
  for (const auto& n : ns)
    if (n.path == path) out.emplace_back(n.kind, n.path);
  return out;
}

class InotifyWatcherTest : public testing::Test {
 protected:
  InotifyWatcherTest() : dir_("inotify-test"), root_(fs::canonical(dir_.path())) {}

  std::unique_ptr<InotifyWatcher> make() {
    auto w = InotifyWatcher::create(collector_.callbacks());
    EXPECT_TRUE(w.has_value()) << w.error();
    return std::move(*w);
  }

  testkit::TempDir dir_;
  fs::path root_;
  WatchCollector collector_;
};

// What one action on a watched file is reported as. A marker file watched
// too is touched after each action: its notification proves that every
// notification of the action has been read.
TEST_F(InotifyWatcherTest, ActionsOnAWatchedFileAreReportedByKind) {
  struct Case {
    std::string name;
    bool exists_before;
    std::function<void(const fs::path&)> act;
    std::vector<WatchKind> expected;
  };
  const std::vector<Case> cases = {
      {"create",
       false,
       [](const fs::path& f) { put_watched_file(f, "x"); },
       {WatchKind::Create, WatchKind::Change, WatchKind::Change}},
      {"append",
       true,
       [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; },
       {WatchKind::Change, WatchKind::Change}},
      {"chmod", true, [](const fs::path& f) { ::chmod(f.c_str(), 0600); }, {WatchKind::Change}},
      {"remove", true, [](const fs::path& f) { fs::remove(f); }, {WatchKind::Remove}},
      // A rename says where it came from: both halves seen here are one
      // rename; a file that arrives from a folder not followed moved in.
      {"renamed away",
       true,
       [](const fs::path& f) { fs::rename(f, f.string() + ".old"); },
       {WatchKind::Renamed}},
      {"temporary file renamed over it",
       true,
       [](const fs::path& f) {
         put_watched_file(f.string() + ".tmp", "new");
         fs::rename(f.string() + ".tmp", f);
       },
       {WatchKind::Renamed}},
      {"moved in from a folder not followed",
       true,
       [](const fs::path& f) {
         put_watched_file(f.parent_path() / "elsewhere" / "new", "new");
         fs::rename(f.parent_path() / "elsewhere" / "new", f);
       },
       {WatchKind::MovedIn}},
      {"read",
       true,
       [](const fs::path& f) {
         std::ifstream in(f);
         std::string s;
         in >> s;
       },
       {}},
  };
  // Every file is made before anything is watched: notifications of their
  // making must not be taken for the actions'.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].exists_before) put_watched_file(root_ / ("f" + std::to_string(i)), "x");
  }
  auto watcher = make();
  const fs::path marker = root_ / "marker";
  put_watched_file(marker, "");
  ASSERT_TRUE(watcher->watch(marker));
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_ / ("f" + std::to_string(round++));
    ASSERT_TRUE(watcher->watch(c.exists_before ? fs::canonical(file) : file));
    collector_.clear();
    c.act(file);
    ::chmod(marker.c_str(), round % 2 == 0 ? 0600 : 0644);
    const auto seen = collector_.until(marker);
    std::vector<WatchKind> kinds;
    for (const auto& [k, p] : notifications_for(seen, file)) kinds.push_back(k);
    EXPECT_EQ(kinds, c.expected);
    watcher->unwatch(file);
  }
}

TEST_F(InotifyWatcherTest, ADirectoryReportsItselfOnlyAndUnwatchedSiblingsNothing) {
  auto watcher = make();
  const fs::path sub = root_ / "sub";
  fs::create_directory(sub);
  put_watched_file(root_ / "sibling", "");
  ASSERT_TRUE(watcher->watch(sub));
  put_watched_file(sub / "entry", "x");
  put_watched_file(root_ / "sibling", "changed");
  ::chmod(sub.c_str(), 0700);
  const auto seen = collector_.until(sub);
  ASSERT_FALSE(seen.empty());
  for (const auto& n : seen) EXPECT_EQ(n.path, sub);
  EXPECT_EQ(seen.back().kind, WatchKind::Change);
}

TEST_F(InotifyWatcherTest, UnwatchedPathsGoQuiet) {
  auto watcher = make();
  const fs::path a = root_ / "a";
  const fs::path b = root_ / "b";
  put_watched_file(a, "");
  put_watched_file(b, "");
  ASSERT_TRUE(watcher->watch(a));
  ASSERT_TRUE(watcher->watch(b));
  watcher->unwatch(a);
  ::chmod(a.c_str(), 0600);
  ::chmod(b.c_str(), 0600);
  EXPECT_TRUE(notifications_for(collector_.until(b), a).empty());
  // The last path of a directory gone, the directory is given up too;
  // watching again starts afresh.
  watcher->unwatch(b);
  ASSERT_TRUE(watcher->watch(a));
  collector_.clear();
  ::chmod(b.c_str(), 0644);
  ::chmod(a.c_str(), 0644);
  EXPECT_TRUE(notifications_for(collector_.until(a), b).empty());
}

// However a folder comes into a followed tree, what it holds is reported
// and what is made in it afterwards too.
TEST_F(InotifyWatcherTest, ATreeReportsFoldersThatAppearInIt) {
  struct Case {
    std::string name;
    // Makes <tree>/<top>/B/C/x.docx.
    std::function<void(const fs::path& tree, const std::string& top)> make;
  };
  const fs::path staging = root_ / "staging";
  const std::vector<Case> cases = {
      // Each level is made before its parent's watch exists, more often
      // than not.
      {"made level by level",
       [](const fs::path& tree, const std::string& top) {
         fs::create_directories(tree / top / "B/C");
         put_watched_file(tree / top / "B/C/x.docx", "d");
       }},
      // Only a scan can find what a folder moved in already holds.
      {"moved in whole",
       [&](const fs::path& tree, const std::string& top) {
         put_watched_file(staging / top / "B/C/x.docx", "d");
         fs::rename(staging / top, tree / top);
       }},
  };
  const fs::path tree = root_ / "tree";
  fs::create_directory(tree);
  auto watcher = make();
  ASSERT_TRUE(watcher->watch_tree(tree));
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = "A" + std::to_string(round++);
    c.make(tree, top);
    auto seen = collector_.until(tree / top / "B/C/x.docx");
    ASSERT_FALSE(notifications_for(seen, tree / top / "B/C/x.docx").empty());
    EXPECT_EQ(notifications_for(seen, tree / top / "B/C/x.docx").front().first, WatchKind::Create);
    EXPECT_FALSE(notifications_for(seen, tree / top / "B").empty());
    put_watched_file(tree / top / "B/C/later.txt", "t");
    seen = collector_.until(tree / top / "B/C/later.txt");
    ASSERT_FALSE(notifications_for(seen, tree / top / "B/C/later.txt").empty());
    EXPECT_EQ(notifications_for(seen, tree / top / "B/C/later.txt").front().first,
              WatchKind::Create);
  }

  // Renamed within the tree, a folder is a rename, and what it holds is
  // no news (its documents were reported when they came); it reports under
  // its new name from then on. Moved out of it, nothing more.
  // Each move is awaited: the scan of a folder that arrives would report
  // files made in it meanwhile whatever became of its watches.
  collector_.clear();
  fs::rename(tree / "A0", tree / "R0");
  auto moved = collector_.until(tree / "R0");
  ASSERT_EQ(notifications_for(moved, tree / "R0").size(), 1u);
  EXPECT_EQ(notifications_for(moved, tree / "R0").front().first, WatchKind::Renamed);
  put_watched_file(tree / "R0/marker-after-rename", "");
  moved = collector_.until(tree / "R0/marker-after-rename");
  EXPECT_TRUE(notifications_for(moved, tree / "R0/B/C/later.txt").empty());
  EXPECT_TRUE(notifications_for(moved, tree / "R0/B/C/x.docx").empty());
  fs::rename(tree / "A1", staging / "gone");
  ASSERT_FALSE(notifications_for(collector_.until(tree / "A1"), tree / "A1").empty());
  put_watched_file(staging / "gone/B/C/after-move.txt", "");
  put_watched_file(tree / "R0/B/C/renamed.txt", "");
  const auto seen = collector_.until(tree / "R0/B/C/renamed.txt");
  ASSERT_FALSE(notifications_for(seen, tree / "R0/B/C/renamed.txt").empty());
  for (const auto& n : seen) {
    EXPECT_NE(n.path.filename(), "after-move.txt") << n.path;
  }
}

TEST_F(InotifyWatcherTest, ATreeDoesNotFollowLinksOutOfIt) {
  testkit::TempDir outside("inotify-outside");
  const fs::path o = fs::canonical(outside.path());
  fs::create_directory(root_ / "w");
  fs::create_directory_symlink(o, root_ / "w/link");
  auto watcher = make();
  ASSERT_TRUE(watcher->watch_tree(root_ / "w"));
  put_watched_file(o / "secret.docx", "s");
  put_watched_file(root_ / "w/mine", "m");
  const auto seen = collector_.until(root_ / "w/mine");
  for (const auto& n : seen) EXPECT_EQ(n.path.string().find(o.string()), std::string::npos);
  EXPECT_TRUE(notifications_for(seen, root_ / "w/link/secret.docx").empty());
}

TEST_F(InotifyWatcherTest, FailuresAreTheOsErrorText) {
  auto watcher = make();
  const auto missing = watcher->watch(root_ / "nope/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  const auto tree = watcher->watch_tree(root_ / "nope");
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().text, "No such file or directory (os error 2)");
}

// A handler that cannot keep up lets the kernel's queue run over; that is
// reported, and the watcher goes on.
TEST_F(InotifyWatcherTest, AnOverflowedQueueIsReportedAsAnError) {
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> first{true};
  auto inner = collector_.callbacks();
  WatchCallbacks callbacks{[&](const WatchNotification& n) {
                             if (first.exchange(false)) std::lock_guard wait(gate);
                             inner.on_event(n);
                           },
                           inner.on_error};
  auto created = InotifyWatcher::create(std::move(callbacks));
  ASSERT_TRUE(created);
  auto& watcher = *created;
  // Two files in turn: the kernel folds a notification into an identical
  // one just before it.
  const fs::path files[2] = {root_ / "busy0", root_ / "busy1"};
  for (const auto& f : files) {
    put_watched_file(f, "");
    ASSERT_TRUE(watcher->watch(f));
  }
  std::size_t limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // Beyond what the reader may have taken into its buffer before the
  // handler held it.
  const std::size_t burst = limit + 64 * 1024 / sizeof(inotify_event) + 64;
  for (std::size_t i = 0; i < burst; ++i) ::chmod(files[i % 2].c_str(), 0600);
  hold.unlock();
  const auto errors = collector_.errors_until_one();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "inotify event queue overflowed; notifications were lost");
  const fs::path after = root_ / "after";
  put_watched_file(after, "");
  ASSERT_TRUE(watcher->watch(after));
  ::chmod(after.c_str(), 0600);
  // What was lost may have touched every watched path: each is told again.
  // The retelling runs beside this thread, so the file watched meanwhile
  // can be told before the others are.
  const auto resyncs = [](const std::vector<WatchNotification>& events, const fs::path& f) {
    return std::ranges::count_if(events, [&](const WatchNotification& n) {
      return n.resync && n.path == f && n.kind == WatchKind::Change;
    });
  };
  const auto seen = collector_.until([&](const std::vector<WatchNotification>& events) {
    return !notifications_for(events, after).empty() &&
           std::ranges::all_of(files, [&](const fs::path& f) { return resyncs(events, f) > 0; });
  });
  EXPECT_FALSE(notifications_for(seen, after).empty());
  for (const auto& f : files) EXPECT_EQ(resyncs(seen, f), 1) << f;
}

TEST_F(InotifyWatcherTest, DestructionJoinsTheReaderThread) {
  const std::size_t before = thread_count();
  {
    auto watcher = make();
    ASSERT_TRUE(watcher->watch_tree(root_));
    EXPECT_EQ(thread_count(), before + 1);
  }
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace quroui::file
