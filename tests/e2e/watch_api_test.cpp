// File and office watches through the real binary, as the desktop UI uses
// them: a client asks over HTTP, the changes come back as /ws events. The
// server's home and temporary directories are scratch folders, so its
// sandbox roots are known; a folder beside them stands for the rest of the
// machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_sandbox.h"
#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/ws_client_group.h"
#include "ws_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;

void write_watched(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The raw text of every frame read until one that `done` accepts
// (included); empty when it does not come.
std::vector<std::string> frames_until(WsClient& ws,
                                      const std::function<bool(const std::string&)>& done) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return {};
    // A read that runs out of time closes the client: one read for all
    // the time left.
    auto frame = ws.read_text(left);
    if (!frame) return {};
    seen.push_back(*frame);
    if (done(*frame)) return seen;
  }
}

// Every event read until one called `name` for `path` (included); empty
// when it does not come.
std::vector<Json> events_through(WsClient& ws, std::string_view name, const fs::path& path) {
  const auto frames = frames_until(ws, [&](const std::string& frame) {
    Json event = Json::parse(frame, nullptr, false);
    return event.is_object() && event.value("name", "") == name &&
           event["data"].value("file_path", "") == path.string();
  });
  std::vector<Json> seen;
  for (const auto& frame : frames) {
    Json event = Json::parse(frame, nullptr, false);
    if (event.is_object()) seen.push_back(std::move(event));
  }
  return seen;
}

// The data of the events called `name` for `path` among `events`.
std::vector<Json> watch_events_of(const std::vector<Json>& events, std::string_view name,
                                  const fs::path& path) {
  std::vector<Json> out;
  for (const auto& e : events) {
    if (e.value("name", "") == name && e["data"].value("file_path", "") == path.string()) {
      out.push_back(e["data"]);
    }
  }
  return out;
}

constexpr std::string_view kWatchFileChanged = "fileWatch.fileChanged";
constexpr std::string_view kWatchOfficeAdded = "workspaceOfficeWatch.fileAdded";

class WatchApi : public FileSandboxTest {
 protected:
  WatchApi() : FileSandboxTest("e2e-watch") {}

  HttpResult watch_call(std::string_view route, const Json& body) { return fs_call(route, body); }
  HttpResult start(const fs::path& p) { return watch_call("watch/start", {{"file_path", p}}); }
  HttpResult start_office(const fs::path& p) {
    return watch_call("office-watch/start", {{"workspace", p}});
  }
};

constexpr std::string_view kWatchOk = R"({"success":true})";

TEST_F(WatchApi, AWatchedFileReportsWritesAndSavesUnderItsCanonicalPath) {
  const fs::path file = t_ / "proj/notes.md";
  const fs::path marker = t_ / "proj/marker";
  write_watched(file, "v1");
  write_watched(marker, "");
  fs::create_directory_symlink(t_ / "proj", h_ / "linked");
  auto ws = registered_ws_client(server_->port());
  // Started through a link: events name the real path.
  EXPECT_EQ(start(h_ / "linked/notes.md").body, kWatchOk);
  EXPECT_EQ(start(marker).body, kWatchOk);

  write_watched(file, "v2");
  ::chmod(marker.c_str(), 0600);  // after the write: its event ends what the write caused
  auto seen = events_through(ws, kWatchFileChanged, marker);
  EXPECT_EQ(watch_events_of(seen, kWatchFileChanged, file),
            (std::vector<Json>{{{"file_path", file.string()}, {"event_type", "change"}}}));

  // An editor's save: a temporary file renamed over the watched one. The
  // wait lets the debounce window of the write above pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  write_watched(t_ / "proj/.notes.md.swp", "v3");
  fs::rename(t_ / "proj/.notes.md.swp", file);
  ::chmod(marker.c_str(), 0644);
  seen = events_through(ws, kWatchFileChanged, marker);
  EXPECT_EQ(watch_events_of(seen, kWatchFileChanged, file),
            (std::vector<Json>{{{"file_path", file.string()}, {"event_type", "change"}}}));

  // Renamed away, the watched name changed: a "change", not a removal.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  fs::rename(file, t_ / "proj/notes.old.md");
  ::chmod(marker.c_str(), 0600);
  seen = events_through(ws, kWatchFileChanged, marker);
  EXPECT_EQ(watch_events_of(seen, kWatchFileChanged, file),
            (std::vector<Json>{{{"file_path", file.string()}, {"event_type", "change"}}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  fs::rename(t_ / "proj/notes.old.md", file);
  ::chmod(marker.c_str(), 0644);
  ASSERT_FALSE(events_through(ws, kWatchFileChanged, marker).empty());

  // Stopped (by the path it was started with), the file goes quiet.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(watch_call("watch/stop", {{"file_path", h_ / "linked/notes.md"}}).body, kWatchOk);
  write_watched(file, "v4");
  ::chmod(marker.c_str(), 0600);
  seen = events_through(ws, kWatchFileChanged, marker);
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(watch_events_of(seen, kWatchFileChanged, file).empty());
}

// The file events for `path` read until one of type `type` (included);
// empty when it does not come.
std::vector<Json> file_events_until(WsClient& ws, const fs::path& path, std::string_view type) {
  std::vector<Json> told;
  for (;;) {
    const auto seen =
        watch_events_of(events_through(ws, kWatchFileChanged, path), kWatchFileChanged, path);
    if (seen.empty()) return {};
    told.insert(told.end(), seen.begin(), seen.end());
    if (told.back().value("event_type", "") == type) return told;
  }
}

// A build tool's rebuild: the output folder removed and made again, the
// page written anew. The watch follows the page into the new folder, and
// keeps following through the next rebuild after being started again.
TEST_F(WatchApi, AWatchedFileIsFollowedIntoItsRebuiltFolder) {
  const fs::path dist = t_ / "site/dist";
  const fs::path page = dist / "index.html";
  write_watched(page, "v1");
  auto ws = registered_ws_client(server_->port());
  ASSERT_EQ(start(page).body, kWatchOk);
  auto rebuild = [&](std::string_view bytes) {
    fs::remove_all(dist);
    fs::create_directory(dist);
    write_watched(page, bytes);
  };
  rebuild("v2");
  EXPECT_EQ(file_events_until(ws, page, "create"),
            (std::vector<Json>{{{"file_path", page.string()}, {"event_type", "remove"}},
                               {{"file_path", page.string()}, {"event_type", "create"}}}));

  ASSERT_EQ(start(page).body, kWatchOk);
  rebuild("v3");
  // The removal may fall within the debounce of the last return; the
  // return itself is always told.
  const auto told = file_events_until(ws, page, "create");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), (Json{{"file_path", page.string()}, {"event_type", "create"}}));
}

// The raw text of every frame read until one holding `needle`.
std::vector<std::string> frames_through(WsClient& ws, std::string_view needle) {
  return frames_until(
      ws, [&](const std::string& frame) { return frame.find(needle) != std::string::npos; });
}

// The file events go out with their keys in their records' order, and a
// document moved within a watched workspace is not announced as new (one
// moved in from outside is).
TEST_F(WatchApi, FileEventsKeepTheirKeyOrderAndAMoveWithinAWorkspaceIsNoArrival) {
  const fs::path ws_dir = t_ / "ordered";
  fs::create_directories(ws_dir / "sub");
  const fs::path plain = ws_dir / "plain.txt";
  write_watched(plain, "");
  auto ws = registered_ws_client(server_->port());
  EXPECT_EQ(start_office(ws_dir).body, kWatchOk);
  EXPECT_EQ(start(plain).body, kWatchOk);

  write_watched(ws_dir / "a.docx", "d");
  auto frames = frames_through(ws, "a.docx");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), R"({"name":"workspaceOfficeWatch.fileAdded","data":{"file_path":)" +
                               Json((ws_dir / "a.docx").string()).dump() + R"(,"workspace":)" +
                               Json(ws_dir.string()).dump() + "}}");

  fs::rename(ws_dir / "a.docx", ws_dir / "sub/b.docx");
  write_watched(t_ / "outside/c.docx", "c");
  fs::rename(t_ / "outside/c.docx", ws_dir / "c.docx");
  frames = frames_through(ws, "c.docx");
  ASSERT_FALSE(frames.empty());
  for (const auto& frame : frames) EXPECT_EQ(frame.find("b.docx"), std::string::npos) << frame;

  write_watched(plain, "changed");
  frames = frames_through(ws, "plain.txt");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), R"({"name":"fileWatch.fileChanged","data":{"file_path":)" +
                               Json(plain.string()).dump() + R"(,"event_type":"change"}})");

  EXPECT_EQ(fs_call("write", {{"path", (ws_dir / "w.txt").string()},
                              {"data", "x"},
                              {"workspace", ws_dir.string()}})
                .status,
            200);
  frames = frames_through(ws, "fileStream.contentUpdate");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), R"({"name":"fileStream.contentUpdate","data":{"file_path":)" +
                               Json((ws_dir / "w.txt").string()).dump() +
                               R"(,"content":"x","workspace":)" + Json(ws_dir.string()).dump() +
                               R"(,"relative_path":"w.txt","operation":"write"}})");
}

// A thousand watched files changed at once: every event reaches the client,
// or the client is told that its live feed skipped some (the realtime
// back-pressure notice), so that it can look again. Nothing is lost
// silently.
TEST_F(WatchApi, ABurstArrivesWholeOrTheClientIsToldOfTheGap) {
  constexpr int kFiles = 1000;
  const fs::path dir = t_ / "burst";
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(dir / ("f" + std::to_string(i) + ".txt"));
    write_watched(files.back(), "");
  }
  auto ws = registered_ws_client(server_->port());
  for (const auto& f : files) ASSERT_EQ(start(f).body, kWatchOk);
  for (const auto& f : files) write_watched(f, "changed");

  std::set<std::string> changed;
  bool told = false;
  // Until every file was reported, or the feed has been quiet for a while.
  while (static_cast<int>(changed.size()) < kFiles) {
    auto frame = ws.read_text(std::chrono::seconds(30));
    if (!frame) break;
    Json event = Json::parse(*frame, nullptr, false);
    if (!event.is_object()) continue;
    if (event.value("name", "") == kWatchFileChanged) {
      changed.insert(event["data"].value("file_path", ""));
    } else if (event.value("name", "") == "realtime.error" &&
               event["data"].value("code", "") == "REALTIME_BACKPRESSURE") {
      told = true;
    }
  }
  EXPECT_TRUE(static_cast<int>(changed.size()) == kFiles || told)
      << changed.size() << " of " << kFiles << " changes arrived, and no notice";
}

// Whether `frame` is the realtime back-pressure notice.
bool is_backpressure_notice(const Json& event) {
  return event.value("name", "") == "realtime.error" &&
         event["data"].value("code", "") == "REALTIME_BACKPRESSURE";
}

// Five thousand documents arrive in a watched workspace, far more than a
// client's queue holds. A client that reads nothing meanwhile loses most
// of them and, once it reads again, is told that it did; a client reading
// along gets every one and no notice. They arrive in waves of 500, each
// once the reader has seen the one before: so the reader's backlog stays
// within what its queue keeps however busy the machine is, while the
// other client's grows to all of them.
TEST_F(WatchApi, AClientThatDoesNotReadDuringABurstOfDocumentsIsToldWhatItMissed) {
  constexpr std::size_t kDocuments = 5000;
  const fs::path ws_dir = t_ / "arrivals";
  const fs::path original = t_ / "originals/report.docx";
  write_watched(original, "d");
  fs::create_directories(ws_dir);
  ASSERT_EQ(start_office(ws_dir).body, kWatchOk);
  auto stalled = registered_ws_client(server_->port());

  // The reader takes each frame as it comes, on threads of its own, and
  // keeps the documents announced to it and any notice.
  std::mutex mu;
  std::condition_variable seen_more;
  std::set<std::string> added;
  bool reader_told = false;
  const std::string added_prefix =
      R"({"name":"workspaceOfficeWatch.fileAdded","data":{"file_path":)";
  quroui::testkit::WsClientGroup reader(
      server_->port(), 1, [&](std::size_t, std::string_view payload) {
        std::lock_guard lock(mu);
        if (payload.starts_with(added_prefix)) {
          const Json event = Json::parse(payload, nullptr, false);
          if (event.is_object()) added.insert(event["data"].value("file_path", ""));
        } else if (payload.find("REALTIME_BACKPRESSURE") != std::string_view::npos) {
          reader_told = true;
        }
        seen_more.notify_all();
      });
  const auto reader_has = [&](std::size_t count) {
    std::unique_lock lock(mu);
    seen_more.wait_for(lock, std::chrono::seconds(60),
                       [&] { return added.size() >= count || reader_told; });
    return added.size() >= count;
  };
  // A first document shows the reader registered for the burst.
  write_watched(ws_dir / "first.docx", "d");
  ASSERT_TRUE(reader_has(1)) << "the reader sees no events";

  // Links, each arriving with one notification of the watcher.
  constexpr std::size_t kWave = 500;
  for (std::size_t i = 0; i < kDocuments; ++i) {
    if (i % kWave == 0 && !reader_has(i + 1)) break;
    fs::create_hard_link(original, ws_dir / ("doc-" + std::to_string(i) + ".docx"));
  }
  EXPECT_TRUE(reader_has(kDocuments + 1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(added.size(), kDocuments + 1);
    EXPECT_FALSE(reader_told);
  }

  // Every event of the burst was handed to both clients by now.
  std::size_t stalled_added = 0;
  const auto frames = frames_until(stalled, [&](const std::string& frame) {
    const Json event = Json::parse(frame, nullptr, false);
    if (!event.is_object()) return false;
    if (event.value("name", "") == kWatchOfficeAdded) ++stalled_added;
    return is_backpressure_notice(event);
  });
  ASSERT_FALSE(frames.empty()) << "the client that did not read was not told; it read "
                               << stalled_added << " of " << kDocuments + 1 << " documents";
  EXPECT_LT(stalled_added, kDocuments);
}

TEST_F(WatchApi, WatchesAreRefusedOutsideTheSandbox) {
  write_watched(o_ / "secret.txt", "s");
  fs::create_directories(o_ / "foreign");
  fs::create_directories(t_ / "ws");
  fs::create_symlink(o_ / "secret.txt", t_ / "ws/way-out");
  const auto outside = [](std::string_view field_value) {
    return Json{{"success", false},
                {"error", "Path is outside the allowed sandbox."},
                {"code", "PATH_OUTSIDE_SANDBOX"},
                {"details", {{"field", "path"}, {"operation", field_value}}}};
  };
  struct Case {
    HttpResult answer;
    int status;
    Json body;
  };
  const fs::path missing = t_ / "missing.txt";
  const std::vector<Case> cases = {
      {start(missing), 404,
       Json{{"success", false},
            {"error", "cannot resolve path " + missing.string() +
                          ": No such file or directory (os error 2)"},
            {"code", "NOT_FOUND"}}},
      {start("/etc/hostname"), 403, outside("access")},
      {start(t_ / "ws/way-out"), 403, outside("access")},
      {start_office("/"), 403, outside("access")},
      {start_office(o_ / "foreign"), 403, outside("access")},
      {start_office(t_ / "no-such-ws"), 400,
       Json{{"success", false},
            {"error", "cannot resolve path '" + (t_ / "no-such-ws").string() +
                          "': No such file or directory (os error 2)"},
            {"code", "BAD_REQUEST"}}},
      {watch_call("watch/start", {{"path", "/tmp"}}), 400,
       Json{{"success", false}, {"error", "Invalid JSON request body."}, {"code", "BAD_REQUEST"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.answer.body;
    EXPECT_EQ(Json::parse(c.answer.body, nullptr, false), c.body);
  }
}

TEST_F(WatchApi, OfficeDocumentsInNewFoldersAreAnnouncedAndOutliveStopAll) {
  const fs::path ws_dir = t_ / "workspace";
  fs::create_directories(ws_dir);
  fs::create_directory_symlink(ws_dir, h_ / "ws-link");
  const fs::path plain = ws_dir / "plain.txt";
  write_watched(plain, "");
  auto ws = registered_ws_client(server_->port());
  EXPECT_EQ(start_office(h_ / "ws-link").body, kWatchOk);
  EXPECT_EQ(start(plain).body, kWatchOk);

  fs::create_directories(ws_dir / "A/B/C");
  write_watched(ws_dir / "A/B/C/x.DOCX", "d");
  write_watched(ws_dir / "A/x.doc", "d");
  auto seen = events_through(ws, kWatchOfficeAdded, ws_dir / "A/B/C/x.DOCX");
  EXPECT_EQ(watch_events_of(seen, kWatchOfficeAdded, ws_dir / "A/B/C/x.DOCX"),
            (std::vector<Json>{{{"file_path", (ws_dir / "A/B/C/x.DOCX").string()},
                                {"workspace", ws_dir.string()}}}));
  // A folder moved in whole is searched for what it already holds.
  write_watched(t_ / "staging/D/E/z.pptx", "z");
  fs::rename(t_ / "staging/D", ws_dir / "A/D");
  seen = events_through(ws, kWatchOfficeAdded, ws_dir / "A/D/E/z.pptx");
  EXPECT_EQ(watch_events_of(seen, kWatchOfficeAdded, ws_dir / "A/D/E/z.pptx"),
            (std::vector<Json>{{{"file_path", (ws_dir / "A/D/E/z.pptx").string()},
                                {"workspace", ws_dir.string()}}}));
  // Made last: once it is announced, the .doc before it was passed over.
  write_watched(ws_dir / "A/y.xlsx", "x");
  seen = events_through(ws, kWatchOfficeAdded, ws_dir / "A/y.xlsx");
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(watch_events_of(seen, kWatchOfficeAdded, ws_dir / "A/x.doc").empty());

  EXPECT_EQ(watch_call("watch/stop-all", Json::object()).body, kWatchOk);
  EXPECT_EQ(server_->call("POST", "/api/fs/watch/stop-all").body, kWatchOk);
  const fs::path marker = ws_dir / "marker";
  write_watched(marker, "");
  EXPECT_EQ(start(marker).body, kWatchOk);
  write_watched(plain, "changed");
  ::chmod(marker.c_str(), 0600);
  seen = events_through(ws, kWatchFileChanged, marker);
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(watch_events_of(seen, kWatchFileChanged, plain).empty());
  write_watched(ws_dir / "after-stop-all.pptx", "p");
  EXPECT_FALSE(events_through(ws, kWatchOfficeAdded, ws_dir / "after-stop-all.pptx").empty());

  // Stopped, the workspace goes quiet; a conversation's workspace outside
  // the roots may be watched.
  EXPECT_EQ(watch_call("office-watch/stop", {{"workspace", h_ / "ws-link"}}).body, kWatchOk);
  fs::create_directories(o_ / "owned");
  sqlite::run_sql(data_ / "pellix-backend.db",
                  "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
                  "updated_at) VALUES ('c-watch', 'system_default_user', 'Chat', 'acp', " +
                      sqlite::sql_text(Json{{"workspace", (o_ / "owned").string()}}.dump()) +
                      ", 'finished', 1, 1);");
  EXPECT_EQ(start_office(o_ / "owned").body, kWatchOk);
  write_watched(ws_dir / "while-stopped.docx", "");
  write_watched(o_ / "owned/owned.docx", "");
  seen = events_through(ws, kWatchOfficeAdded, o_ / "owned/owned.docx");
  EXPECT_EQ(watch_events_of(seen, kWatchOfficeAdded, o_ / "owned/owned.docx"),
            (std::vector<Json>{{{"file_path", (o_ / "owned/owned.docx").string()},
                                {"workspace", (o_ / "owned").string()}}}));
  EXPECT_TRUE(watch_events_of(seen, kWatchOfficeAdded, ws_dir / "while-stopped.docx").empty());

  // Watches running, the server still stops cleanly (the client leaves
  // first: a server with a /ws client still connected does not stop on
  // SIGTERM, watches or not).
  ws.close();
  EXPECT_EQ(server_->stop(SIGTERM, std::chrono::seconds(10)), 0) << server_->err();
}

// The watch limit for real. The server runs in a user namespace of its
// own whose user.max_inotify_watches is set low, as a sandbox may set it:
// the kernel counts its watches against that limit and answers ENOSPC past
// it, exactly as it does past fs.inotify.max_user_watches, while the
// machine's own limit and its other programs stay untouched.
constexpr int kNamespaceWatchLimit = 16;

class WatchLimitApi : public FileSandboxTest {
 protected:
  WatchLimitApi() : FileSandboxTest("e2e-watch-limit") {}

  void SetUp() override {
    const auto unshare = quroui::testkit::find_executable("unshare");
    if (!unshare || quroui::testkit::run_process({unshare->string(), "-U", "-r", "true"},
                                                 std::chrono::seconds(10))
                            .status != 0) {
      GTEST_SKIP() << "no user namespace can be made here";
    }
    std::vector<std::string> args = {
        "-U",
        "-r",
        "sh",
        "-c",
        "echo " + std::to_string(kNamespaceWatchLimit) +
            " > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\"",
        server_binary()};
    for (auto& a : quroui::testkit::ServerProcess::local_arguments(
             data_.path(), {"--managed-resources-mode", "bundled"})) {
      args.push_back(std::move(a));
    }
    limited_.emplace(unshare->string(), std::move(args));
    ASSERT_TRUE(limited_->wait_for_announcement()) << limited_->err();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (limited_->get("/api/conversations").status != 200) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << limited_->err();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  HttpResult watch_call(std::string_view route, const Json& body) {
    return limited_->request("POST", "/api/fs/" + std::string(route),
                             {{"Content-Type", "application/json"}}, body.dump());
  }

  std::optional<quroui::testkit::ServerProcess> limited_;
};

TEST_F(WatchLimitApi, PastTheLimitWatchesAreRefusedAsTheLimitWithTheSettingToRaise) {
  const std::string limit_text =
      "the system's limit of file watches is reached (user.max_inotify_watches = " +
      std::to_string(kNamespaceWatchLimit) +
      "; every program of this user shares it, editors and file indexers included). Raise it "
      "with `sudo sysctl user.max_inotify_watches=524288` (a file in /etc/sysctl.d keeps it "
      "after a restart), or close programs that watch many folders, then try again";
  // An office watch follows every folder of its workspace.
  const fs::path big = t_ / "big";
  for (int i = 0; i < 2 * kNamespaceWatchLimit; ++i) {
    fs::create_directories(big / ("d" + std::to_string(i)));
  }
  expect_error(watch_call("office-watch/start", {{"workspace", big}}), 503, "WATCH_LIMIT_REACHED",
               "failed to watch workspace " + big.string() + ": " + limit_text);

  // A file watch follows its file's folder: one folder each until none is
  // left.
  int watched = 0;
  std::optional<HttpResult> refused;
  fs::path refused_file;
  for (int i = 0; i < 2 * kNamespaceWatchLimit && !refused; ++i) {
    const fs::path file = t_ / ("f" + std::to_string(i)) / "notes.md";
    write_watched(file, "");
    auto r = watch_call("watch/start", {{"file_path", file}});
    if (r.status == 200) {
      ++watched;
    } else {
      refused = std::move(r);
      refused_file = file;
    }
  }
  ASSERT_TRUE(refused) << "every file watch was taken";
  EXPECT_LE(watched, kNamespaceWatchLimit);
  expect_error(*refused, 503, "WATCH_LIMIT_REACHED",
               "failed to watch " + refused_file.string() + ": " + limit_text);

  // Once watches are given back, watching works again.
  EXPECT_EQ(watch_call("watch/stop-all", Json::object()).body, kWatchOk);
  EXPECT_EQ(watch_call("watch/start", {{"file_path", refused_file}}).body, kWatchOk);
  fs::create_directories(t_ / "small/a");
  EXPECT_EQ(watch_call("office-watch/start", {{"workspace", t_ / "small"}}).body, kWatchOk);
}

}  // namespace
}  // namespace e2e
