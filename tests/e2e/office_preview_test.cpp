// The live office previews through the real binary in local mode, with the
// office tool's stand-in (tests/office/quistemor) on the server's PATH or
// installed by a loopback installer, and a /ws client reading the status
// events.
#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "file_sandbox.h"
#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/process_memory.h"
#include "support/scoped_env.h"
#include "ws_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::LoopbackHttpServer;
using quroui::testkit::ScopedEnv;
using quroui::testkit::WsClient;

const fs::path kOfficeStandInDir = fs::path(QUROUI_SOURCE_DIR) / "tests/office";

std::string office_e2e_sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

bool office_e2e_port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The pids whose command line names `needle` (the document a watch process
// serves).
std::vector<int> office_e2e_processes_naming(const std::string& needle) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: its file then fails with ESRCH,
    // which the stream library throws; it is simply gone.
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

bool office_e2e_eventually(const std::function<bool()>& check,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return check();
}

class OfficePreview : public FileSandboxTest {
 protected:
  OfficePreview() : FileSandboxTest("e2e-office") {}
  // Each test sets the server's environment first, then calls `boot`.
  void SetUp() override {}
  // tests/office/make_workbook.py with `args`, checked to succeed; its
  // output.
  std::string make_workbook(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/python3", (kOfficeStandInDir / "make_workbook.py").string()});
    auto made = quroui::testkit::run_process(args, std::chrono::seconds(60));
    EXPECT_EQ(made.status, 0) << made.err;
    return made.out;
  }
  void boot() {
    FileSandboxTest::SetUp();
    // Registered before the first request: a bare connect can miss the
    // events sent right after it.
    ws_.emplace(registered_ws_client(server_->port()));
    ASSERT_TRUE(ws_->upgraded()) << ws_->error();
  }
  // A graceful stop: the server kills its previews' process groups (a
  // killed server would leave them running).
  void TearDown() override {
    if (server_) server_->stop();
  }
  void tool_on_path() { path_.emplace("PATH", kOfficeStandInDir.string() + ":/usr/bin:/bin"); }

  fs::path document(const std::string& name) {
    fs::path p = h_ / name;
    std::ofstream(p) << "document";
    return p;
  }
  Json start(std::string_view kind, const fs::path& file, std::optional<fs::path> workspace = {}) {
    Json body{{"file_path", file.string()}};
    if (workspace) body["workspace"] = workspace->string();
    auto r = server_->call("POST", fmt::format("/api/{}-preview/start", kind), body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  HttpResult stop(std::string_view kind, const fs::path& file) {
    return server_->call("POST", fmt::format("/api/{}-preview/stop", kind),
                         Json{{"file_path", file.string()}}.dump());
  }
  // The preview status events that arrive within `limit`, as "name state";
  // with `last_state`, those up to the first in that state.
  std::vector<std::string> status_events(std::chrono::milliseconds limit,
                                         std::string_view last_state = {}) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto frame = ws_->read_text(std::max(left, std::chrono::milliseconds(1)));
      if (!frame) break;
      Json event = Json::parse(*frame, nullptr, false);
      const std::string name = event.value("name", "");
      if (!name.ends_with("-preview.status")) continue;
      out.push_back(name + " " + event["data"].dump());
      if (!last_state.empty() && event["data"].value("state", "") == last_state) break;
    }
    return out;
  }
  static std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind('/') + 1)));
  }

  std::optional<ScopedEnv> path_;
  std::optional<WsClient> ws_;
};

TEST_F(OfficePreview, SessionsAreReusedPerKindAndStopsEndTheirGroups) {
  tool_on_path();
  // The tool serves through a helper in its group: only a group kill
  // frees the port.
  ScopedEnv grandchild("QUISTEMOR_STANDIN_GRANDCHILD", "1");
  LoopbackHttpServer releases([](int fd, const LoopbackHttpServer::Request& r) {
    if (r.target == "/releases/latest") {
      LoopbackHttpServer::send_all(
          fd, LoopbackHttpServer::head(302, {"Location: /releases/tag/v9.9.9"}, 0));
    } else {
      LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, 2) + "ok");
    }
  });
  ScopedEnv release_url("QUROUI_QUISTEMOR_RELEASE_URL", releases.url("/releases/latest"));
  boot();
  const fs::path doc = document("report.docx");

  Json word = start("word", doc);
  const std::string url = word["data"].value("url", "");
  ASSERT_TRUE(url.starts_with("/api/office-watch-proxy/")) << word;
  EXPECT_FALSE(word["data"].contains("error"));
  EXPECT_EQ(status_events(std::chrono::seconds(30), "ready"),
            (std::vector<std::string>{R"(word-preview.status {"state":"starting"})",
                                      R"(word-preview.status {"state":"ready"})"}));
  EXPECT_EQ(start("word", doc)["data"]["url"], url);
  EXPECT_TRUE(status_events(std::chrono::milliseconds(500)).empty());

  const fs::path deck = document("deck.pptx");
  Json ppt = start("ppt", deck);
  const std::string ppt_url = ppt["data"].value("url", "");
  ASSERT_TRUE(ppt_url.starts_with("/api/ppt-proxy/")) << ppt;
  EXPECT_NE(port_of(ppt_url), port_of(url));
  ASSERT_TRUE(office_e2e_eventually([&] { return !releases.heads().empty(); }));
  ASSERT_TRUE(start("ppt", document("other.pptx"))["data"]["url"].get<std::string>().starts_with(
      "/api/ppt-proxy/"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int release_checks = 0;
  for (const auto& head : releases.heads())
    release_checks += head.starts_with("GET /releases/latest");
  EXPECT_EQ(release_checks, 1);

  // An excel session of the same file, then its stop: the word one stays.
  ASSERT_TRUE(start("excel", doc)["data"]["url"].get<std::string>().starts_with(
      "/api/office-watch-proxy/"));
  EXPECT_EQ(stop("excel", doc).body, R"({"success":true})");
  EXPECT_TRUE(office_e2e_port_accepts(port_of(url)));

  const auto before = std::chrono::steady_clock::now();
  auto stopped = stop("word", doc);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_EQ(stopped.body, R"({"success":true})");
  EXPECT_TRUE(office_e2e_eventually([&] {
    return !office_e2e_port_accepts(port_of(url)) &&
           office_e2e_processes_naming(doc.string()).empty();
  })) << "a watch process of the stopped session is left";
  // Stopping what never started answers the same.
  EXPECT_EQ(stop("word", h_ / "never.docx").body, R"({"success":true})");
}

TEST_F(OfficePreview, ServerShutdownKillsEveryWatchProcess) {
  tool_on_path();
  ScopedEnv grandchild("QUISTEMOR_STANDIN_GRANDCHILD", "1");
  boot();
  const fs::path doc = document("kept.docx");
  const std::string url = start("word", doc)["data"].value("url", "");
  ASSERT_FALSE(url.empty());
  ASSERT_FALSE(office_e2e_processes_naming(doc.string()).empty());
  ASSERT_TRUE(server_->stop());
  EXPECT_TRUE(office_e2e_eventually([&] {
    return office_e2e_processes_naming(doc.string()).empty() &&
           !office_e2e_port_accepts(port_of(url));
  }));
}

// A killed server cannot kill its previews: the watch process dies with it
// through its parent-death signal, and so its group and port are gone.
TEST_F(OfficePreview, AKilledServerTakesItsWatchProcessAlong) {
  tool_on_path();
  boot();
  const fs::path doc = document("orphan.docx");
  const std::string url = start("word", doc)["data"].value("url", "");
  ASSERT_FALSE(url.empty());
  const auto watch = office_e2e_processes_naming(doc.string());
  ASSERT_EQ(watch.size(), 1u);
  const pid_t group = ::getpgid(watch[0]);
  ASSERT_EQ(group, watch[0]);
  server_->stop(SIGKILL);
  EXPECT_TRUE(office_e2e_eventually(
      [&] {
        return ::kill(-group, 0) != 0 && office_e2e_processes_naming(doc.string()).empty() &&
               !office_e2e_port_accepts(port_of(url));
      },
      std::chrono::seconds(3)));
  // Nothing may outlive the test, whatever it found.
  ::kill(-group, SIGKILL);
}

// The shutdown closes the previews before it drains the HTTP requests: a
// conversion held in flight by a slow pandoc keeps the drain open, and the
// watch process is gone while the server still drains. (Left to the
// manager's destructor, it would end only after the drain.)
TEST_F(OfficePreview, ShutdownEndsThePreviewsBeforeTheDrain) {
  const fs::path bin = t_ / "slow-bin";
  fs::create_directories(bin);
  const fs::path started = t_ / "pandoc-started";
  std::ofstream(bin / "pandoc") << "#!/bin/sh\ntouch '" << started.string()
                                << "'\nsleep 6\necho slow\n";
  fs::permissions(bin / "pandoc", fs::perms::owner_all);
  path_.emplace("PATH", bin.string() + ":" + kOfficeStandInDir.string() + ":/usr/bin:/bin");
  ScopedEnv shell("SHELL", "/bin/false");
  boot();
  const fs::path doc = document("draining.docx");
  ASSERT_FALSE(start("word", doc)["data"].value("url", "").empty());
  const auto watch = office_e2e_processes_naming(doc.string());
  ASSERT_EQ(watch.size(), 1u);

  const fs::path docx = document("slow.docx");
  std::thread converting([&] {
    server_->call("POST", "/api/document/convert",
                  Json{{"file_path", docx.string()}, {"to", "markdown"}}.dump());
  });
  ASSERT_TRUE(office_e2e_eventually([&] { return fs::exists(started); }));
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  EXPECT_TRUE(
      office_e2e_eventually([&] { return ::kill(-watch[0], 0) != 0; }, std::chrono::seconds(30)));
  // Still draining: the conversion holds the server open.
  EXPECT_EQ(::kill(server_->pid(), 0), 0);
  EXPECT_FALSE(server_->wait(std::chrono::milliseconds(0)).has_value());
  converting.join();
  EXPECT_TRUE(server_->stop().has_value());
  ::kill(-watch[0], SIGKILL);
}

// The installer is downloaded from loopback; the script it serves puts the
// stand-in where the lookup finds it.
TEST_F(OfficePreview, AMissingToolIsInstalledOnlyWithTheConfiguredDigest) {
  path_.emplace("PATH", "/usr/bin:/bin");
  const fs::path marker = o_ / "installer-ran";
  const std::string script = fmt::format(
      "touch '{}'\nmkdir -p \"$HOME/.local/bin\"\ncp '{}' \"$HOME/.local/bin/quistemor\"\n",
      marker.string(), (kOfficeStandInDir / "quistemor").string());
  LoopbackHttpServer installer([&](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, script.size()) + script);
  });
  ScopedEnv url("QUROUI_QUISTEMOR_INSTALLER_URL", installer.url("/install.sh"));
  ScopedEnv digest("QUROUI_QUISTEMOR_INSTALLER_SHA256", std::string(64, 'a'));
  boot();
  const fs::path doc = document("a.docx");
  EXPECT_EQ(start("word", doc)["data"], (Json{{"url", ""}, {"error", "QUISTEMOR_INSTALL_FAILED"}}));
  EXPECT_FALSE(fs::exists(marker));
  const auto failed = status_events(std::chrono::seconds(30), "error");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back(),
            R"(word-preview.status {"message":"quistemor install failed","state":"error"})");
  EXPECT_FALSE(installer.heads().empty());

  // The same server with the right digest.
  ASSERT_TRUE(server_->stop());
  ScopedEnv right("QUROUI_QUISTEMOR_INSTALLER_SHA256", office_e2e_sha256(script));
  boot();
  Json started = start("word", doc);
  EXPECT_TRUE(started["data"].value("url", "").starts_with("/api/office-watch-proxy/")) << started;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(status_events(std::chrono::seconds(30), "ready"),
            (std::vector<std::string>{R"(word-preview.status {"state":"starting"})",
                                      R"(word-preview.status {"state":"installing"})",
                                      R"(word-preview.status {"state":"ready"})"}));
}

TEST_F(OfficePreview, AToolThatNeverListensTimesOutAndIsKilled) {
  tool_on_path();
  ScopedEnv silent("QUISTEMOR_STANDIN_NO_LISTEN", "1");
  boot();
  const fs::path doc = document("silent.docx");
  const auto before = std::chrono::steady_clock::now();
  Json answer = start("word", doc);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(answer["data"], (Json{{"url", ""}, {"error", "QUISTEMOR_PORT_TIMEOUT"}}));
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(
      office_e2e_eventually([&] { return office_e2e_processes_naming(doc.string()).empty(); }));
  const auto timed_out = status_events(std::chrono::seconds(30), "error");
  ASSERT_FALSE(timed_out.empty());
  EXPECT_EQ(timed_out.back(), R"(word-preview.status {"message":"port readiness timeout for )" +
                                  doc.string() + R"(","state":"error"})");
}

TEST_F(OfficePreview, PathsOutsideTheRootsNeedAnOwnedWorkspace) {
  if (!quroui::testkit::find_executable("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  tool_on_path();
  boot();
  fs::create_directories(o_ / "owned");
  const fs::path doc = o_ / "owned/out.docx";
  std::ofstream(doc) << "document";
  auto refused = server_->call(
      "POST", "/api/word-preview/start",
      Json{{"file_path", doc.string()}, {"workspace", (o_ / "owned").string()}}.dump());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body, nullptr, false).value("code", ""), "PATH_OUTSIDE_SANDBOX");
  EXPECT_TRUE(office_e2e_processes_naming(doc.string()).empty());
  sqlite::run_sql(data_.path() / kDatabaseFile,
                  "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
                  "updated_at) VALUES ('c-office', 'system_default_user', 'Chat', 'acp', " +
                      sqlite::sql_text(Json{{"workspace", (o_ / "owned").string()}}.dump()) +
                      ", 'finished', 1, 1);");
  EXPECT_TRUE(start("word", doc, o_ / "owned")["data"].value("url", "").starts_with(
      "/api/office-watch-proxy/"));
}

// The preview pages through the proxy, against the stand-in's fixed site.
TEST_F(OfficePreview, TheProxyRewritesPagesAndKeepsCredentialsBack) {
  tool_on_path();
  boot();
  const std::string base = start("word", document("p.docx"))["data"].value("url", "");
  ASSERT_FALSE(base.empty());
  const std::uint16_t port = port_of(base);

  auto page = server_->get(base);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(page.body.starts_with("<!doctype html>\n<html>\n<head lang=\"en\"><script>"))
      << page.body.substr(0, 80);
  EXPECT_NE(page.body.find("('" + base + "')"), std::string::npos);
  EXPECT_EQ(page.header("x-frame-options"), "SAMEORIGIN");
  // The body grew: the server frames it anew, never with the tool's length.
  EXPECT_EQ(page.header("content-length"), std::to_string(page.body.size()));
  // The root with its trailing "/", the form a rewritten redirect to "/"
  // takes, is the same page.
  auto root = server_->get(base + "/");
  EXPECT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(root.body, page.body);

  auto asset = server_->get(base + "/asset.bin?ignored=1");
  ASSERT_EQ(asset.status, 200);
  std::string want;
  for (int i = 0; i < 256; ++i) want += static_cast<char>(i);
  std::string all;
  for (int i = 0; i < 256; ++i) all += want;
  EXPECT_TRUE(asset.body == all) << asset.body.size();
  EXPECT_EQ(asset.header("x-standin"), "asset");

  auto moved = server_->get(base + "/go");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), base + "/deck");

  auto seen = server_->request(
      "GET", base + "/headers",
      {{"Cookie", "session=secret"}, {"Authorization", "Bearer secret"}, {"X-Kept", "yes"}});
  ASSERT_EQ(seen.status, 200) << seen.body;
  Json fields = Json::parse(seen.body, nullptr, false);
  ASSERT_TRUE(fields.is_array()) << seen.body;
  bool host_ok = false, kept = false;
  for (const auto& field : fields) {
    EXPECT_NE(field[0], "cookie");
    EXPECT_NE(field[0], "authorization");
    if (field[0] == "host") host_ok = field[1] == fmt::format("127.0.0.1:{}", port);
    if (field[0] == "x-kept") kept = field[1] == "yes";
  }
  EXPECT_TRUE(host_ok) << seen.body;
  EXPECT_TRUE(kept) << seen.body;

  // A word session's port is no deck, and a port without a session is no
  // preview at all.
  EXPECT_EQ(server_->get(fmt::format("/api/ppt-proxy/{}", port)).status, 403);
  EXPECT_EQ(server_->get(fmt::format("/api/ppt-proxy/{}/", port)).status, 403);
  EXPECT_EQ(server_->get(fmt::format("/api/office-watch-proxy/{}", unused_loopback_port())).status,
            403);
}

TEST_F(OfficePreview, HistorySnapshotsThroughTheBinary) {
  boot();
  const Json target{{"content_type", "word"}, {"file_path", "/tmp/report.docx"}};
  auto saved = server_->call("POST", "/api/preview-history/save",
                             Json{{"target", target}, {"content", "\u20ac"}}.dump());
  Json entry = success_data(saved);
  EXPECT_EQ(entry["size"], 3);
  EXPECT_TRUE(std::regex_match(entry.value("id", ""), std::regex(R"(^\d{13}-[0-9a-f]{8}$)")))
      << entry;
  // The directory is the SHA-1 Python's hashlib gives for the same bytes.
  auto python = quroui::testkit::run_process(
      {"python3", "-c",
       "import hashlib;print(hashlib.sha1(b'word\\0/tmp/report.docx' + b'\\0'*6).hexdigest())"});
  std::string key = python.out.substr(0, 40);
  const fs::path dir = data_.path() / "preview-history" / key;
  ASSERT_TRUE(fs::exists(dir / (entry.value("id", "") + ".md"))) << key;

  auto got = server_->call("POST", "/api/preview-history/get-content",
                           Json{{"target", target}, {"snapshot_id", entry["id"]}}.dump());
  EXPECT_EQ(success_data(got)["content"], "\u20ac");

  std::ofstream(dir / "index.json") << "[{broken";
  auto listed = server_->call("POST", "/api/preview-history/list", Json{{"target", target}}.dump());
  EXPECT_EQ(listed.status, 500) << listed.body;
  auto again = server_->call("POST", "/api/preview-history/save",
                             Json{{"target", target}, {"content", "next"}}.dump());
  EXPECT_EQ(again.status, 200) << again.body;
  bool kept_aside = false;
  for (const auto& e : fs::directory_iterator(dir)) {
    kept_aside |= e.path().filename().string().starts_with("index.json.corrupt-");
  }
  EXPECT_TRUE(kept_aside);
  EXPECT_EQ(success_data(
                server_->call("POST", "/api/preview-history/list", Json{{"target", target}}.dump()))
                .size(),
            1u);
  // A target without its content type is refused before the handler.
  EXPECT_EQ(server_
                ->call("POST", "/api/preview-history/list",
                       Json{{"target", {{"file_path", "/x"}}}}.dump())
                .status,
            400);
}

// Conversion answers 200 with the outcome inside `result`; only a bad body
// or a path outside the sandbox is an HTTP error.
TEST_F(OfficePreview, DocumentsConvertThroughPandocAndTheTool) {
  if (!quroui::testkit::find_executable("pandoc")) GTEST_SKIP() << "pandoc is not installed";
  tool_on_path();
  boot();
  const fs::path source = h_ / "src.md";
  std::ofstream(source) << "# Title\n\nHello *world*\n";
  const fs::path docx = h_ / "made.docx";
  ASSERT_EQ(quroui::testkit::run_process({"pandoc", source.string(), "-o", docx.string()}).status,
            0);
  auto convert = [&](const fs::path& file, std::string_view to) {
    return server_->call("POST", "/api/document/convert",
                         Json{{"file_path", file.string()}, {"to", to}}.dump());
  };
  Json md = success_data(convert(docx, "markdown"));
  EXPECT_EQ(md["to"], "markdown");
  EXPECT_EQ(md["result"]["success"], true) << md;
  EXPECT_EQ(md["result"]["data"], "# Title\n\nHello *world*\n");

  Json text = success_data(convert(source, "markdown"));
  EXPECT_EQ(text["result"]["success"], false);
  EXPECT_TRUE(text["result"].value("error", "").starts_with("conversion error: pandoc failed: "))
      << text;

  auto ppt = convert(document("deck.pptx"), "ppt-json");
  ASSERT_EQ(ppt.status, 200) << ppt.body;
  // The tool printed "slides" before "source" before "generator".
  EXPECT_NE(ppt.body.find(R"({"generator":)"), std::string::npos) << ppt.body;
  EXPECT_EQ(Json::parse(ppt.body)["data"]["result"]["data"]["source"], "deck.pptx");

  EXPECT_EQ(convert(docx, "pdf").status, 400);
  std::ofstream(o_ / "x.docx") << "outside";
  EXPECT_EQ(convert(o_ / "x.docx", "markdown").status, 403);
  // The sandbox resolves the path first: a missing file is a bad request.
  EXPECT_EQ(convert(h_ / "missing.docx", "markdown").status, 400);
  Json folder = success_data(convert(h_, "markdown"));
  EXPECT_EQ(folder["result"]["error"], "conversion error: not a file: " + h_.string());
}

TEST_F(OfficePreview, WithoutPandocTheAnswerNamesIt) {
  const fs::path bin = t_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/python3", bin / "python3");
  path_.emplace("PATH", bin.string());
  // No login shell adds the system's folders back.
  ScopedEnv shell("SHELL", "/bin/false");
  boot();
  auto r =
      server_->call("POST", "/api/document/convert",
                    Json{{"file_path", document("a.docx").string()}, {"to", "markdown"}}.dump());
  EXPECT_EQ(success_data(r)["result"],
            (Json{{"success", false},
                  {"error",
                   "external tool not found: pandoc not installed. Install it via: brew install "
                   "pandoc (macOS) or apt-get install pandoc (Linux)"}}));
}

// Spreadsheets are read in process: the same cells written by openpyxl,
// turned into xls and ods by LibreOffice Calc, and assembled from xlsb
// records. Only the Office Open XML workbook reports its merge.
TEST_F(OfficePreview, SpreadsheetsConvertToTheirCells) {
  const fs::path python = "/usr/bin/python3";
  if (quroui::testkit::run_process({python.string(), "-c", "import openpyxl"}).status != 0) {
    GTEST_SKIP() << "python3-openpyxl is not installed";
  }
  const auto soffice = quroui::testkit::find_executable("soffice");
  if (!soffice) GTEST_SKIP() << "libreoffice-calc-nogui is not installed";
  boot();
  const fs::path maker = kOfficeStandInDir / "make_workbook.py";
  auto make = [&](std::string_view kind, const fs::path& out) {
    auto made = quroui::testkit::run_process(
        {python.string(), maker.string(), std::string(kind), out.string()},
        std::chrono::seconds(60));
    EXPECT_EQ(made.status, 0) << made.err;
  };
  const fs::path xlsx = h_ / "sample.xlsx";
  make("xlsx", xlsx);
  make("xlsb", h_ / "sample.xlsb");
  // Calc gets a profile of its own and a time limit.
  const fs::path profile = t_ / "calc-profile";
  for (std::string_view to : {"xls", "ods"}) {
    auto converted = quroui::testkit::run_process(
        {soffice->string(), "-env:UserInstallation=file://" + profile.string(), "--headless",
         "--convert-to", std::string(to), "--outdir", h_.string(), xlsx.string()},
        std::chrono::seconds(120));
    ASSERT_EQ(converted.status, 0) << converted.out << converted.err;
  }
  auto convert = [&](const fs::path& file) {
    auto r = server_->call("POST", "/api/document/convert",
                           Json{{"file_path", file.string()}, {"to", "excel-json"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r;
  };

  const Json merge = Json::parse(R"([{"e":{"c":3,"r":2},"s":{"c":2,"r":2}}])");
  // C4 holds a boolean. Calc's ods export stores it as the formula =TRUE()
  // with the number 1.
  struct Case {
    const char* file;
    Json boolean;
    bool merged;
  };
  for (const Case& c : {Case{"sample.xlsx", true, true}, Case{"sample.xls", true, false},
                        Case{"sample.ods", 1, false}, Case{"sample.xlsb", true, false}}) {
    SCOPED_TRACE(c.file);
    auto r = convert(h_ / c.file);
    Json result = Json::parse(r.body, nullptr, false)["data"]["result"];
    ASSERT_EQ(result["success"], true) << r.body;
    Json sheets = result["data"]["sheets"];
    ASSERT_EQ(sheets.size(), 2u) << r.body;
    EXPECT_EQ(sheets[0]["name"], "Data");
    const Json cells = {
        {-7, nullptr, 3.5}, {c.boolean, "text", nullptr}, {"last", nullptr, nullptr}};
    EXPECT_EQ(sheets[0]["data"], cells) << r.body;
    EXPECT_EQ(sheets[1], (Json{{"name", "Empty"}, {"data", Json::array()}}));
    EXPECT_FALSE(sheets[0].contains("images"));
    if (c.merged) {
      EXPECT_EQ(sheets[0]["merges"], merge);
      // Every object is written with its keys sorted.
      EXPECT_NE(r.body.find(R"(],"merges":[{"e":{"c":3,"r":2},"s":{"c":2,"r":2}}],"name":"Data"})"),
                std::string::npos)
          << r.body;
    } else {
      EXPECT_FALSE(sheets[0].contains("merges")) << r.body;
    }
  }

  // A sheet whose used range is past the bound is answered by its error
  // alone; a sparse one within it is shown whole.
  const std::string too_large =
      "is too large: its used range would take more than 268435456 bytes of JSON or span more "
      "than 12582912 cells, or it holds more than 4194304 cells";
  make("sparse", h_ / "sparse.xlsx");
  make("stray", h_ / "stray.xlsx");
  {
    Json sparse = Json::parse(convert(h_ / "sparse.xlsx").body, nullptr, false)["data"]["result"];
    EXPECT_EQ(sparse["data"],
              (Json{{"sheets",
                     {{{"name", "Sheet"}, {"data", Json::array()},
                       {"error", "sheet 'Sheet' " + too_large}}}}}))
        << sparse;
    // A stray value at J1048576 spans ten columns of every row: read, and
    // answered with its empty cells as null (55 MB of answer, compared as
    // text: a value of it would take seconds to build here).
    const std::string nulls = "null,null,null,null,null,null,null,null,null";
    std::string expected =
        R"({"success":true,"data":{"to":"excel-json","result":{"success":true,"data":)"
        R"({"sheets":[{"data":[["shown",2.0]],"name":"First"},{"data":[[1.0,)" +
        nulls + "]";
    for (int r = 1; r < 1048575; ++r) expected += ",[" + nulls + ",null]";
    expected += ",[" + nulls + R"(,"stray"]],"name":"Stray"},{"data":[[true]],"name":"Last"}]}}}})";
    const std::string answer = convert(h_ / "stray.xlsx").body;
    EXPECT_EQ(answer.size(), expected.size());
    EXPECT_TRUE(answer == expected) << answer.substr(0, 300);
  }

  // An archive entry past 256 MiB, and files that are no workbook, fail
  // inside the answer.
  make("bigentry", h_ / "big.xlsb");
  std::ofstream(h_ / "notes.xlsx") << "not a workbook";
  std::ofstream(h_ / "cut.xlsx") << std::string("PK\x03\x04", 4) << "cut short";
  struct Failure {
    const char* file;
    const char* error_start;
  };
  for (const Failure& f :
       {Failure{"big.xlsb",
                "conversion error: failed to open workbook: entry 'xl/worksheets/sheet1.bin' is "
                "too large"},
        Failure{"notes.xlsx", "conversion error: failed to open workbook: "},
        Failure{"cut.xlsx", "conversion error: failed to open workbook: "}}) {
    SCOPED_TRACE(f.file);
    Json result = Json::parse(convert(h_ / f.file).body, nullptr, false)["data"]["result"];
    EXPECT_EQ(result["success"], false);
    EXPECT_TRUE(result.value("error", "").starts_with(f.error_start)) << result;
  }
}

// xls files as two other programs write them, each answered with the cells
// xlrd reads from the same file: Calc's (formulas of every result type,
// shared ones among them, computed by Calc and saved with their results;
// its small workbook stream lives in the mini stream) and xlwt's (booleans,
// errors, dates, formulas saved without results, and shared strings that go
// on in Continue records).
TEST_F(OfficePreview, XlsFilesConvertAsXlrdReadsThem) {
  const fs::path python = "/usr/bin/python3";
  if (quroui::testkit::run_process({python.string(), "-c", "import openpyxl, xlrd, xlwt"}).status !=
      0) {
    GTEST_SKIP() << "python3-openpyxl, python3-xlrd or python3-xlwt is not installed";
  }
  const auto soffice = quroui::testkit::find_executable("soffice");
  if (!soffice) GTEST_SKIP() << "libreoffice-calc-nogui is not installed";
  boot();
  auto run = [&](std::vector<std::string> args) { return make_workbook(std::move(args)); };
  run({"formulas", (h_ / "formulas.xlsx").string()});
  run({"xlwt", (h_ / "xlwt.xls").string()});
  run({"xlwt-small", (h_ / "xlwt-small.xls").string()});
  auto converted = quroui::testkit::run_process(
      {soffice->string(), "-env:UserInstallation=file://" + (t_ / "calc-profile").string(),
       "--headless", "--convert-to", "xls", "--outdir", h_.string(),
       (h_ / "formulas.xlsx").string()},
      std::chrono::seconds(120));
  ASSERT_EQ(converted.status, 0) << converted.out << converted.err;

  for (const char* file : {"formulas.xls", "xlwt.xls", "xlwt-small.xls"}) {
    SCOPED_TRACE(file);
    const Json reference = Json::parse(run({"xlrd", (h_ / file).string()}), nullptr, false);
    ASSERT_TRUE(reference.is_object());
    auto r = server_->call("POST", "/api/document/convert",
                           Json{{"file_path", (h_ / file).string()}, {"to", "excel-json"}}.dump());
    Json result = Json::parse(r.body, nullptr, false)["data"]["result"];
    ASSERT_EQ(result["success"], true) << r.body.substr(0, 500);
    EXPECT_EQ(result["data"], reference);
  }
  // What the comparison rests on: Calc saved the results (=A1+B1 is 3.5,
  // =A1>1 and =TRUE() are true, =1/0 an error), and the booleans are JSON
  // booleans.
  auto r = server_->call(
      "POST", "/api/document/convert",
      Json{{"file_path", (h_ / "formulas.xls").string()}, {"to", "excel-json"}}.dump());
  const Json first = success_data(r)["result"]["data"]["sheets"][0]["data"][0];
  EXPECT_EQ(first, Json::parse(R"([1.5,2,3.5,true,"1.5x",null,true,true,false,""])")) << first;
  EXPECT_TRUE(first[3].is_boolean());
}

// xlsx files as the common writers save them, each answered with the cells
// openpyxl reads back (the saved results): openpyxl saves every formula
// without its result and its texts inline; XlsxWriter saves results (0
// where none is given) and shared strings, inline ones in its
// constant-memory mode. Each book has dates, merges and hidden sheets.
TEST_F(OfficePreview, XlsxFilesOfCommonWritersConvertAsOpenpyxlReadsThem) {
  const fs::path python = "/usr/bin/python3";
  if (quroui::testkit::run_process({python.string(), "-c", "import openpyxl, xlsxwriter"}).status !=
      0) {
    GTEST_SKIP() << "python3-openpyxl or python3-xlsxwriter is not installed";
  }
  boot();
  auto run = [&](std::vector<std::string> args) { return make_workbook(std::move(args)); };
  // Merges compared as a set: each reader keeps its own order.
  auto sorted_merges = [](Json book) {
    for (Json& sheet : book["sheets"]) {
      if (sheet.contains("merges")) std::sort(sheet["merges"].begin(), sheet["merges"].end());
    }
    return book;
  };
  struct Case {
    const char* writer;
    std::vector<std::string> sheets;
  };
  const Case cases[] = {
      {"openpyxl",
       {"Formulas", "Dates", "Merged", "Strings", "Hidden", "VeryHidden", "FormulaColumn",
        "Empty"}},
      {"openpyxl-write-only", {"Formulas", "Dates", "Hidden"}},
      {"xlsxwriter", {"Formulas", "Strings", "Merged", "Hidden", "Empty"}},
      {"xlsxwriter-constant-memory", {"Formulas", "Strings", "Merged", "Hidden", "Empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    const fs::path file = h_ / (std::string(c.writer) + ".xlsx");
    run({c.writer, file.string()});
    const Json reference =
        sorted_merges(Json::parse(run({"openpyxl-read", file.string()}), nullptr, false));
    ASSERT_TRUE(reference.is_object());
    std::vector<std::string> names;
    for (const Json& sheet : reference["sheets"]) names.push_back(sheet["name"]);
    ASSERT_EQ(names, c.sheets);
    auto r = server_->call("POST", "/api/document/convert",
                           Json{{"file_path", file.string()}, {"to", "excel-json"}}.dump());
    Json result = Json::parse(r.body, nullptr, false)["data"]["result"];
    ASSERT_EQ(result["success"], true) << r.body.substr(0, 500);
    EXPECT_EQ(sorted_merges(result["data"]), reference);
  }
}

// A plain sheet of 220,000 x 5 converts. A workbook of 24 sheets of a
// million cells each is refused as soon as its reader passes the bound:
// quickly and with little memory, also three at once.
TEST_F(OfficePreview, LargeSheetsConvertAndOversizedWorkbooksAreRefusedEarly) {
  const fs::path python = "/usr/bin/python3";
  boot();
  const fs::path maker = kOfficeStandInDir / "make_workbook.py";
  auto grid = [&](const fs::path& out, int sheets, int rows, int cols) {
    auto made = quroui::testkit::run_process(
        {python.string(), maker.string(), "grid", out.string(), std::to_string(sheets),
         std::to_string(rows), std::to_string(cols)},
        std::chrono::seconds(240));
    ASSERT_EQ(made.status, 0) << made.err;
  };
  const fs::path tall = h_ / "tall.xlsx";
  const fs::path huge = h_ / "huge.xlsx";
  grid(tall, 1, 220000, 5);
  grid(huge, 24, 200000, 5);
  const std::string huge_body = Json{{"file_path", huge.string()}, {"to", "excel-json"}}.dump();

  using quroui::testkit::process_memory_kib;
  constexpr std::int64_t kMiB = 1024;  // in the KiB of /proc
#ifdef QUROUI_SANITIZED
  // A sanitized server holds a few hundred MB of its own (shadow memory,
  // quarantine); what the conversion adds is what is bounded.
  const std::int64_t baseline = process_memory_kib(server_->pid(), "VmRSS");
#else
  const std::int64_t baseline = 0;
#endif
  const std::string refusal =
      "conversion error: workbook is too large: its sheets would take more than 268435456 bytes "
      "of JSON, span more than 12582912 cells or hold more than 4194304 cells";
  // The memory bounds below show that a refusal reads little; the time
  // bound only says that the refusal comes, on however loaded a machine.
  constexpr std::chrono::seconds kRefusalBound{30};
  auto refused_in = [&](std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = server_->request("POST", "/api/document/convert",
                                   {{"Content-Type", "application/json"}}, huge_body);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    Json got = Json::parse(answer.body, nullptr, false)["data"]["result"];
    EXPECT_EQ(got, (Json{{"success", false}, {"error", refusal}}));
    EXPECT_LT(took, limit);
    std::printf("refused in %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  };
  ASSERT_TRUE(quroui::testkit::reset_resident_peak(server_->pid()));
  refused_in(kRefusalBound);
  const std::int64_t one = process_memory_kib(server_->pid(), "VmHWM") - baseline;
  EXPECT_LT(one, 300 * kMiB);

  // Two are read at once and the third waits its turn.
  ASSERT_TRUE(quroui::testkit::reset_resident_peak(server_->pid()));
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { refused_in(kRefusalBound); });
  for (auto& caller : callers) caller.join();
  const std::int64_t three = process_memory_kib(server_->pid(), "VmHWM") - baseline;
  EXPECT_LT(three, 300 * kMiB);

  // The sheet of 220,000 x 5 converts whole.
  ASSERT_TRUE(quroui::testkit::reset_resident_peak(server_->pid()));
  auto r = server_->call("POST", "/api/document/convert",
                         Json{{"file_path", tall.string()}, {"to", "excel-json"}}.dump());
  Json result = success_data(r)["result"];
  ASSERT_EQ(result["success"], true) << r.body.substr(0, 500);
  const Json& rows = result["data"]["sheets"][0]["data"];
  ASSERT_EQ(rows.size(), 220000u);
  EXPECT_EQ(rows[0], Json::parse("[0,1,2,3,4]"));
  EXPECT_EQ(rows[219999], Json::parse("[1099995,1099996,1099997,1099998,1099999]"));
  result = {};

  const std::int64_t tall_peak = process_memory_kib(server_->pid(), "VmHWM") - baseline;
  std::printf(
      "resident peak above the start: one refusal %lld MiB, three at once %lld MiB, the "
      "220,000 x 5 sheet %lld MiB\n",
      static_cast<long long>(one / kMiB), static_cast<long long>(three / kMiB),
      static_cast<long long>(tall_peak / kMiB));
}

TEST(OfficeProxyRemote, RefusesWithoutALogin) {
  quroui::testkit::TempDir data("e2e-office-remote");
  auto server = ServerProcess::remote(data.path());
  server.require_announcement();
  ASSERT_TRUE(office_e2e_eventually([&] { return server.get("/health").status == 200; },
                                    std::chrono::seconds(30)));
  auto refused = server.get("/api/office-watch-proxy/1/index.html");
  EXPECT_EQ(refused.status, 401) << refused.body;
}

}  // namespace
}  // namespace e2e
