// Remote mode in a real browser: the web UI served on the server's own
// origin (through a reverse proxy, as a site deploys it) next to a page on
// another port of the same host, which the browser sends the session
// cookie for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "headless_chromium.h"
#include "server_process.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::LoopbackHttpServer;

constexpr std::string_view kUiPassword = "Amber-Falcon-River-31";

// Copies bytes both ways between the browser's connection and one to the
// server until either side closes (or `stop` is set).
void pipe_both_ways(int browser, int server, const std::atomic<bool>& stop) {
  char buffer[16384];
  pollfd fds[2] = {{browser, POLLIN, 0}, {server, POLLIN, 0}};
  while (!stop) {
    if (::poll(fds, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) return;
      LoopbackHttpServer::send_all(fds[1 - i].fd, std::string_view(buffer, n));
    }
  }
}

// A reverse proxy on its own port in front of the server: it serves the UI
// page itself, answers /hold after a second (a fetch in flight keeps the
// browser's page time still while events arrive), and passes everything
// else, the /ws upgrade included, through to the server.
class UiFront {
 public:
  explicit UiFront(std::uint16_t server_port)
      : server_port_(server_port),
        http_([this](int fd, const LoopbackHttpServer::Request& r) { serve(fd, r); }) {}
  ~UiFront() { stop_ = true; }

  // Set before the browser starts: the page names this proxy's port.
  void set_page(std::string page) { page_ = std::move(page); }
  std::uint16_t port() const { return http_.port(); }
  std::vector<std::string> heads() const { return http_.heads(); }

 private:
  void serve(int fd, const LoopbackHttpServer::Request& r) {
    if (r.target == "/ui.html" || r.target == "/hold") {
      if (r.target == "/hold") std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::string& body = r.target == "/ui.html" ? page_ : held_;
      LoopbackHttpServer::send_all(
          fd, LoopbackHttpServer::head(200, {"Content-Type: text/html"}, body.size()) + body);
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // One request per connection, so that every request's head is seen
      // here; an upgrade keeps its connection.
      std::string head = r.head;
      if (auto at = head.find("\r\nConnection: keep-alive"); at != std::string::npos) {
        head.replace(at, 24, "\r\nConnection: close");
      }
      LoopbackHttpServer::send_all(upstream, head + "\r\n\r\n" + r.body);
      pipe_both_ways(fd, upstream, stop_);
    }
    ::close(upstream);
  }

  std::uint16_t server_port_;
  std::string page_;
  const std::string held_ = "held";
  std::atomic<bool> stop_{false};
  LoopbackHttpServer http_;
};

// The answers the server logged for `path`, in order.
std::vector<int> logged_statuses(const fs::path& data_dir, std::string_view path) {
  std::vector<int> statuses;
  for (const auto& entry : fs::directory_iterator(data_dir / "logs")) {
    if (!entry.path().string().ends_with(".pellixcore.log")) continue;
    std::ifstream log(entry.path());
    for (std::string line; std::getline(log, line);) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_object() || !event.contains("fields")) continue;
      const auto& fields = event["fields"];
      if (fields.value("message", "") == "response" && fields.value("path", "") == path &&
          fields.contains("status")) {
        statuses.push_back(fields["status"].get<int>());
      }
    }
  }
  return statuses;
}

// The text of the element with id `id` in a dumped DOM, or "<missing>".
std::string element_text(const std::string& dom, std::string_view id) {
  const std::string open = "id=\"" + std::string(id) + "\">";
  const auto start = dom.find(open);
  if (start == std::string::npos) return "<missing>";
  const auto from = start + open.size();
  return dom.substr(from, dom.find('<', from) - from);
}

// The administrator gets kUiPassword, through a local-mode start on the
// data directory, as the desktop host sets it.
void set_ui_password(const fs::path& data_dir) {
  auto local = ServerProcess::local(data_dir);
  auto set =
      local.request("POST", "/api/webui/change-password", {{"Content-Type", "application/json"}},
                    R"({"new_password":")" + std::string(kUiPassword) + R"("})");
  ASSERT_EQ(set.status, 200) << set.body;
  ASSERT_EQ(local.stop(SIGTERM), 0) << local.err();
}

// Logged in on the UI's own origin, the UI streams; a page on another port
// of the host gets no socket (403) and no WeChat login from its <img>, and
// the session cookie it tosses in front of ours with a narrower path locks
// nobody out.
TEST(RemoteModeInABrowser, OnlyTheUisOwnPagesReachTheSessionAndATossedCookieLocksNobodyOut) {
  const auto chromium = quroui::testkit::find_executable("chromium");
  ASSERT_TRUE(chromium) << "chromium was not found on PATH (scripts/setup.sh installs it)";
  TempDir dir;
  set_ui_password(dir.path());
  if (HasFatalFailure()) return;
  // A WeChat login that a refused <img> would have begun stays on
  // loopback, where nothing listens.
  quroui::testkit::ScopedEnv weixin("QUROUI_WEIXIN_API_BASE", "http://127.0.0.1:9");
  auto server = ServerProcess::remote(dir.path());

  // The other port's page: a socket to the UI's origin, an <img> of a route
  // with a side effect, a session cookie of its own for /api; then it
  // reports to the page that framed it.
  std::string evil;
  LoopbackHttpServer other([&](int fd, const LoopbackHttpServer::Request& r) {
    if (r.target == "/hold") std::this_thread::sleep_for(std::chrono::seconds(1));
    LoopbackHttpServer::send_all(
        fd, LoopbackHttpServer::head(200, {"Content-Type: text/html"}, evil.size()) + evil);
  });
  UiFront front(server.port());
  const std::string ui_origin = "127.0.0.1:" + std::to_string(front.port());
  evil = R"(<!doctype html><html><body><script>
document.cookie = 'quroui-session=tossed; path=/api';
const socket = new Promise((resolve) => {
  const ws = new WebSocket('ws://)" +
         ui_origin + R"(/ws');
  ws.onopen = () => resolve('open');
  ws.onerror = () => resolve('refused');
});
const image = new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve('loaded');
  img.onerror = () => resolve('failed');
  img.src = 'http://)" +
         ui_origin + R"(/api/channel/weixin/login';
});
Promise.all([socket, image, fetch('/hold')])
    .then(([s, i]) => parent.postMessage({socket: s, image: i}, '*'));
</script></body></html>)";

  // The UI: log in, open the socket and prove it registered, frame the
  // other page and wait for its report, then read and change as the user.
  front.set_page(R"(<!doctype html><html><body>
<p id="login">-</p><p id="registered">-</p><p id="other">-</p><p id="user">-</p>
<p id="created">-</p><p id="streamed">no</p><p id="done">no</p>
<script>
const show = (id, text) => { document.getElementById(id).textContent = String(text); };
const hold = () => fetch('/hold');
(async () => {
  const login = await fetch('/login', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({username: 'admin', password: ')" +
                 std::string(kUiPassword) + R"('})});
  show('login', login.status);
  const ws = new WebSocket('ws://' + location.host + '/ws');
  ws.onmessage = (e) => {
    const event = JSON.parse(e.data);
    if (event.name === 'show-open-request') show('registered', 'yes');
    if (event.name === 'conversation.listChanged') show('streamed', 'yes');
  };
  ws.onopen = () => ws.send(JSON.stringify({name: 'subscribe-show-open', data: {id: 'ui'}}));
  await hold();
  const report = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));
  const frame = document.createElement('iframe');
  frame.src = 'http://127.0.0.1:)" +
                 std::to_string(other.port()) + R"(/other.html';
  document.body.appendChild(frame);
  const seen = await report;
  show('other', seen.socket + ' ' + seen.image);
  show('user', (await fetch('/api/auth/user')).status);
  const csrf = document.cookie.split('; ').find((c) => c.startsWith('quroui-csrf-token=')).split('=')[1];
  const created = await fetch('/api/conversations', {method: 'POST',
      headers: {'Content-Type': 'application/json', 'x-csrf-token': csrf},
      body: JSON.stringify({type: 'acp', extra: {backend: 'claude'}})});
  show('created', created.status);
  await hold();
  show('done', 'yes');
})().catch((e) => show('done', 'failed: ' + e));
</script></body></html>)");

  auto run = dump_dom(chromium->string(), dir.path() / "profile",
                      "http://" + ui_origin + "/ui.html", 20000, std::chrono::seconds(90));
  EXPECT_FALSE(run.timed_out) << run.log;
  EXPECT_EQ(element_text(run.dom, "done"), "yes") << run.dom << run.log;
  EXPECT_EQ(element_text(run.dom, "login"), "200");
  EXPECT_EQ(element_text(run.dom, "registered"), "yes");
  EXPECT_EQ(element_text(run.dom, "other"), "refused failed");
  EXPECT_EQ(element_text(run.dom, "user"), "200");
  EXPECT_EQ(element_text(run.dom, "created"), "201");
  EXPECT_EQ(element_text(run.dom, "streamed"), "yes");
  // The browser did send the tossed cookie first.
  bool tossed_first = false;
  for (const auto& head : front.heads()) {
    tossed_first =
        tossed_first || head.find("quroui-session=tossed; quroui-session=") != std::string::npos;
  }
  EXPECT_TRUE(tossed_first) << testing::PrintToString(front.heads());

  ASSERT_EQ(server.stop(SIGTERM), 0) << server.err();
  // Neither the other page's socket nor its <img> got past the refusal:
  // the WeChat login never began.
  const auto image = logged_statuses(dir.path(), "/api/channel/weixin/login");
  EXPECT_EQ(image, std::vector<int>{403});
  const auto sockets = logged_statuses(dir.path(), "/ws");
  EXPECT_EQ(std::count(sockets.begin(), sockets.end(), 403), 1);
  EXPECT_EQ(std::count(sockets.begin(), sockets.end(), 101), 1);
}

// A page that reaches the server through DNS rebinding: its name, first
// the attacker's, now resolves to this machine, so the page's own origin
// is the server's and its requests come from loopback with any
// X-Forwarded-For it writes (fetch lets it). Here the front serves the page
// and passes every other request of that name on unchanged, as the socket
// of the server would receive it. Twelve wrong passwords, a new address
// claimed with each, are limited as any client's are, and the right
// password then gets no session.
TEST(RemoteModeInABrowser, ARebindingPageIsLimitedWhateverAddressItClaims) {
  const auto chromium = quroui::testkit::find_executable("chromium");
  ASSERT_TRUE(chromium) << "chromium was not found on PATH (scripts/setup.sh installs it)";
  TempDir dir;
  set_ui_password(dir.path());
  if (HasFatalFailure()) return;
  auto server = ServerProcess::remote(dir.path());
  UiFront front(server.port());
  front.set_page(R"(<!doctype html><html><body>
<p id="wrong">-</p><p id="right">-</p><p id="done">no</p>
<script>
const show = (id, text) => { document.getElementById(id).textContent = String(text); };
const login = (password, claimed) => fetch('/login', {method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-Forwarded-For': claimed},
    body: JSON.stringify({username: 'admin', password})});
(async () => {
  const statuses = [];
  for (let i = 1; i <= 12; ++i) statuses.push((await login('wrong-password', '203.0.113.' + i)).status);
  show('wrong', statuses.join(','));
  show('right', (await login(')" +
                 std::string(kUiPassword) + R"(', '203.0.113.13')).status);
  show('done', 'yes');
})().catch((e) => show('done', 'failed: ' + e));
</script></body></html>)");

  const std::string origin = "http://rebound.example:" + std::to_string(front.port());
  auto run =
      dump_dom(chromium->string(), dir.path() / "profile", origin + "/ui.html", 5000,
               std::chrono::seconds(90), {"--host-resolver-rules=MAP rebound.example 127.0.0.1"});
  EXPECT_FALSE(run.timed_out) << run.log;
  EXPECT_EQ(element_text(run.dom, "done"), "yes") << run.dom << run.log;
  EXPECT_EQ(element_text(run.dom, "wrong"), "401,401,401,401,401,429,429,429,429,429,429,429");
  EXPECT_EQ(element_text(run.dom, "right"), "429");
  // The browser did send the addresses it claimed.
  std::size_t claimed = 0;
  for (std::string head : front.heads()) {
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    claimed += head.find("\r\nx-forwarded-for: 203.0.113.") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(claimed, 13u) << testing::PrintToString(front.heads());
  ASSERT_EQ(server.stop(SIGTERM), 0) << server.err();
}

}  // namespace
}  // namespace e2e
