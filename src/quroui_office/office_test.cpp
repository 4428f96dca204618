#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/testing.h"
#include "quroui_office/proxy.h"
#include "quroui_office/routes.h"
#include "quroui_office/runtime.h"
#include "quroui_office/snapshot.h"
#include "quroui_office/watch_manager.h"
#include "quroui_office/workbook.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::office {
namespace {

using testkit::LoopbackHttpServer;
using testkit::ScopedEnv;
using testkit::TempDir;

const std::filesystem::path kStandIn = std::filesystem::path(QUROUI_SOURCE_DIR) / "tests/office";

void office_write(const std::filesystem::path& path, const std::string& text, bool exec = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (exec) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string office_sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

bool office_port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool office_pid_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool office_eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 300; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

TEST(OfficeVersion, KeepsTheLastTokenWithoutLeadingV) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"quistemor 1.4.2\n", "1.4.2"}, {"v1.4.2", "1.4.2"}, {"vv2", "2"}, {"", ""}, {"  \n\t ", ""},
      {"tool\tv0.9  \n", "0.9"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(normalize_quistemor_version(text), want) << text;
}

TEST(OfficeLookup, SearchPathThenRegularFileUnderHome) {
  TempDir bin("office-bin"), home("office-home"), empty("office-empty");
  ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  ScopedEnv path("PATH", empty.path().string());
  ScopedEnv home_env("HOME", home.path().string());
  // A directory where the file should be is not the tool.
  std::filesystem::create_directories(home / ".local/bin/quistemor");
  EXPECT_FALSE(resolve_quistemor_path());
  std::filesystem::remove(home / ".local/bin/quistemor");
  office_write(home / ".local/bin/quistemor", "#!/bin/sh\n", true);
  EXPECT_EQ(resolve_quistemor_path(), home / ".local/bin/quistemor");
  {
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(resolve_quistemor_path());
  }
}

// The installer against a loopback download server: the script runs only
// when its digest matches, values never become shell code, and a run past
// its limit is killed with its helpers.
struct InstallerCase {
  std::string name;
  bool primary_ok;
  bool fallback_given;
  bool digest_matches;
  bool want_ok;
};

TEST(OfficeInstaller, RunsTheScriptOnlyWithAMatchingDigest) {
  TempDir dir("office-install");
  const std::string marker = (dir / "ran").string();
  const std::string script = "touch '" + marker + "'\n";
  LoopbackHttpServer server([&](int fd, const LoopbackHttpServer::Request& r) {
    if (r.target == "/install.sh" || r.target == "/fallback/install.sh") {
      LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, script.size()) + script);
    } else {
      LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(404, {}, 0));
    }
  });
  const InstallerCase cases[] = {
      {"primary", true, false, true, true},
      {"fallback after a failed primary", false, true, true, true},
      {"no download at all", false, false, true, false},
      {"wrong digest", true, false, false, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(marker);
    QuistemorSettings settings;
    settings.installer_url = server.url(c.primary_ok ? "/install.sh" : "/missing.sh");
    // Shell syntax in a value stays a value.
    settings.installer_fallback_url = c.fallback_given
                                          ? server.url("/fallback/install.sh")
                                          : "$(touch " + (dir / "injected").string() + ")";
    settings.installer_sha256 = c.digest_matches ? office_sha256_hex(script) : std::string(64, '0');
    DefaultProcessSpawner spawner(settings);
    auto result = base::testing::run_task(spawner.install_quistemor());
    EXPECT_EQ(result.has_value(), c.want_ok) << c.name;
    EXPECT_EQ(std::filesystem::exists(marker), c.want_ok) << c.name;
    if (!c.want_ok) {
      EXPECT_EQ(result.error().to_string(),
                "quistemor install failed: official QuisteMOR installer failed")
          << c.name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
}

TEST(OfficeInstaller, WithoutADigestNothingIsDownloaded) {
  LoopbackHttpServer server([](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, 6) + "exit 0");
  });
  QuistemorSettings settings;
  settings.installer_url = server.url("/install.sh");
  DefaultProcessSpawner spawner(settings);
  auto result = base::testing::run_task(spawner.install_quistemor());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), OfficeError::Kind::InstallFailed);
  EXPECT_TRUE(server.heads().empty());
}

TEST(OfficeInstaller, PastItsLimitTheGroupIsKilledAndTheLimitNamed) {
  TempDir dir("office-install-slow");
  const std::string pid_file = (dir / "helper.pid").string();
  const std::string script = "sleep 30 & echo $! > '" + pid_file + "'\nwait\n";
  LoopbackHttpServer server([&](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, script.size()) + script);
  });
  QuistemorSettings settings;
  settings.installer_url = server.url("/install.sh");
  settings.installer_sha256 = office_sha256_hex(script);
  settings.install_limit = std::chrono::milliseconds(1500);
  DefaultProcessSpawner spawner(settings);
  auto result = base::testing::run_task(spawner.install_quistemor());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().payload(), "installer did not finish within 1500 ms");
  pid_t helper = 0;
  std::ifstream(pid_file) >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(office_eventually([&] { return !office_pid_alive(helper); }));
}

// The stand-in on PATH, serving through a grandchild: killing the handle,
// or dropping it, must free the port, or a helper keeps serving it.
TEST(OfficeWatchProcess, KillAndDropEndTheWholeGroup) {
  TempDir docs("office-docs");
  office_write(docs / "a.docx", "doc");
  ScopedEnv path("PATH", kStandIn.string() + ":" + std::getenv("PATH"));
  ScopedEnv grandchild("QUISTEMOR_STANDIN_GRANDCHILD", "1");
  DefaultProcessSpawner spawner(QuistemorSettings{});
  for (bool drop : {false, true}) {
    auto port = static_cast<std::uint16_t>(20000 + (::getpid() % 20000) + (drop ? 1 : 0));
    auto handle = base::testing::run_task(
        spawner.spawn_quistemor((docs / "a.docx").string(), port, DocType::Word));
    ASSERT_TRUE(handle) << handle.error().to_string();
    ASSERT_TRUE(office_eventually([&] { return office_port_accepts(port); }));
    EXPECT_TRUE((*handle)->is_alive());
    if (drop) {
      handle->reset();
    } else {
      (*handle)->kill();
      EXPECT_FALSE((*handle)->is_alive());
      (*handle)->kill();
    }
    EXPECT_TRUE(office_eventually([&] { return !office_port_accepts(port); })) << drop;
  }
}

TEST(OfficeWatchProcess, AToolWithoutWatchCountsAsMissing) {
  ScopedEnv path("PATH", kStandIn.string() + ":" + std::getenv("PATH"));
  ScopedEnv no_watch("QUISTEMOR_STANDIN_NO_WATCH", "1");
  base::testing::LogCapture logs;
  DefaultProcessSpawner spawner(QuistemorSettings{});
  auto handle = base::testing::run_task(spawner.spawn_quistemor("/nonexistent", 1, DocType::Ppt));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind(), OfficeError::Kind::QuistemorNotFound);
  EXPECT_EQ(logs.with_message("quistemor exists but does not expose watch command").size(), 1u);
  EXPECT_FALSE(base::testing::run_task(spawner.is_quistemor_installed()));
}

// A fake tool: "serves" by listening on the port (the kernel completes the
// connections), and records the calls.
class FakeHandle final : public ProcessHandle {
 public:
  explicit FakeHandle(int fd) : fd_(fd) {}
  ~FakeHandle() override { kill(); }
  void kill() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool is_alive() override { return fd_ >= 0; }

 private:
  int fd_;
};

struct FakeSpawner final : ProcessSpawner {
  mutable std::atomic<int> spawns{0}, installs{0}, checks{0};
  mutable std::atomic<bool> installed{true};
  bool install_works = true;
  bool listens = true;

  base::Task<OfficeResult<std::unique_ptr<ProcessHandle>>> spawn_quistemor(std::string,
                                                                           std::uint16_t port,
                                                                           DocType) const override {
    ++spawns;
    if (!installed) {
      co_return std::unexpected(OfficeError(OfficeError::Kind::QuistemorNotFound));
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listens) {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(fd, 16);
    }
    co_return std::make_unique<FakeHandle>(fd);
  }
  base::Task<OfficeResult<void>> install_quistemor() const override {
    ++installs;
    if (!install_works)
      co_return std::unexpected(OfficeError(OfficeError::Kind::InstallFailed, "x"));
    installed = true;
    co_return OfficeResult<void>();
  }
  base::Task<bool> is_quistemor_installed() const override { co_return installed.load(); }
  base::Task<OfficeResult<void>> check_update() const override {
    ++checks;
    co_return OfficeResult<void>();
  }
};

class OfficeManagerTest : public ::testing::Test {
 protected:
  std::vector<std::string> event_lines() const {
    std::vector<std::string> out;
    for (const auto& e : events->events()) out.push_back(e.name + " " + e.data.dump());
    return out;
  }
  OfficeResult<std::uint16_t> start(const std::string& path, DocType type) {
    return base::testing::run_task(manager->start(path, type));
  }

  std::shared_ptr<FakeSpawner> spawner = std::make_shared<FakeSpawner>();
  std::shared_ptr<realtime::RecordingBroadcaster> events =
      std::make_shared<realtime::RecordingBroadcaster>();
  WatchTiming timing{.ready_attempts = 5,
                     .ready_pause = std::chrono::milliseconds(10),
                     .stop_pause = std::chrono::milliseconds(500),
                     .update_interval = std::chrono::seconds(86400)};
  std::unique_ptr<QuistemorWatchManager> manager =
      std::make_unique<QuistemorWatchManager>(spawner, events, timing);
};

TEST_F(OfficeManagerTest, ALiveSessionIsReusedWithoutEvents) {
  auto first = start("/d/a.docx", DocType::Word);
  ASSERT_TRUE(first);
  auto second = start("/d/a.docx", DocType::Word);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(spawner->spawns, 1);
  EXPECT_EQ(event_lines(), (std::vector<std::string>{R"(word-preview.status {"state":"starting"})",
                                                     R"(word-preview.status {"state":"ready"})"}));
  EXPECT_TRUE(manager->is_active_watch_port(*first));
  EXPECT_FALSE(manager->is_active_port(*first, DocType::Ppt));
  // The same file as a deck is a session of its own.
  auto deck = start("/d/a.docx", DocType::Ppt);
  ASSERT_TRUE(deck);
  EXPECT_NE(*deck, *first);
  EXPECT_TRUE(manager->is_active_port(*deck, DocType::Ppt));
  EXPECT_FALSE(manager->is_active_watch_port(*deck));
}

TEST_F(OfficeManagerTest, ADeadSessionIsReplacedOnANewPort) {
  auto first = start("/d/a.xlsx", DocType::Excel);
  ASSERT_TRUE(first);
  ASSERT_EQ(manager->shutdown(), 1u);
  manager = std::make_unique<QuistemorWatchManager>(spawner, events, timing);
  auto again = start("/d/a.xlsx", DocType::Excel);
  ASSERT_TRUE(again);
  EXPECT_EQ(spawner->spawns, 2);
}

TEST_F(OfficeManagerTest, AMissingToolIsInstalledOnceThenStarted) {
  spawner->installed = false;
  ASSERT_TRUE(start("/d/p.pptx", DocType::Ppt));
  EXPECT_EQ(spawner->installs, 1);
  EXPECT_EQ(event_lines(), (std::vector<std::string>{R"(ppt-preview.status {"state":"starting"})",
                                                     R"(ppt-preview.status {"state":"installing"})",
                                                     R"(ppt-preview.status {"state":"ready"})"}));
}

TEST_F(OfficeManagerTest, AFailedInstallEndsTheStartWithItsCode) {
  spawner->installed = false;
  spawner->install_works = false;
  auto result = start("/d/a.docx", DocType::Word);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().start_code(), "QUISTEMOR_INSTALL_FAILED");
  EXPECT_EQ(event_lines().back(),
            R"(word-preview.status {"message":"quistemor install failed","state":"error"})");
}

TEST_F(OfficeManagerTest, ANeverListeningToolTimesOutAndIsKilled) {
  spawner->listens = false;
  auto result = start("/d/a.docx", DocType::Word);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().start_code(), "QUISTEMOR_PORT_TIMEOUT");
  EXPECT_EQ(
      event_lines().back(),
      R"(word-preview.status {"message":"port readiness timeout for /d/a.docx","state":"error"})");
}

TEST_F(OfficeManagerTest, StopOfOneKindSparesTheOtherAndWaits) {
  auto word = start("/d/a.docx", DocType::Word);
  ASSERT_TRUE(word);
  const auto before = std::chrono::steady_clock::now();
  base::testing::run_task(manager->stop("/d/a.docx", DocType::Excel));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_TRUE(manager->is_active_watch_port(*word));
  base::testing::run_task(manager->stop("/d/a.docx", DocType::Word));
  EXPECT_FALSE(manager->is_active_watch_port(*word));
  EXPECT_FALSE(office_port_accepts(*word));
}

TEST_F(OfficeManagerTest, OneUpdateCheckADayAfterDecksOnly) {
  ASSERT_TRUE(start("/d/a.docx", DocType::Word));
  EXPECT_EQ(spawner->checks, 0);
  ASSERT_TRUE(start("/d/a.pptx", DocType::Ppt));
  ASSERT_TRUE(start("/d/b.pptx", DocType::Ppt));
  EXPECT_EQ(spawner->checks, 1);
}

TEST_F(OfficeManagerTest, ShutdownKillsEverySessionAndRefusesStarts) {
  auto a = start("/d/a.docx", DocType::Word);
  auto b = start("/d/b.pptx", DocType::Ppt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(manager->shutdown(), 2u);
  EXPECT_FALSE(office_port_accepts(*a));
  EXPECT_FALSE(office_port_accepts(*b));
  EXPECT_FALSE(start("/d/a.docx", DocType::Word));
}

TEST(OfficeProxyText, RedirectTargetsStayInsideTheBase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://127.0.0.1:5173/slides/2", "/api/ppt-proxy/5173/slides/2"},
      {"http://localhost:5173/deck", "/api/ppt-proxy/5173/deck"},
      {"/slides/2", "/api/ppt-proxy/5173/slides/2"},
      {"http://127.0.0.1:5173", "/api/ppt-proxy/5173"},
      {"/", "/api/ppt-proxy/5173/"},
      {"/api/ppt-proxy/5173/x", "/api/ppt-proxy/5173/x"},
      {"https://elsewhere.invalid/x", "https://elsewhere.invalid/x"},
      {"//elsewhere.invalid/x", "//elsewhere.invalid/x"},
      {"slides/2", "slides/2"},
      {"http://127.0.0.1:5174/x", "http://127.0.0.1:5174/x"},
      {"", ""},
  };
  for (auto [target, want] : cases) {
    EXPECT_EQ(rewrite_location(target, 5173, "/api/ppt-proxy/5173"), want) << target;
  }
  EXPECT_EQ(build_target_url(9, ""), "http://127.0.0.1:9/");
  EXPECT_EQ(build_target_url(9, "a/b"), "http://127.0.0.1:9/a/b");
  EXPECT_EQ(build_target_url(9, "/a"), "http://127.0.0.1:9/a");
}

TEST(OfficeProxyText, TheGuardGoesAfterTheFirstHeadTag) {
  const std::string base = "/api/office-watch-proxy/7";
  const std::string guard = inject_navigation_guard("", base);
  ASSERT_TRUE(guard.starts_with("<script>"));
  EXPECT_NE(guard.find("('" + base + "')"), std::string::npos);
  EXPECT_EQ(guard.find("PROXY_BASE_PLACEHOLDER"), std::string::npos);
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head lang=\"en\"><title>t</title>",
       "<html><head lang=\"en\">" + guard + "<title>t</title>"},
      {"<HTML><HEAD>x", "<HTML><HEAD>" + guard + "x"},
      {"<body><header>h</header>", "<body><header>" + guard + "h</header>"},
      {"<p>no head</p>", guard + "<p>no head</p>"},
      {"<head", guard + "<head"},
      {std::string("<head>\xff"), "<head>" + guard + "\xef\xbf\xbd"},
  };
  for (const auto& [page, want] : cases)
    EXPECT_EQ(inject_navigation_guard(page, base), want) << page;
}

TEST(OfficeProxyText, HtmlIsTheExactLowercaseType) {
  EXPECT_TRUE(is_html_content_type({{"Content-Type", "text/html; charset=utf-8"}}));
  EXPECT_FALSE(is_html_content_type({{"content-type", "TEXT/HTML"}}));
  EXPECT_FALSE(is_html_content_type({{"content-type", "application/json"}}));
  EXPECT_FALSE(is_html_content_type({}));
  EXPECT_TRUE(is_hop_by_hop("cookie"));
  EXPECT_TRUE(is_hop_by_hop("authorization"));
  EXPECT_FALSE(is_hop_by_hop("content-type"));
}

TEST(OfficeHistoryText, LabelsAndTargetKeys) {
  const std::pair<std::int64_t, std::string_view> labels[] = {
      {0, "1970-01-01 00:00"},
      {1765824780000, "2025-12-15 18:53"},
      {1709164800000 + 59 * 60000, "2024-02-29 00:59"},
      {951868799000, "2000-02-29 23:59"},
  };
  for (auto [ms, want] : labels) EXPECT_EQ(format_snapshot_label(ms), want) << ms;
  PreviewHistoryTarget word;
  word.content_type = common::PreviewContentType::Word;
  word.file_path = "/tmp/report.docx";
  EXPECT_EQ(snapshot_target_key(word), "848d6b41dc2b4fc57eabccdf6759d9e458d6e1a8");
  PreviewHistoryTarget bare;
  EXPECT_EQ(snapshot_target_key(bare), "a93b9563268c10d215b8d67fc4a649800aef7256");
  bare.title = "";
  EXPECT_EQ(snapshot_target_key(bare), "a93b9563268c10d215b8d67fc4a649800aef7256");
  // An entry without `size` makes the whole index unreadable.
  EXPECT_FALSE(
      parse_snapshot_index(R"([{"id":"1-0","label":"x","created_at":1,"content_type":"word"}])"));
  EXPECT_FALSE(parse_snapshot_index("{}"));
  auto kept = parse_snapshot_index(
      R"([{"id":"1-0","label":"x","created_at":1,"size":2,"content_type":"word","extra":1}])");
  ASSERT_TRUE(kept);
  EXPECT_EQ(base::write_json(*kept),
            R"([{"id":"1-0","label":"x","created_at":1,"size":2,"content_type":"word"}])");
}

class OfficeHistoryTest : public ::testing::Test {
 protected:
  OfficeResult<PreviewSnapshotInfo> save(std::string content) {
    return base::testing::run_task(service.save(target, std::move(content)));
  }
  std::filesystem::path dir() const { return service.target_dir(target); }

  TempDir data{"office-history"};
  SnapshotService service{data.path()};
  PreviewHistoryTarget target{.content_type = common::PreviewContentType::Markdown,
                              .file_path = "/w/notes.md",
                              .workspace = std::nullopt,
                              .file_name = "notes.md",
                              .title = std::nullopt,
                              .language = std::nullopt,
                              .conversation_id = std::nullopt};
};

TEST_F(OfficeHistoryTest, SavesAreTrimmedToTheNewestFifty) {
  std::vector<std::string> ids;
  for (int i = 0; i < 51; ++i) {
    auto saved = save("v" + std::to_string(i));
    ASSERT_TRUE(saved) << saved.error().to_string();
    ids.push_back(saved->id);
  }
  auto listed = base::testing::run_task(service.list(target));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 50u);
  EXPECT_EQ(listed->front().id, ids[1]);
  EXPECT_EQ(listed->back().id, ids[50]);
  EXPECT_FALSE(std::filesystem::exists(dir() / (ids[0] + ".md")));
  auto content = base::testing::run_task(service.get_content(target, ids[50]));
  ASSERT_TRUE(content && *content);
  EXPECT_EQ((*content)->content, "v50");
  EXPECT_FALSE(*base::testing::run_task(service.get_content(target, ids[0])));
  // Only the index and the fifty contents: no temporary file is left over.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 51u);
}

TEST_F(OfficeHistoryTest, ABrokenIndexIsKeptAsideNotOverwritten) {
  ASSERT_TRUE(save("first"));
  office_write(dir() / "index.json", "[{\"id\": truncated");
  auto listed = base::testing::run_task(service.list(target));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), OfficeError::Kind::Json);
  auto saved = save("second");
  ASSERT_TRUE(saved);
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir())) {
    if (e.path().filename().string().starts_with("index.json.corrupt-")) {
      std::ifstream in(e.path());
      aside.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  EXPECT_EQ(aside, std::vector<std::string>{"[{\"id\": truncated"});
  listed = base::testing::run_task(service.list(target));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, saved->id);
}

TEST_F(OfficeHistoryTest, ParallelSavesLoseNoEntry) {
  std::vector<std::thread> savers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 20; ++i) {
    savers.emplace_back([&, i] {
      if (!save("parallel " + std::to_string(i))) ++failed;
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failed, 0);
  auto listed = base::testing::run_task(service.list(target));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 20u);
}

// Which number formats make a cell's number a date (null in the answer):
// the letters count only outside quoted text, escapes and brackets, except
// the elapsed-time brackets.
TEST(OfficeWorkbook, DateFormatsAreToldFromNumberFormats) {
  struct Case {
    std::uint32_t id;
    const char* code;
    bool date;
  };
  for (const Case& c :
       {Case{14, "", true}, Case{22, "", true}, Case{46, "", true}, Case{0, "", false},
        Case{2, "", false}, Case{164, "yyyy-mm-dd", true}, Case{164, "h:mm AM/PM", true},
        Case{164, "[h]:mm", true}, Case{164, "[Red]0.00", false},
        Case{164, "0.00\\ \"days\"", false}, Case{164, "\"Year\" 0", false},
        Case{164, "[$-409]0.00", false}, Case{164, "General", false}, Case{164, "0.00E+00", false},
        Case{164, "0;[Red]dd", false}, Case{164, "\\d0", false}, Case{164, "#,##0 _m", false}}) {
    EXPECT_EQ(workbook::is_date_format(c.id, c.code), c.date) << c.id << " " << c.code;
  }
}

// Sheets past the answer's limit fail, and stop keeping cells once over it.
TEST(OfficeWorkbook, AUsedRangePastTheLimitIsTooLarge) {
  workbook::WorkbookModel book;
  book.sheets.emplace_back("Wide");
  book.sheets[0].set(0, 0, 1.0);
  book.sheets[0].set(1048575, 16383, std::string("far"));
  EXPECT_TRUE(book.sheets[0].full());
  book.sheets[0].set(5, 5, true);
  EXPECT_EQ(book.sheets[0].find(5, 5), nullptr);
  auto json = workbook::workbook_json(book);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error(),
            "sheet 'Wide' is too large: its used range would take more than 268435456 bytes of "
            "JSON or it holds more than 1048576 cells");
  book.sheets[0] = workbook::SheetModel("Small");
  book.sheets[0].set(2, 3, std::numeric_limits<double>::infinity());
  EXPECT_EQ(workbook::workbook_json(book)->dump(),
            R"({"sheets":[{"data":[[null]],"name":"Small"}]})");

  // Two cells at far corners of a range under the JSON limit (about 100 MB
  // of "null,") but spanning more cells than a sheet may: refused before
  // any of the answer is built. Two sheets that each fit but together span
  // too many cells fail the same way for the workbook.
  auto refusal = [](const workbook::WorkbookModel& b) {
    auto answer = workbook::workbook_json(b);
    return answer ? std::string("(answered)") : answer.error();
  };
  book.sheets[0] = workbook::SheetModel("Corners");
  book.sheets[0].set(0, 0, 1.0);
  book.sheets[0].set(20000, 1000, 2.0);
  EXPECT_TRUE(book.sheets[0].full());
  EXPECT_EQ(refusal(book),
            "sheet 'Corners' is too large: its used range would take more than 268435456 bytes "
            "of JSON or it holds more than 1048576 cells");
  book.sheets[0] = workbook::SheetModel("A");
  book.sheets.emplace_back("B");
  for (auto& sheet : book.sheets) {
    sheet.set(0, 0, 1.0);
    sheet.set(999, 599, 2.0);  // 600,000 cells each
    EXPECT_FALSE(sheet.full());
  }
  EXPECT_EQ(refusal(book),
            "workbook is too large: its sheets would take more than 268435456 bytes of JSON or "
            "span more than 1048576 cells");
  book.sheets.pop_back();
  book.sheets[0] = workbook::SheetModel("Small");
  book.sheets[0].set(2, 3, std::numeric_limits<double>::infinity());

  // An ods row repeated over the whole sheet is refused before it is
  // repeated (held, it would take gigabytes), as is one under the JSON
  // limit that holds too many cells; a repeat that fits is repeated.
  auto ods = [](std::string_view rows, std::string_view cols) {
    return workbook::read_ods_content(
        fmt::format(R"(<office:document-content xmlns:office="o" xmlns:table="t"><table:table )"
                    R"(table:name="R"><table:table-row table:number-rows-repeated="{}">)"
                    R"(<table:table-cell table:number-columns-repeated="{}" )"
                    R"(office:value-type="float" office:value="1"/></table:table-row>)"
                    R"(</table:table></office:document-content>)",
                    rows, cols));
  };
  struct Repeat {
    const char* rows;
    const char* cols;
    bool fits;
  };
  for (const Repeat& r : {Repeat{"1048576", "16384", false}, Repeat{"1048576", "17", false},
                          Repeat{"3", "2", true}}) {
    SCOPED_TRACE(std::string(r.rows) + "x" + r.cols);
    auto read = ods(r.rows, r.cols);
    ASSERT_TRUE(read.has_value()) << read.error();
    auto written = workbook::workbook_json(*read);
    EXPECT_EQ(written.has_value(), r.fits);
    if (r.fits) {
      EXPECT_EQ(written->dump(),
                R"({"sheets":[{"data":[[1.0,1.0],[1.0,1.0],[1.0,1.0]],"name":"R"}]})");
    }
  }
}

TEST(OfficeErrors, ApiMappingKeepsDetailsOutWhereNeeded) {
  EXPECT_EQ(OfficeError(OfficeError::Kind::ToolNotFound, "pandoc").to_api_error().message(),
            "pandoc is not installed");
  EXPECT_EQ(OfficeError(OfficeError::Kind::ToolNotFound, "pandoc").to_api_error().status(), 400);
  EXPECT_EQ(OfficeError(OfficeError::Kind::InstallFailed, "secret").to_api_error().message(),
            "quistemor install failed");
  EXPECT_EQ(OfficeError(OfficeError::Kind::Io, "x").start_code(), "QUISTEMOR_START_FAILED");
}

}  // namespace
}  // namespace quroui::office
