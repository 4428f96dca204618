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
#include "support/biff_workbook.h"
#include "support/loopback_http_server.h"
#include "support/loopback_port.h"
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
    const std::uint16_t port = testkit::unused_loopback_port();
    auto handle = base::testing::run_task(
        spawner.spawn_quistemor((docs / "a.docx").string(), port, DocType::Word));
    ASSERT_TRUE(handle) << handle.error().to_string();
    ASSERT_TRUE(office_eventually([&] { return office_port_accepts(port); }));
    EXPECT_TRUE((*handle)->is_alive());
    // The grandchild's listener counts as the tool's own.
    EXPECT_TRUE((*handle)->serves(port));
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

// A port another program took before the tool could bind it: connections
// succeed, but the tool is not what answers them.
TEST(OfficeWatchProcess, APortHeldByAnotherProgramIsNotServedByTheTool) {
  TempDir docs("office-docs");
  office_write(docs / "a.docx", "doc");
  ScopedEnv path("PATH", kStandIn.string() + ":" + std::getenv("PATH"));
  const int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(stranger, 4), 0);
  ::getsockname(stranger, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  DefaultProcessSpawner spawner(QuistemorSettings{});
  auto handle = base::testing::run_task(
      spawner.spawn_quistemor((docs / "a.docx").string(), port, DocType::Word));
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_TRUE(office_port_accepts(port));
  EXPECT_FALSE((*handle)->serves(port));
  ::close(stranger);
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
  bool serves(std::uint16_t port) override {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t flag_len = sizeof listening;
    return fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
           ntohs(addr.sin_port) == port &&
           ::getsockopt(fd_, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) == 0 &&
           listening != 0;
  }

 private:
  int fd_;
};

struct FakeSpawner final : ProcessSpawner {
  mutable std::atomic<int> spawns{0}, installs{0}, checks{0};
  mutable std::atomic<bool> installed{true};
  bool install_works = true;
  bool listens = true;
  // The first this many spawns find their port taken by another program.
  mutable std::atomic<int> strangers{0};
  mutable std::vector<std::pair<int, std::uint16_t>> stranger_fds;
  ~FakeSpawner() override {
    for (auto [fd, port] : stranger_fds) ::close(fd);
  }

  base::Task<OfficeResult<std::unique_ptr<ProcessHandle>>> spawn_quistemor(std::string,
                                                                           std::uint16_t port,
                                                                           DocType) const override {
    ++spawns;
    if (!installed) {
      co_return std::unexpected(OfficeError(OfficeError::Kind::QuistemorNotFound));
    }
    const bool taken = strangers.fetch_sub(1) > 0;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int listener = taken ? ::socket(AF_INET, SOCK_STREAM, 0) : fd;
    if (taken) stranger_fds.emplace_back(listener, port);
    if (listens) {
      int one = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(listener, 16);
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

TEST_F(OfficeManagerTest, APortTakenByAnotherProgramIsLeftForAFreshOne) {
  base::testing::LogCapture logs;
  spawner->strangers = 1;
  auto started = start("/d/a.docx", DocType::Word);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(spawner->spawns, 2);
  ASSERT_EQ(spawner->stranger_fds.size(), 1u);
  const std::uint16_t taken = spawner->stranger_fds[0].second;
  EXPECT_NE(*started, taken);
  EXPECT_FALSE(manager->is_active_watch_port(taken));
  EXPECT_TRUE(manager->is_active_watch_port(*started));
  EXPECT_EQ(logs.with_message("port " + std::to_string(taken) +
                              " is served by another program, starting again on another port")
                .size(),
            1u);
  EXPECT_EQ(event_lines(), (std::vector<std::string>{R"(word-preview.status {"state":"starting"})",
                                                     R"(word-preview.status {"state":"ready"})"}));
}

TEST_F(OfficeManagerTest, PortsTakenEveryTimeEndTheStartWithAnError) {
  spawner->strangers = 100;
  auto result = start("/d/a.docx", DocType::Word);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().start_code(), "QUISTEMOR_START_FAILED");
  EXPECT_EQ(spawner->spawns, 3);
  ASSERT_EQ(spawner->stranger_fds.size(), 3u);
  EXPECT_EQ(result.error().to_string(), "preview start failed: port " +
                                            std::to_string(spawner->stranger_fds[2].second) +
                                            " is served by another program");
  for (auto [fd, port] : spawner->stranger_fds) EXPECT_FALSE(manager->is_active_watch_port(port));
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
// A value that was never computed (a formula saved without its result, as
// openpyxl writes every formula) is an empty cell of whatever type; the
// cells around it, and one that does hold its result, read as usual.
// A formula saved without its result is a cell of unknown value (null):
// it counts in the sheet's used range. An empty value without a formula is
// no cell at all.
TEST(OfficeWorkbook, CellsWithoutAComputedValueReadAsEmpty) {
  struct Case {
    const char* cell;
    std::optional<workbook::CellValue> value;
  };
  const workbook::CellValue unknown{std::monostate{}};
  const Case cases[] = {
      {R"(<c r="B1"><f>1+2</f><v></v></c>)", unknown},
      {R"(<c r="B1"><f>1+2</f><v/></c>)", unknown},
      {R"(<c r="B1"><f>1+2</f></c>)", unknown},
      {R"(<c r="B1"><f t="shared" si="0"/></c>)", unknown},
      {R"(<c r="B1" t="str"><f>"a"&amp;"b"</f><v></v></c>)", unknown},
      {R"(<c r="B1" t="b"><f>TRUE()</f><v></v></c>)", unknown},
      {R"(<c r="B1" t="e"><f>1/0</f><v/></c>)", unknown},
      {R"(<c r="B1" t="s"><v></v></c>)", std::nullopt},
      {R"(<c r="B1"><v></v></c>)", std::nullopt},
      {R"(<c r="B1" s="1"/>)", std::nullopt},
      {R"(<c r="B1" s="1"><f>TODAY()</f><v></v></c>)", unknown},
      {R"(<c r="B1"><f>1+2</f><v>3</v></c>)", workbook::CellValue(3.0)},
      {R"(<c r="B1" t="str"><f>"a"</f><v>a</v></c>)", workbook::CellValue(std::string("a"))},
      {R"(<c r="B1" t="inlineStr"><is><t></t></is></c>)", workbook::CellValue(std::string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    workbook::PackageEntries entries;
    entries["xl/workbook.xml"] =
        R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="r1"/></sheets></workbook>)";
    entries["xl/_rels/workbook.xml.rels"] =
        R"(<Relationships><Relationship Id="r1" Target="s1.xml"/></Relationships>)";
    entries["xl/styles.xml"] =
        R"(<styleSheet><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)";
    entries["xl/s1.xml"] =
        std::string(R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c>)") + c.cell +
        R"(<c r="C1" t="inlineStr"><is><t>x</t></is></c></row>)" + "</sheetData></worksheet>";
    const auto book = workbook::read_xlsx_entries(entries);
    ASSERT_TRUE(book.has_value()) << book.error();
    ASSERT_EQ(book->sheets.size(), 1u);
    const auto& sheet = book->sheets[0];
    EXPECT_EQ(sheet.find(0, 0), workbook::CellValue(1.0));
    EXPECT_EQ(sheet.find(0, 1), c.value);
    EXPECT_EQ(sheet.find(0, 2), workbook::CellValue(std::string("x")));
  }
  // ods: a formula without a saved result (odfpy writes it so) is a cell
  // too, first in its row; a cell with neither is not.
  const auto ods = workbook::read_ods_content(
      R"(<office:document-content xmlns:office="o" xmlns:table="t"><table:table )"
      R"(table:name="F"><table:table-row><table:table-cell table:formula="of:=[.B1]*2"/>)"
      R"(<table:table-cell office:value-type="float" office:value="4"/></table:table-row>)"
      R"(<table:table-row><table:table-cell/><table:table-cell office:value-type="float" )"
      R"(office:value="5"/></table:table-row></table:table></office:document-content>)");
  ASSERT_TRUE(ods.has_value()) << ods.error();
  EXPECT_EQ(workbook::workbook_json(*ods)->dump(),
            R"({"sheets":[{"data":[[null,4.0],[null,5.0]],"name":"F"}]})");
}

// The error of the first sheet answered by its error alone, or
// "(answered)" when every sheet is shown.
std::string sheet_error(const base::Json& answer) {
  for (const auto& sheet : answer["sheets"]) {
    if (sheet.contains("error")) return sheet["error"].get<std::string>();
  }
  return "(answered)";
}

TEST(OfficeWorkbook, AUsedRangePastTheLimitIsTooLarge) {
  workbook::WorkbookModel book;
  book.sheets.emplace_back("Wide");
  book.sheets[0].set(0, 0, 1.0);
  book.sheets[0].set(1048575, 16383, std::string("far"));
  EXPECT_TRUE(book.sheets[0].full());
  book.sheets[0].set(5, 5, true);
  EXPECT_FALSE(book.sheets[0].find(5, 5).has_value());
  // The sheet is answered by its error alone: what it held is let go, and
  // a sheet after it is still read and shown.
  EXPECT_FALSE(book.sheets[0].find(0, 0).has_value());
  book.sheets.push_back(book.next_sheet("Next"));
  EXPECT_FALSE(book.full());
  book.sheets[1].set(0, 0, true);
  auto json = workbook::workbook_json(book);
  ASSERT_TRUE(json.has_value()) << json.error();
  EXPECT_EQ(json->dump(),
            R"({"sheets":[{"data":[],"error":"sheet 'Wide' is too large: its used range would )"
            R"(take more than 268435456 bytes of JSON or span more than 12582912 cells, or it )"
            R"(holds more than 4194304 cells",)"
            R"("name":"Wide"},{"data":[[true]],"name":"Next"}]})");
  book.sheets.pop_back();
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
    return answer ? sheet_error(*answer) : answer.error();
  };
  book.sheets[0] = workbook::SheetModel("Corners");
  book.sheets[0].set(0, 0, 1.0);
  book.sheets[0].set(20000, 1000, 2.0);
  EXPECT_TRUE(book.sheets[0].full());
  EXPECT_EQ(refusal(book),
            "sheet 'Corners' is too large: its used range would take more than 268435456 bytes "
            "of JSON or span more than 12582912 cells, or it holds more than 4194304 cells");
  book.sheets[0] = workbook::SheetModel("A");
  book.sheets.emplace_back("B");
  for (auto& sheet : book.sheets) {
    sheet.set(0, 0, 1.0);
    sheet.set(999, 2099, 2.0);  // 2,100,000 cells each
    EXPECT_FALSE(sheet.full());
  }
  EXPECT_EQ(refusal(book),
            "workbook is too large: its sheets would take more than 268435456 bytes of JSON, "
            "span more than 4194304 cells or hold more than 4194304 cells");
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
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(sheet_error(*written),
              r.fits ? "(answered)"
                     : "sheet 'R' is too large: its used range would take more than 268435456 "
                       "bytes of JSON or span more than 12582912 cells, or it holds more than "
                       "4194304 cells");
    if (r.fits) {
      EXPECT_EQ(written->dump(),
                R"({"sheets":[{"data":[[1.0,1.0],[1.0,1.0],[1.0,1.0]],"name":"R"}]})");
    }
  }
}

// The route's answer is written straight from the model, byte for byte
// the value's compact text; a used range that would make the value too
// large (16 bytes a cell) fits the text, where an empty cell is its null.
// A spreadsheet saved by LibreOffice 7.4 with a password (a Basic macro's
// storeToURL with "FilterName" calc8 and "Password"): its content.xml is
// ciphertext, and the manifest says so. Without the encryption mark the
// same manifest lets the content be read as XML.
TEST(OfficeWorkbook, AnEncryptedOpenDocumentFileSaysItIsEncrypted) {
  auto read = workbook::read_workbook((kStandIn / "fixtures/password.ods").string());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "failed to open workbook: the workbook is encrypted");

  const std::string sealed =
      R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">)"
      R"(<manifest:file-entry manifest:full-path="meta.xml" manifest:media-type="text/xml"/>)"
      R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml">)"
      R"(<manifest:encryption-data manifest:checksum-type="sha256-1k"/></manifest:file-entry>)"
      R"(</manifest:manifest>)";
  struct Case {
    std::string manifest;
    bool encrypted;
  };
  for (const Case& c :
       {Case{sealed, true},
        Case{std::string(sealed).replace(sealed.find("content.xml"), 11, "styles.xml"), false},
        Case{"<m:manifest xmlns:m=\"x\"><m:file-entry m:full-path=\"content.xml\"/>"
             "<m:file-entry m:full-path=\"meta.xml\"><m:encryption-data/>"
             "</m:file-entry></m:manifest>",
             false}}) {
    SCOPED_TRACE(c.manifest);
    EXPECT_EQ(workbook::ods_content_encrypted(c.manifest), c.encrypted);
  }
}

TEST(OfficeWorkbook, TheAnswerTextIsTheValuesText) {
  const auto text = [](const workbook::WorkbookModel& book) {
    std::string out = "[";
    auto written = workbook::append_workbook_json(out, book);
    return written ? out : "(refused) " + written.error();
  };
  workbook::WorkbookModel book;
  book.sheets.emplace_back("Mixed \"1\"");
  auto& mixed = book.sheets.back();
  mixed.set(2, 3, -7.25);
  mixed.set(2, 5, std::int64_t{-7});
  mixed.set(3, 3, std::string("line\nbreak \xC3\xA9 \xFF"));
  mixed.set(4, 4, true);
  mixed.set(4, 6, std::numeric_limits<double>::quiet_NaN());
  mixed.set(5, 3, std::monostate{});
  mixed.set(5, 4, 1e300);
  mixed.merges.push_back({2, 3, 2, 5});
  mixed.merges.push_back({4, 4, 5, 6});
  book.sheets.push_back(book.next_sheet("Empty"));
  book.sheets.push_back(book.next_sheet("Wide"));
  book.sheets.back().set(0, 0, 1.0);
  book.sheets.back().set(1048575, 16383, 2.0);
  ASSERT_TRUE(book.sheets.back().too_large());
  book.sheets.push_back(book.next_sheet("Last"));
  book.sheets.back().set(0, 0, std::string("x"));
  auto value = workbook::workbook_json(book);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(text(book), "[" + base::dump_compact(*value));

  // A1 and J1048576: 10,485,760 cells of range, two of them held.
  workbook::WorkbookModel sparse;
  sparse.sheets.emplace_back("Stray");
  sparse.sheets[0].set(0, 0, 1.0);
  sparse.sheets[0].set(1048575, 9, std::string("far"));
  EXPECT_FALSE(sparse.full());
  EXPECT_FALSE(sparse.sheets[0].too_large());
  const std::string nulls = "null,null,null,null,null,null,null,null,null";
  std::string expected = R"([{"sheets":[{"data":[[1.0,)" + nulls + "]";
  for (int r = 1; r < 1048575; ++r) expected += ",[" + nulls + ",null]";
  expected += ",[" + nulls + R"(,"far"]],"name":"Stray"}]})";
  EXPECT_EQ(text(sparse), expected);
  EXPECT_EQ(workbook::workbook_json(sparse).error(),
            "workbook is too large: its sheets would take more than 268435456 bytes of JSON, "
            "span more than 4194304 cells or hold more than 4194304 cells");
  // Past the range's own bound (Excel's rows by twelve columns) the sheet
  // is answered by its error.
  sparse.sheets[0].set(1048575, 12, 3.0);
  EXPECT_TRUE(sparse.sheets[0].too_large());
}

// The cells are counted while the sheets are read, across the workbook: a
// reader stops at the first cell past a bound, so what follows it (here a
// broken part or a broken record) is never read, and the answer is the
// refusal. A sheet of Excel's full row count by four columns fits.
TEST(OfficeWorkbook, TheCellBoundIsCountedWhileReading) {
  auto too_large = [](const workbook::WorkbookResult& read) {
    if (!read) return "(not read) " + read.error();
    auto answer = workbook::workbook_json(*read);
    return answer ? sheet_error(*answer) : answer.error();
  };
  const std::string sheet_text =
      "sheet 'S' is too large: its used range would take more than 268435456 bytes of JSON or "
      "span more than 12582912 cells, or it holds more than 4194304 cells";
  const std::string book_text =
      "workbook is too large: its sheets would take more than 268435456 bytes of JSON, span "
      "more than 4194304 cells or hold more than 4194304 cells";

  // xlsx: far corners, then a part that does not parse; three sheets whose
  // ranges pass the bound together, the third of them broken.
  auto xlsx = [](std::vector<std::string> sheets) {
    workbook::PackageEntries entries;
    std::string list, rels;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      list +=
          R"(<sheet name=")" + std::string(i == 0 ? "S" : "T" + n) + R"(" r:id="r)" + n + R"("/>)";
      rels += R"(<Relationship Id="r)" + n + R"(" Target="s)" + n + R"(.xml"/>)";
      entries["xl/s" + n + ".xml"] = std::move(sheets[i]);
    }
    entries["xl/workbook.xml"] =
        R"(<workbook xmlns:r="r"><sheets>)" + list + "</sheets></workbook>";
    entries["xl/_rels/workbook.xml.rels"] = "<Relationships>" + rels + "</Relationships>";
    return workbook::read_xlsx_entries(entries);
  };
  auto corners = [](const char* last) {
    return std::string(R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row>)") +
           R"(<row r="9"><c r=")" + last + R"("><v>2</v></c></row>)";
  };
  const std::string broken = "<worksheet><sheetData><row><c><v>1</v></c>&broken;";
  EXPECT_EQ(too_large(xlsx({corners("XFD1048576") + broken})), sheet_text);
  // 1,048,576 x 8 and 1,048,576 x 6: each range fits, the two do not.
  const auto read = xlsx({corners("H1048576") + "</sheetData></worksheet>",
                          corners("F1048576") + "</sheetData></worksheet>", broken});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->sheets.size(), 2u);
  EXPECT_TRUE(read->sheets[1].workbook_too_large());
  EXPECT_EQ(too_large(read), book_text);
  // Before any sheet is parsed, its value elements are counted, in pieces
  // that cut tags apart: a sheet past the bound is refused before its
  // broken start is parsed, and one at the bound goes on to the parse.
  auto values = [&](std::uint64_t n) {
    std::string part = "<worksheet><sheetData>&broken;";
    part.reserve(part.size() + n * 8);
    for (std::uint64_t i = 0; i < n; ++i) part += i % 2 ? "<v>1</v>" : "<is>1</is>";
    return part;
  };
  EXPECT_EQ(too_large(xlsx({values(workbook::kSheetCellLimit + 1)})), sheet_text);
  EXPECT_EQ(too_large(xlsx({values(workbook::kSheetCellLimit)})),
            "(not read) failed to read sheet 'S': undefined entity at line 1");
  EXPECT_EQ(too_large(xlsx({values(3'000'000), values(1'194'305)})), book_text);
  // Empty values hold nothing and are not counted.
  std::string empties = "<worksheet><sheetData>&broken;";
  for (std::uint64_t i = 0; i <= workbook::kSheetCellLimit; ++i) empties += "<v></v>";
  EXPECT_EQ(too_large(xlsx({std::move(empties)})),
            "(not read) failed to read sheet 'S': undefined entity at line 1");

  const auto fits = xlsx({corners("D1048576") + "</sheetData></worksheet>"});
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_FALSE(fits->full());
  EXPECT_EQ(fits->sheets[0].range_cells(), workbook::kWorkbookCellLimit);

  // ods: two tables whose repeated rows pass the bound together, then a
  // table that would repeat far more; the third is never repeated.
  const auto ods = workbook::read_ods_content(
      R"(<office:document-content xmlns:office="o" xmlns:table="t">)"
      R"(<table:table table:name="A"><table:table-row table:number-rows-repeated="1048576">)"
      R"(<table:table-cell table:number-columns-repeated="3" office:value-type="float" )"
      R"(office:value="1"/></table:table-row></table:table>)"
      R"(<table:table table:name="B"><table:table-row table:number-rows-repeated="1048576">)"
      R"(<table:table-cell table:number-columns-repeated="2" office:value-type="float" )"
      R"(office:value="1"/></table:table-row></table:table>)"
      R"(<table:table table:name="C"><table:table-row table:number-rows-repeated="1048576">)"
      R"(<table:table-cell table:number-columns-repeated="16384" office:value-type="float" )"
      R"(office:value="1"/></table:table-row></table:table></office:document-content>)");
  ASSERT_TRUE(ods.has_value()) << ods.error();
  ASSERT_EQ(ods->sheets.size(), 2u);
  EXPECT_EQ(ods->sheets[0].cells().size(), 3u * 1048576u);
  EXPECT_TRUE(ods->sheets[1].empty());
  EXPECT_EQ(too_large(ods), book_text);
}

// xls workbooks assembled from BIFF8 records: every kind of cell, the
// cached results of formulas (a text one in the String record after a
// shared-formula record), booleans and errors of BoolErr, a shared string
// whose characters a Continue record splits and widens, and a date.
class OfficeXls : public testing::Test {
 protected:
  static std::string bof(std::uint16_t kind, std::uint16_t version = 0x0600) {
    return testkit::biff_record(
        0x0809, testkit::biff_u16(version) + testkit::biff_u16(kind) + std::string(12, '\0'));
  }
  static std::string xf(std::uint16_t format) {
    return testkit::biff_record(
        0x00E0, testkit::biff_u16(0) + testkit::biff_u16(format) + std::string(16, '\0'));
  }
  // A workbook of one sheet "Data" (a chart sheet is listed too) with
  // these records; `globals` go before the sheet list.
  static std::string book(const std::string& cells, const std::string& globals = "") {
    const std::string sst =
        testkit::biff_record(0x00FC, testkit::biff_u32(2) + testkit::biff_u32(2) +
                                         testkit::biff_text("text") + testkit::biff_u16(5) +
                                         std::string(1, '\0') + "h\xE9") +
        testkit::biff_record(0x003C, std::string("\x01l\0l\0o\0", 7));
    auto head = [&](std::uint32_t at) {
      return bof(0x0005) + globals +
             testkit::biff_record(0x041E,
                                  testkit::biff_u16(164) + testkit::biff_text("yyyy-mm-dd")) +
             xf(0) + xf(164) + sst +
             testkit::biff_record(0x0085,
                                  testkit::biff_u32(at) + std::string("\0\0\x04\0Data", 8)) +
             testkit::biff_record(0x0085,
                                  testkit::biff_u32(at) + std::string("\0\x02\x05\0Chart", 9)) +
             testkit::biff_record(0x000A, "");
    };
    const std::string globals_part = head(static_cast<std::uint32_t>(head(0).size()));
    return testkit::compound_file(globals_part + bof(0x0010) + cells +
                                  testkit::biff_record(0x000A, ""));
  }
  static workbook::WorkbookResult read(const std::string& file) {
    return workbook::read_xls(file.size(), [&](std::uint64_t at, char* out, std::size_t n) {
      if (at > file.size() || n > file.size() - at) return false;
      std::memcpy(out, file.data() + at, n);
      return true;
    });
  }
  static std::string number(std::uint32_t row, std::uint32_t col, double d, std::uint32_t xf = 0) {
    std::string bits(8, '\0');
    std::memcpy(bits.data(), &d, 8);
    return testkit::biff_record(0x0203, testkit::biff_cell(row, col, xf) + bits);
  }
  // A Formula record whose cached result is these 8 bytes.
  static std::string formula(std::uint32_t row, std::uint32_t col, const std::string& result) {
    return testkit::biff_record(0x0006, testkit::biff_cell(row, col) + result +
                                            std::string(6, '\0') +
                                            std::string("\x03\0\x1e\x01\0", 5));
  }
  static std::string marked(std::uint8_t kind, std::uint8_t value = 0) {
    return std::string{
        static_cast<char>(kind), '\0', static_cast<char>(value), '\0', '\0', '\0', '\xFF', '\xFF'};
  }
};

TEST_F(OfficeXls, CellsFormulaResultsBooleansAndErrors) {
  std::string numeric(8, '\0');
  const double sum = 7.25;
  std::memcpy(numeric.data(), &sum, 8);
  const std::string cells =
      testkit::biff_record(0x027E, testkit::biff_cell(0, 0) + testkit::biff_u32((-7 << 2) | 2)) +
      number(0, 1, 3.5) + number(0, 2, 45293, 1) +
      testkit::biff_record(0x0205, testkit::biff_cell(1, 0) + std::string("\x01\x00", 2)) +
      testkit::biff_record(0x0205, testkit::biff_cell(1, 1) + std::string("\x2a\x01", 2)) +
      testkit::biff_record(0x00FD, testkit::biff_cell(1, 2) + testkit::biff_u32(1)) +
      formula(2, 0, numeric) + formula(2, 1, marked(0)) +
      testkit::biff_record(0x04BC, std::string(10, '\0')) +
      testkit::biff_record(0x0207, testkit::biff_text("ab")) + formula(2, 2, marked(1, 1)) +
      formula(2, 3, marked(2, 0x07)) + formula(2, 4, marked(3)) +
      testkit::biff_record(0x00BD, testkit::biff_u16(3) + testkit::biff_u16(0) +
                                       testkit::biff_u16(0) + testkit::biff_u32((1 << 2) | 2) +
                                       testkit::biff_u16(0) + testkit::biff_u32((2 << 2) | 2) +
                                       testkit::biff_u16(0) + testkit::biff_u32((150 << 2) | 3) +
                                       testkit::biff_u16(2));
  auto read = this->read(book(cells));
  ASSERT_TRUE(read.has_value()) << read.error();
  auto json = workbook::workbook_json(*read);
  ASSERT_TRUE(json.has_value()) << json.error();
  EXPECT_EQ(base::dump_compact(*json),
            R"({"sheets":[{"data":[[-7,3.5,null,null,null],[true,null,"h)"
            "\xC3\xA9"
            R"(llo",null,null],)"
            R"([7.25,"ab",true,null,""],[1,2,1.5,null,null]],"name":"Data"}]})");
}

// Broken and unsupported files fail with what is wrong; nothing crashes.
TEST_F(OfficeXls, BrokenFilesSayWhatIsWrong) {
  const std::string open = "failed to open workbook: not a readable Excel 97-2003 file: ";
  const std::string sheet = "failed to read sheet 'Data': ";
  struct Case {
    std::string file;
    std::string error;
  };
  const std::string whole = book(number(0, 0, 1));
  for (const Case& c : {
           Case{book(testkit::biff_record(0x00FD, testkit::biff_cell(0, 0) + testkit::biff_u32(9))),
                sheet + "a text cell names shared string 9, which does not exist"},
           Case{book(formula(0, 0, marked(0)) + number(0, 1, 2)),
                sheet + "the text result of the formula at row 1, column 1 is missing"},
           Case{book(testkit::biff_record(0x0203, std::string(10, '\0'))),
                sheet + "a number cell is cut off"},
           Case{book("", testkit::biff_record(0x002F, std::string(6, '\0'))),
                open + "the workbook is encrypted"},
           Case{testkit::compound_file(bof(0x0005, 0x0500)),
                open + "not a BIFF8 workbook (Excel 97 or later)"},
           Case{std::string(600, 'x'), open + "not a compound file"},
           Case{whole.substr(0, 1024), open + "the compound file's directory is cut off"},
       }) {
    auto read = this->read(c.file);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
  // A cell past the sheet's bound stops the reading: the broken record
  // after it is not read.
  auto far = this->read(book(number(0, 0, 1) + number(65535, 255, 2) +
                             testkit::biff_record(0x0203, std::string(3, '\0'))));
  ASSERT_TRUE(far.has_value()) << far.error();
  EXPECT_TRUE(far->sheets[0].too_large());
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
