#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "quroui_common/os_error.h"
#include "quroui_file/watch_service.h"
#include "quroui_file/watch_test_support.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "support/temp_dir.h"

namespace quroui::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing_support::put_watched_file;
using testing_support::thread_count;

TEST(ShouldEmit, PublishesTheFirstOfABurstThenOncePerWindowPerKey) {
  struct Step {
    int at_ms;
    std::string key;
    bool published;
  };
  const std::vector<Step> steps = {
      {0, "a", true},
      {50, "a", false},
      {199, "a", false},
      {200, "a", true},  // 200 ms after the last published one, not the last seen
      {210, "b", true},  // keys are apart
      {210, office_key("a"), true},
      {300, "a", false},
      {150, "a", false},  // a reading older than the stored one
      {400, "a", true},
      {410, "b", true},
  };
  EmitTimes last;
  const auto t0 = Clock::time_point{} + 1h;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key + " at " + std::to_string(s.at_ms));
    EXPECT_EQ(should_emit(last, s.key, t0 + std::chrono::milliseconds(s.at_ms)), s.published);
  }
}

TEST(OfficeDocument, IsTheExtensionOfTheFinalNameInAnyCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/w/x.docx", true},  {"/w/A/B/C/x.DOCX", true}, {"/w/s.Xlsx", true},
      {"/w/p.pptx", true},  {"/w/~$lock.docx", true},  {"/w/..docx", true},
      {"/w/x.doc", false},  {"/w/x.docx.tmp", false},  {"/w/.docx", false},
      {"/w/docx", false},   {"/w/x.docx/", false},     {"/w.docx/x", false},
      {"/w/x.dÖcx", false},
  };
  for (const auto& [path, office] : cases) {
    EXPECT_EQ(is_office_document(path), office) << path;
  }
}

class WatchOwnedWorkspaces final : public IKnownWorkspaces {
 public:
  explicit WatchOwnedWorkspaces(std::vector<std::string> owned) : owned_(std::move(owned)) {}
  base::Task<bool> is_conversation_workspace(std::vector<std::string> paths) const override {
    for (const auto& p : paths)
      for (const auto& o : owned_)
        if (p == o) co_return true;
    co_return false;
  }

 private:
  std::vector<std::string> owned_;
};

// Holds every publisher in broadcast until opened: a watcher thread held
// there lets the kernel's queue run over.
class GatedBroadcaster final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WsMessage) override {
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool open_ = false;
};

class WatchServiceTest : public testing::Test {
 protected:
  WatchServiceTest()
      : dir_("quroui_file_watch"),
        outside_dir_("quroui_file_watch_outside"),
        root_(fs::canonical(dir_.path())),
        outside_(fs::canonical(outside_dir_.path())),
        owned_(outside_ / "owned") {
    fs::create_directories(owned_);
  }

  void SetUp() override {
    service_ = make_service();
    ASSERT_TRUE(service_);
  }

  std::shared_ptr<FileWatchService> make_service(
      std::shared_ptr<realtime::EventBroadcaster> broadcaster = nullptr) {
    auto made = FileWatchService::create(FileWatchOptions{
        .broadcaster = broadcaster ? std::move(broadcaster) : events_,
        .allowed_roots = {root_},
        .known_workspaces =
            std::make_shared<WatchOwnedWorkspaces>(std::vector<std::string>{owned_.string()}),
        .clock = [this] { return Clock::time_point{} + 1h + std::chrono::milliseconds(now_ms_); },
    });
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? *made : nullptr;
  }

  void advance(int ms) { now_ms_ += ms; }

  FileResult<void> watch(const fs::path& p) {
    return base::testing::run_task(service_->start_watch(p.string()));
  }
  FileResult<void> unwatch(const fs::path& p) {
    return base::testing::run_task(service_->stop_watch(p.string()));
  }
  FileResult<void> office(const fs::path& p) {
    return base::testing::run_task(service_->start_office_watch(p.string()));
  }

  // The data of every event called `name` published so far.
  std::vector<base::Json> published(std::string_view name) const {
    std::vector<base::Json> out;
    for (const auto& e : events_->events())
      if (e.name == name) out.push_back(e.data);
    return out;
  }
  // Waits for the `nth` event called `name` for `path`; every such event
  // so far.
  std::vector<base::Json> until(std::string_view name, const fs::path& path,
                                std::size_t nth = 1) const {
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      auto all = published(name);
      if (for_path(all, path).size() >= nth || Clock::now() > deadline) return all;
      std::this_thread::sleep_for(5ms);
    }
  }
  static std::vector<base::Json> for_path(const std::vector<base::Json>& all,
                                          const fs::path& path) {
    std::vector<base::Json> out;
    for (const auto& d : all)
      if (d.value("file_path", "") == path.string()) out.push_back(d);
    return out;
  }

  static constexpr std::string_view kChanged = "fileWatch.fileChanged";
  static constexpr std::string_view kAdded = "workspaceOfficeWatch.fileAdded";

  testkit::TempDir dir_;
  testkit::TempDir outside_dir_;
  fs::path root_;
  fs::path outside_;
  fs::path owned_;
  std::atomic<int> now_ms_{0};
  std::shared_ptr<realtime::RecordingBroadcaster> events_ =
      std::make_shared<realtime::RecordingBroadcaster>();
  std::shared_ptr<FileWatchService> service_;
};

TEST_F(WatchServiceTest, AWriteIsOneChangeAndLaterARemoveIsAnother) {
  const fs::path f = root_ / "notes.md";
  const fs::path marker = root_ / "marker";
  put_watched_file(f, "v1");
  put_watched_file(marker, "");
  ASSERT_TRUE(watch(f));
  ASSERT_TRUE(watch(marker));
  // Modify and close-write: the second is inside the window. The marker's
  // change, made after, shows that both were read.
  put_watched_file(f, "v2");
  ::chmod(marker.c_str(), 0600);
  auto seen = for_path(until(kChanged, marker), f);
  EXPECT_EQ(seen, (std::vector<base::Json>{{{"file_path", f.string()}, {"event_type", "change"}}}));
  advance(200);
  fs::remove(f);
  ::chmod(marker.c_str(), 0644);
  seen = for_path(until(kChanged, marker, 2), f);
  EXPECT_EQ(seen, (std::vector<base::Json>{{{"file_path", f.string()}, {"event_type", "change"}},
                                           {{"file_path", f.string()}, {"event_type", "remove"}}}));
}

// A build's output folder removed (or moved away) and made again, the
// file written anew: the watch follows the path to the new folder. The
// clock stands still, so the file's return is told past the debounce of
// its removal; a write in place once the window has passed is told after.
TEST_F(WatchServiceTest, AWatchedFileFollowsItsPathIntoAFolderMadeAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& site, const fs::path& file)> rebuild;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {"edited in place",
       [](const fs::path&, const fs::path& file) { put_watched_file(file, "v2"); },
       {"change"}},
      {"folder removed",
       [](const fs::path& site, const fs::path& file) {
         fs::remove_all(site / "dist");
         fs::create_directory(site / "dist");
         put_watched_file(file, "v2");
       },
       {"remove", "create"}},
      {"folder moved away",
       [](const fs::path& site, const fs::path& file) {
         fs::rename(site / "dist", site / "dist.old");
         put_watched_file(file, "v2");
       },
       {"remove", "create"}},
      {"folders above removed",
       [](const fs::path& site, const fs::path& file) {
         fs::remove_all(site / "out");
         put_watched_file(file, "v2");
       },
       {"remove", "create"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path site = root_ / c.name;
    const fs::path file =
        site / (c.name == std::string("folders above removed") ? "out/web/dist/index.html"
                                                               : "dist/index.html");
    put_watched_file(file, "v1");
    ASSERT_TRUE(watch(file));
    c.rebuild(site, file);
    ASSERT_EQ(for_path(until(kChanged, file, c.told.size()), file).size(), c.told.size());
    advance(200);
    std::ofstream(file, std::ios::app) << "more";
    std::vector<base::Json> expected;
    for (const auto& type : c.told)
      expected.push_back({{"file_path", file.string()}, {"event_type", type}});
    expected.push_back({{"file_path", file.string()}, {"event_type", "change"}});
    EXPECT_EQ(for_path(until(kChanged, file, expected.size()), file), expected);
  }
}

// A folder above the watched one moved away leaves the watch on the
// moved folder, which tells nothing about the path: starting the watch
// again follows the folder now there, and the moved one is let go.
TEST_F(WatchServiceTest, StartingAgainRenewsAWatchWhoseFolderWasReplaced) {
  const fs::path file = root_ / "proj/dist/index.html";
  const fs::path old_file = root_ / "proj.old/dist/index.html";
  const fs::path marker = root_ / "marker";
  put_watched_file(file, "v1");
  put_watched_file(marker, "");
  ASSERT_TRUE(watch(file));
  ASSERT_TRUE(watch(marker));
  fs::rename(root_ / "proj", root_ / "proj.old");
  put_watched_file(file, "v2");
  ASSERT_TRUE(watch(file));
  put_watched_file(old_file, "old");
  ::chmod(marker.c_str(), 0600);
  ASSERT_EQ(for_path(until(kChanged, marker), marker).size(), 1u);
  EXPECT_TRUE(for_path(published(kChanged), file).empty());
  std::ofstream(file, std::ios::app) << "more";
  EXPECT_EQ(for_path(until(kChanged, file), file),
            (std::vector<base::Json>{{{"file_path", file.string()}, {"event_type", "change"}}}));
}

TEST_F(WatchServiceTest, ALinkedPathAndARenamedSaveReportTheCanonicalPath) {
  const fs::path f = root_ / "real/doc.txt";
  put_watched_file(f, "v1");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  ASSERT_TRUE(watch(root_ / "alias/doc.txt"));
  put_watched_file(root_ / "real/.doc.txt.swp", "v2");
  fs::rename(root_ / "real/.doc.txt.swp", f);
  const auto seen = until(kChanged, f);
  // A rename changes the file's name, not whether it exists: a "change".
  EXPECT_EQ(seen, (std::vector<base::Json>{{{"file_path", f.string()}, {"event_type", "change"}}}));
}

TEST_F(WatchServiceTest, StartingTwiceIsOneWatchThatOneStopEnds) {
  const fs::path f = root_ / "a.txt";
  const fs::path marker = root_ / "marker";
  put_watched_file(f, "");
  put_watched_file(marker, "");
  ASSERT_TRUE(watch(f));
  ASSERT_TRUE(watch(f));
  ASSERT_TRUE(unwatch(f));
  ASSERT_TRUE(watch(marker));
  put_watched_file(f, "changed");
  ::chmod(marker.c_str(), 0600);
  EXPECT_TRUE(for_path(until(kChanged, marker), f).empty());
  // Stopping what is not watched, or no longer exists, is no error.
  EXPECT_TRUE(unwatch(root_ / "never"));
  EXPECT_TRUE(unwatch(f));
}

TEST_F(WatchServiceTest, ADirectoryWatchReportsTheDirectoryOnly) {
  const fs::path d = root_ / "folder";
  fs::create_directory(d);
  ASSERT_TRUE(watch(d));
  put_watched_file(d / "entry.txt", "x");
  ::chmod(d.c_str(), 0700);
  const auto seen = until(kChanged, d);
  EXPECT_EQ(seen, (std::vector<base::Json>{{{"file_path", d.string()}, {"event_type", "change"}}}));
}

TEST_F(WatchServiceTest, OnlyPathsThatResolveInsideARootAreWatched) {
  put_watched_file(outside_ / "secret", "s");
  fs::create_symlink(outside_ / "secret", root_ / "way-out");
  struct Case {
    std::string path;
    FileError error;
  };
  const std::vector<Case> cases = {
      {(root_ / "missing").string(),
       FileError::NotFound("cannot resolve path " + (root_ / "missing").string() +
                           ": No such file or directory (os error 2)")},
      {"", FileError::NotFound("cannot resolve path : No such file or directory (os error 2)")},
      {"/etc/hostname",
       FileError::PathOutsideSandbox("path '/etc/hostname' is outside the allowed sandbox", "path",
                                     "access")},
      {(root_ / "way-out").string(),
       FileError::PathOutsideSandbox(
           "path '" + (root_ / "way-out").string() + "' is outside the allowed sandbox", "path",
           "access")},
      {(root_ / "../" / outside_.filename() / "secret").string(),
       FileError::PathOutsideSandbox("path '" +
                                         (root_ / "../" / outside_.filename() / "secret").string() +
                                         "' is outside the allowed sandbox",
                                     "path", "access")},
  };
  for (const auto& c : cases) {
    const auto result = base::testing::run_task(service_->start_watch(c.path));
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
  }
}

TEST_F(WatchServiceTest, OfficeDocumentsMadeDeepInNewFoldersAreAdded) {
  const fs::path ws = root_ / "ws";
  fs::create_directory(ws);
  fs::create_directory_symlink(ws, root_ / "ws-link");
  ASSERT_TRUE(office(root_ / "ws-link"));
  fs::create_directories(ws / "A/B/C");
  put_watched_file(ws / "A/B/C/x.DOCX", "d");
  put_watched_file(ws / "A/x.doc", "d");
  std::ofstream(ws / "A/B/C/x.DOCX", std::ios::app) << "more";
  ASSERT_EQ(until(kAdded, ws / "A/B/C/x.DOCX").size(), 1u);
  // A folder moved in whole (an unpacked archive, say) is searched.
  put_watched_file(root_ / "staging/D/E/z.xlsx", "z");
  fs::rename(root_ / "staging/D", ws / "A/D");
  ASSERT_EQ(until(kAdded, ws / "A/D/E/z.xlsx").size(), 2u);
  // Made last: once it is reported, everything before it has been seen.
  put_watched_file(ws / "A/y.pptx", "p");
  const auto seen = until(kAdded, ws / "A/y.pptx");
  EXPECT_EQ(seen, (std::vector<base::Json>{
                      {{"file_path", (ws / "A/B/C/x.DOCX").string()}, {"workspace", ws.string()}},
                      {{"file_path", (ws / "A/D/E/z.xlsx").string()}, {"workspace", ws.string()}},
                      {{"file_path", (ws / "A/y.pptx").string()}, {"workspace", ws.string()}}}));
}

TEST_F(WatchServiceTest, OfficeWatchesAdmitOnlyWorkspacesOfTheSandbox) {
  fs::create_directory(root_ / "inside");
  fs::create_directory(outside_ / "foreign");
  struct Case {
    fs::path workspace;
    std::optional<FileError::Kind> error;
  };
  const std::vector<Case> cases = {
      {root_ / "inside", std::nullopt},
      {owned_, std::nullopt},  // a conversation's workspace
      {outside_ / "foreign", FileError::Kind::PathOutsideSandbox},
      {"/", FileError::Kind::PathOutsideSandbox},
      {root_ / "missing", FileError::Kind::BadRequest},
  };
  for (const auto& c : cases) {
    const auto result = office(c.workspace);
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().kind()), c.error) << c.workspace;
  }
}

TEST_F(WatchServiceTest, StoppingAnOfficeWatchEndsItsEvents) {
  const fs::path ws = root_ / "ws";
  fs::create_directory(ws);
  ASSERT_TRUE(office(ws));
  ASSERT_TRUE(base::testing::run_task(service_->stop_office_watch(ws.string())));
  put_watched_file(ws / "while-stopped.docx", "");
  // A new watch reports what is made after its start only.
  ASSERT_TRUE(office(ws));
  put_watched_file(ws / "after.docx", "");
  EXPECT_EQ(until(kAdded, ws / "after.docx").size(), 1u);
}

// A workspace removed or moved away and made again (a fresh clone, a
// restore) is a new folder: starting its watch again follows the new one
// (and starting it once more keeps that one).
TEST_F(WatchServiceTest, AnOfficeWatchStartedOnAFolderMadeAgainFollowsTheNewFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> take_away;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& ws) { fs::remove_all(ws); }},
      {"moved away", [](const fs::path& ws) { fs::rename(ws, fs::path(ws) += ".old"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ws = root_ / c.name;
    fs::create_directory(ws);
    ASSERT_TRUE(office(ws));
    put_watched_file(ws / "before.docx", "");
    ASSERT_EQ(for_path(until(kAdded, ws / "before.docx"), ws / "before.docx").size(), 1u);
    c.take_away(ws);
    fs::create_directory(ws);
    ASSERT_TRUE(office(ws));
    ASSERT_TRUE(office(ws));
    put_watched_file(ws / "after.docx", "");
    put_watched_file(ws / "last.xlsx", "");
    ASSERT_EQ(for_path(until(kAdded, ws / "last.xlsx"), ws / "last.xlsx").size(), 1u);
    EXPECT_EQ(for_path(published(kAdded), ws / "after.docx"),
              (std::vector<base::Json>{
                  {{"file_path", (ws / "after.docx").string()}, {"workspace", ws.string()}}}));
  }
}

TEST_F(WatchServiceTest, StopAllEndsFileWatchesAndKeepsOfficeWatches) {
  const fs::path ws = root_ / "ws";
  const fs::path doc = ws / "c.docx";
  const fs::path f = ws / "f.txt";
  put_watched_file(doc, "");
  put_watched_file(f, "");
  ASSERT_TRUE(office(ws));
  ASSERT_TRUE(watch(doc));
  ASSERT_TRUE(watch(f));
  // One path, both kinds: neither debounce entry holds back the other.
  fs::remove(doc);
  put_watched_file(doc, "new");
  EXPECT_EQ(for_path(until(kAdded, doc), doc).size(), 1u);
  EXPECT_EQ(for_path(until(kChanged, doc), doc).front().value("event_type", ""), "remove");

  ASSERT_TRUE(base::testing::run_task(service_->stop_all_watches()));
  const fs::path g = ws / "g.txt";
  put_watched_file(g, "");
  ASSERT_TRUE(watch(g));
  put_watched_file(f, "after stop-all");
  ::chmod(g.c_str(), 0600);
  EXPECT_TRUE(for_path(until(kChanged, g), f).empty());
  // The office watch goes on, and its debounce entry with it: the same
  // document made again at the same clock reading stays quiet.
  fs::remove(doc);
  put_watched_file(doc, "again");
  put_watched_file(ws / "d.xlsx", "");
  const auto added = until(kAdded, ws / "d.xlsx");
  EXPECT_EQ(for_path(added, doc).size(), 1u);
  EXPECT_EQ(for_path(added, ws / "d.xlsx").size(), 1u);
}

// A real overflow: the watcher's thread held in its first publication
// while more notifications than the kernel queues are made, then documents
// and a folder made while notifications are being dropped. Every watch
// hears of the gap (the back-pressure notice, then a change for each
// watched file), and the office watch reports what appeared meanwhile
// once, and nothing it knew of before.
TEST_F(WatchServiceTest, LostNotificationsAreNoticedAndTheWorkspaceRescanned) {
  struct Case {
    bool office;
    std::string message;
  };
  const std::vector<Case> cases = {{false, "file watcher error"}, {true, "office watcher error"}};
  std::size_t limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    base::testing::LogCapture logs;
    auto gate = std::make_shared<GatedBroadcaster>();
    auto recorder = std::make_shared<realtime::RecordingBroadcaster>();
    recorder->on_broadcast = [gate](const api_types::WsMessage& m) { gate->broadcast(m); };
    service_ = make_service(recorder);
    const fs::path ws = root_ / (c.office ? "office" : "files");
    const fs::path files[2] = {ws / "a.docx", ws / "b.docx"};
    const fs::path known = ws / "old" / "known.docx";
    fs::create_directories(ws / "old");
    put_watched_file(known, "");
    if (c.office) {
      ASSERT_TRUE(office(ws));
      put_watched_file(files[0], "");
      put_watched_file(files[1], "");
    } else {
      put_watched_file(files[0], "");
      put_watched_file(files[1], "");
      ASSERT_TRUE(watch(files[0]));
      ASSERT_TRUE(watch(files[1]));
      ::chmod(files[0].c_str(), 0600);
    }
    ASSERT_TRUE(gate->wait_held());
    // Two paths in turn: the kernel folds a notification into an identical
    // one just before it.
    for (std::size_t i = 0; i < limit + 8192; ++i) ::chmod(files[i % 2].c_str(), 0600);
    const fs::path late = ws / "late.docx";
    const fs::path deep = ws / "new" / "deeper" / "deep.xlsx";
    put_watched_file(late, "");
    fs::create_directories(deep.parent_path());
    put_watched_file(deep, "");
    gate->open();

    std::vector<base::testing::CapturedEvent> warned;
    for (const auto deadline = Clock::now() + 10s; warned.empty() && Clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
      warned = logs.with_message(c.message);
    }
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "quroui_file::watch_service");
    EXPECT_EQ(warned[0].level, "warning");
    EXPECT_EQ(warned[0].fields,
              (base::Json{{"error", "inotify event queue overflowed; notifications were lost"}}));

    // What the resync is to publish, by name and path, after the notice.
    const std::string name(c.office ? kAdded : kChanged);
    const std::vector<fs::path> resynced =
        c.office ? std::vector<fs::path>{late, deep} : std::vector<fs::path>{files[0], files[1]};
    auto after_notice = [&] {
      std::vector<api_types::WsMessage> out;
      bool seen = false;
      for (auto& e : recorder->events()) {
        if (seen) out.push_back(e);
        if (e.name == "realtime.error") seen = true;
      }
      return out;
    };
    auto count = [](const std::vector<api_types::WsMessage>& events, const std::string& event,
                    const fs::path& path) {
      return std::ranges::count_if(events, [&](const auto& e) {
        return e.name == event && e.data.value("file_path", "") == path.string();
      });
    };
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      const auto later = after_notice();
      if (std::ranges::all_of(resynced, [&](const auto& p) { return count(later, name, p) > 0; }))
        break;
      std::this_thread::sleep_for(10ms);
    }
    const auto all = recorder->events();
    std::vector<api_types::WsMessage> notices;
    std::ranges::copy_if(all, std::back_inserter(notices),
                         [](const auto& e) { return e.name == "realtime.error"; });
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].data["code"], "REALTIME_BACKPRESSURE");
    const auto later = after_notice();
    for (const auto& p : resynced) EXPECT_EQ(count(later, name, p), 1) << p;
    if (c.office) {
      // Reported once each, before the gap or after it; the document that
      // was there before the watch never.
      for (const auto& p : {files[0], files[1], late, deep}) EXPECT_EQ(count(all, name, p), 1) << p;
      EXPECT_EQ(count(all, name, known), 0);
      // The folder made during the gap is followed from now on.
      const fs::path after = deep.parent_path() / "after.pptx";
      put_watched_file(after, "");
      for (const auto deadline = Clock::now() + 10s;
           count(recorder->events(), name, after) == 0 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(count(recorder->events(), name, after), 1);
    }
    service_.reset();
  }
}

TEST_F(WatchServiceTest, NoWatcherCanBeMadeWithoutDescriptors) {
  // Built before the limit drops: the undefined-behaviour checker verifies
  // a formatter's dynamic type once and needs a pipe for that, which a
  // process without descriptors cannot make (it would report a false
  // fault inside the service's own formatting).
  const FileError expected = FileError::Internal(
      fmt::format("failed to create file watcher: {}", common::os_error_text(EMFILE)));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto made = FileWatchService::create(FileWatchOptions{
      .broadcaster = events_, .allowed_roots = {root_}, .known_workspaces = nullptr, .clock = {}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), expected);
  EXPECT_EQ(expected.message(), "failed to create file watcher: Too many open files (os error 24)");
}

TEST_F(WatchServiceTest, TheServiceLeavesNoThreadBehind) {
  service_.reset();
  const std::size_t before = thread_count();
  service_ = make_service();
  const fs::path ws = root_ / "ws";
  fs::create_directory(ws);
  ASSERT_TRUE(office(ws));
  ASSERT_TRUE(office(root_));
  ASSERT_TRUE(watch(ws));
  EXPECT_EQ(thread_count(), before + 3);
  ASSERT_TRUE(base::testing::run_task(service_->stop_office_watch(root_.string())));
  EXPECT_EQ(thread_count(), before + 2);
  service_.reset();
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace quroui::file
