// QR-code login as a real browser performs it: the desktop host (local mode)
// asks the server for a one-time token, a headless Chromium opens the QR page
// with it, and the page's own script trades the token for a session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/child_process.h"
#include "support/process_table.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Whether a process of group `pgid` is still running (zombies excluded).
bool group_has_live_members(pid_t pgid) {
  const auto all = quroui::testkit::list_processes();
  return std::any_of(all.begin(), all.end(),
                     [&](const auto& p) { return p.live && p.pgrp == pgid; });
}

struct BrowserRun {
  bool timed_out = false;
  int status = -1;
  std::string dom;
  std::string log;  // Chromium's stderr, for failure messages
};

// Loads `url` in headless Chromium with the profile `profile` and returns the
// DOM once `virtual_ms` of page time has passed. Page time stands still while
// a fetch is in flight, so a slow server does not change what the page shows;
// a budget below the page's own redirect delay keeps the page in view. The
// browser and its helpers run in their own process group, which is killed
// when `limit` runs out and once the browser has exited.
BrowserRun dump_dom(const std::string& chromium, const fs::path& profile, const std::string& url,
                    int virtual_ms = 500,
                    std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  BrowserRun run;
  const fs::path log_path = profile.string() + ".log";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--password-store=basic",
                                   "--user-data-dir=" + profile.string(),
                                   "--virtual-time-budget=" + std::to_string(virtual_ms),
                                   "--dump-dom",
                                   url};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out[1], 1);
    if (log_fd >= 0) ::dup2(log_fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return run;
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  };
  for (bool open = true; open;) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, std::min(left_ms(), 200)) > 0) {
      char buf[8192];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        run.dom.append(buf, static_cast<std::size_t>(n));
      } else {
        open = false;
      }
    }
    if (left_ms() == 0) {
      run.timed_out = true;
      break;
    }
  }
  ::close(out[0]);

  // Wait for the browser without reaping it, so that its id (the group's id)
  // cannot be reused while the group is still addressed; give its helpers a
  // moment to finish on their own (the network process writes the cookie
  // store last), kill whatever is left, then reap it.
  siginfo_t info{};
  while (!run.timed_out) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    if (left_ms() == 0) run.timed_out = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto helpers_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!run.timed_out && group_has_live_members(pid) &&
         std::chrono::steady_clock::now() < helpers_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!run.timed_out && WIFEXITED(status)) run.status = WEXITSTATUS(status);

  std::ifstream log(log_path);
  run.log.assign(std::istreambuf_iterator<char>(log), {});
  if (run.log.size() > 4000) run.log = run.log.substr(run.log.size() - 4000);
  return run;
}

std::string unescape_html(std::string text) {
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : kEntities) {
    for (auto pos = text.find(entity); pos != std::string::npos;
         pos = text.find(entity, pos + plain.size())) {
      text.replace(pos, entity.size(), plain);
    }
  }
  return text;
}

// The status line of the QR page: its look (class) and its text.
struct StatusLine {
  std::string look;
  std::string text;
};

std::optional<StatusLine> status_line(const std::string& dom) {
  static const std::regex kStatus(R"re(<p id="status"(?: class="([^"]*)")?>([^<]*)</p>)re");
  std::smatch m;
  if (!std::regex_search(dom, m, kStatus)) return std::nullopt;
  return StatusLine{m[1].str(), unescape_html(m[2].str())};
}

// The body of a JSON answer as Chromium shows it: the text of its <pre>.
std::optional<Json> shown_json(const std::string& dom) {
  static const std::regex kPre(R"re(<pre[^>]*>([\s\S]*?)</pre>)re");
  std::smatch m;
  if (!std::regex_search(dom, m, kPre)) return std::nullopt;
  Json value = Json::parse(unescape_html(m[1].str()), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

class QrLoginPage : public testing::Test {
 protected:
  void SetUp() override {
    const auto chromium = quroui::testkit::find_executable("chromium");
    ASSERT_TRUE(chromium)
        << "chromium was not found on PATH; the QR login page is tested in headless Chromium, "
           "which scripts/setup.sh installs";
    chromium_ = chromium->string();
    server_.emplace(ServerProcess::local(dir_.path() / "data"));
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
  }

  // Asks for a QR token as the desktop host does.
  std::string generate_token() {
    auto res = server_->request("POST", "/api/webui/generate-qr-token");
    EXPECT_EQ(res.status, 200) << res.body;
    Json body = Json::parse(res.body, nullptr, false);
    if (body.is_discarded() || !body.contains("data")) return {};
    EXPECT_EQ(body["success"], true);
    std::string token = body["data"].value("token", "");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    return token;
  }

  // Opens `target` in the browser profile `profile` and checks the run ended
  // by itself.
  std::string open(const std::string& target, const std::string& profile) {
    auto run = dump_dom(chromium_, dir_.path() / profile, url(target));
    EXPECT_FALSE(run.timed_out) << "Chromium did not finish; its log:\n" << run.log;
    EXPECT_EQ(run.status, 0) << run.log;
    return run.dom;
  }

  Json system_user() {
    auto res = server_->get("/api/auth/internal/users/system");
    EXPECT_EQ(res.status, 200) << res.body;
    Json body = Json::parse(res.body, nullptr, false);
    return body.is_discarded() ? Json() : body["data"];
  }

  TempDir dir_;
  std::string chromium_;
  std::optional<ServerProcess> server_;
};

TEST_F(QrLoginPage, PageLogsTheBrowserInAndSpendsTheToken) {
  // The desktop host names the administrator account; a QR login always
  // opens a session of that account.
  auto renamed = server_->request("POST", "/api/webui/change-username", kJson,
                                  R"({"new_username":"qr-owner"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  ASSERT_TRUE(system_user()["last_login"].is_null());
  auto anonymous = server_->get("/api/auth/user");
  ASSERT_EQ(anonymous.status, 401) << anonymous.body;

  const std::string token = generate_token();
  ASSERT_FALSE(token.empty());

  const std::string dom = open("/qr-login?token=" + token, "profile");
  auto status = status_line(dom);
  ASSERT_TRUE(status) << dom;
  EXPECT_EQ(status->text, "Login successful! Redirecting...") << dom;
  EXPECT_EQ(status->look, "success");

  // The server spent the token on the page's request and recorded the login.
  auto again =
      server_->request("POST", "/api/auth/qr-login", kJson, R"({"qr_token":")" + token + R"("})");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body,
            R"({"success":false,"error":"QR token already used","code":"UNAUTHORIZED"})");
  EXPECT_TRUE(system_user()["last_login"].is_number_integer());

  // The session cookie (HttpOnly, so out of the page's reach) stayed in the
  // browser profile, and the server accepts it as the administrator's session.
  const std::string me = open("/api/auth/user", "profile");
  auto shown = shown_json(me);
  ASSERT_TRUE(shown) << me;
  EXPECT_EQ(*shown, Json::parse(R"({"success":true,"user":{"id":"system_default_user",
                                                            "username":"qr-owner"}})"));
}

TEST_F(QrLoginPage, PageShowsWhyItCouldNotLogIn) {
  const std::string spent = generate_token();
  auto login =
      server_->request("POST", "/api/auth/qr-login", kJson, R"({"qr_token":")" + spent + R"("})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string live = generate_token();
  ASSERT_FALSE(spent.empty());
  ASSERT_FALSE(live.empty());

  struct Case {
    std::string name;
    std::string target;
    std::string text;
  };
  const Case cases[] = {
      {"no token", "/qr-login", "Error: No token provided"},
      {"empty token", "/qr-login?token=", "Error: No token provided"},
      {"token never issued (a live one in upper case)", "/qr-login?token=" + upper(live),
       "Login failed: Invalid QR token"},
      {"token already spent", "/qr-login?token=" + spent, "Login failed: QR token already used"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dom = open(c.target, "profile-" + std::to_string(n++));
    auto status = status_line(dom);
    ASSERT_TRUE(status) << dom;
    EXPECT_EQ(status->text, c.text) << dom;
    EXPECT_EQ(status->look, "error");
  }
}

}  // namespace
}  // namespace e2e
