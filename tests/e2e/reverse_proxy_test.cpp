// A remote-mode server behind real nginx on a port other than 443, with the
// lines the README gives: the browser's Origin carries the proxy's port, so
// the Host passed on must carry it too. The same proxy with `$host` (which
// drops the port) is refused, and the server's log says why. Behind one
// nginx or a chain of two, the login limit counts each client apart.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/child_process.h"
#include "ws_client.h"

namespace e2e::reverse_proxy {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kPassword = "Wild-Otter-Canyon-42";

// The nginx `location` blocks of the README, as written there (indented by
// four spaces, from the first "location /" to the last closing brace).
std::string readme_locations() {
  std::ifstream in(fs::path(QUROUI_SOURCE_DIR) / "README.md");
  std::string text(std::istreambuf_iterator<char>(in), {});
  const auto from = text.find("    location / {");
  if (from == std::string::npos) return {};
  std::string out;
  std::istringstream lines(text.substr(from));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("    ") && !line.empty()) break;
    out += line + "\n";
  }
  return out;
}

std::string json_string(const std::string& body, std::string_view key) {
  const std::string tag = "\"" + std::string(key) + "\":\"";
  const auto start = body.find(tag);
  if (start == std::string::npos) return {};
  const auto end = body.find('"', start + tag.size());
  return body.substr(start + tag.size(), end - start - tag.size());
}

std::string cookie_of(const HttpResult& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), "set-cookie") == 0 && v.starts_with(std::string(name) + "=")) {
      return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
    }
  }
  return {};
}

// The administrator gets kPassword, through a local-mode start on the data
// directory, as the desktop host sets it.
void set_admin_password(const fs::path& data_dir) {
  auto local = ServerProcess::local(data_dir);
  auto changed = local.call("POST", "/api/webui/change-password",
                            R"({"new_password":")" + std::string(kPassword) + R"("})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  ASSERT_EQ(local.stop(SIGTERM), 0);
}

// nginx in the foreground with its own prefix, configuration, logs and pid
// file in `dir`, proxying to `backend_port` with `locations`; connecting to
// it from `source` when one is given (another loopback address than the
// kernel would pick, so that the next hop can tell this proxy apart).
class Nginx {
 public:
  Nginx(const fs::path& dir, std::uint16_t port, std::string locations, std::uint16_t backend_port,
        const std::string& source = {}) {
    const std::string backend = "127.0.0.1:" + std::to_string(backend_port);
    for (std::size_t at; (at = locations.find("127.0.0.1:25808")) != std::string::npos;) {
      locations.replace(at, 15, backend);
    }
    fs::create_directories(dir / "logs");
    std::ofstream(dir / "nginx.conf")
        << "user root root;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
        << ";\nerror_log stderr info;\nevents { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << (dir / "body").string()
        << ";\n  proxy_temp_path " << (dir / "proxy").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
        << (source.empty() ? std::string() : "    proxy_bind " + source + ";\n") << locations
        << "  }\n}\n";
    child_.emplace(std::vector<std::string>{nginx_.string(), "-p", dir.string(), "-c",
                                            (dir / "nginx.conf").string(), "-g", "daemon off;"});
  }
  ~Nginx() {
    if (child_) child_->stop(SIGQUIT);
  }
  // Waits until nginx answers on `port` (its start is announced nowhere).
  bool wait_until_up(std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        quroui::testkit::http_request(port, "GET", "/health");
        return true;
      } catch (const std::exception&) {
        if (child_->wait_for_output([](const std::string&) { return false; },
                                    std::chrono::milliseconds(50))) {
          return false;
        }
      }
    }
    return false;
  }
  std::string err() { return child_ ? child_->err() : std::string(); }

  static std::optional<fs::path> binary() {
    if (auto found = quroui::testkit::find_executable("nginx")) return found;
    if (fs::exists("/usr/sbin/nginx")) return fs::path("/usr/sbin/nginx");
    return std::nullopt;
  }

 private:
  fs::path nginx_ = binary().value_or("nginx");
  std::optional<quroui::testkit::ChildProcess> child_;
};

TEST(ReverseProxy, TheReadmesNginxLinesServeTheUiOnAnotherPortAndHostAloneIsRefused) {
  if (!Nginx::binary()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";
  const std::string locations = readme_locations();
  ASSERT_NE(locations.find("proxy_set_header Host $http_host;"), std::string::npos) << locations;
  ASSERT_NE(locations.find("proxy_read_timeout"), std::string::npos) << locations;

  TempDir dir("e2e-nginx");
  set_admin_password(dir / "data");
  if (HasFatalFailure()) return;
  auto server = ServerProcess::remote(dir / "data");

  struct Case {
    const char* name;
    std::string locations;
    bool served;
  };
  std::string host_only = locations;
  for (std::size_t at; (at = host_only.find("$http_host")) != std::string::npos;) {
    host_only.replace(at, 10, "$host");
  }
  const Case cases[] = {
      {"the README's lines", locations, true},
      {"Host without its port", host_only, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = unused_loopback_port();
    Nginx nginx(dir / ("nginx" + std::to_string(n++)), port, c.locations, server.port());
    ASSERT_TRUE(nginx.wait_until_up(port)) << nginx.err();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const Headers browser = {{"Origin", origin},
                             {"Sec-Fetch-Site", "same-origin"},
                             {"Sec-Fetch-Mode", "cors"},
                             {"Content-Type", "application/json"}};

    auto login = quroui::testkit::http_request(
        port, "POST", "/login", browser,
        R"({"username":"admin","password":")" + std::string(kPassword) + R"("})");
    if (!c.served) {
      EXPECT_EQ(login.status, 403);
      EXPECT_EQ(login.body, R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})");
      // The logger writes on its own thread: wait for the line, reading the
      // server's output as it comes.
      const auto refused = [&] {
        return server.out().find("request refused by the browser guard") != std::string::npos;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!refused() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(refused()) << server.out();
      EXPECT_NE(server.out().find("host=127.0.0.1 "), std::string::npos) << server.out();
      continue;
    }
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = json_string(login.body, "token");
    const std::string csrf = cookie_of(login, "quroui-csrf-token");
    ASSERT_FALSE(token.empty());
    ASSERT_FALSE(csrf.empty());
    const std::string cookies = "quroui-session=" + token + "; quroui-csrf-token=" + csrf;

    auto ws = WsClient::connect(
        port,
        {.headers = {{"Origin", origin}, {"Cookie", cookies}, {"Sec-Fetch-Site", "same-origin"}}});
    ASSERT_TRUE(ws.upgraded()) << ws.error() << " " << ws.handshake_response().body;
    ASSERT_TRUE(ws.send_text(R"({"name":"subscribe-show-open","data":{"id":"through"}})"));
    ASSERT_TRUE(await_event(ws, "show-open-request").has_value()) << ws.error();

    Headers write = browser;
    write.emplace_back("Cookie", cookies);
    write.emplace_back("X-CSRF-Token", csrf);
    auto created = quroui::testkit::http_request(port, "POST", "/api/conversations", write,
                                                 R"({"type":"acp","extra":{"backend":"claude"}})");
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_TRUE(await_event(ws, "conversation.listChanged").has_value()) << ws.error();
  }
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

// What a client writes in its own request on its `attempt`-th login.
using Claims = Headers (*)(int attempt);
Headers a_new_forwarded_address(int attempt) {
  return {{"X-Forwarded-For", "10.2.2." + std::to_string(attempt)}};
}
// A forwarded entry that is no address, beside an X-Real-IP that nginx
// passes on as sent: neither may hide the entry nginx appends.
Headers a_non_ascii_entry_and_its_own_real_ip(int attempt) {
  return {{"X-Forwarded-For", "caf\xc3\xa9"}, {"X-Real-IP", "10.3.3." + std::to_string(attempt)}};
}

// The login limit behind nginx with the README's lines. Once the server
// names the proxies, their clients are counted apart, each by the address
// the nearest proxy it passed saw; what a client writes itself (a new
// address per try, an entry that is no address, an X-Real-IP) changes
// nothing. Unnamed, a proxy is one client, so one client's failures lock
// the others out. Each client connects to the first nginx from its own
// loopback address; in a chain the first nginx connects to the second from
// 127.0.0.4, the second to the server from 127.0.0.1.
TEST(ReverseProxy, NamedProxiesClientsAreCountedApartWhateverTheyClaim) {
  if (!Nginx::binary()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";
  TempDir dir("e2e-nginx-limit");
  set_admin_password(dir / "data");
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    bool chained;  // client -> nginx -> nginx -> server
    std::vector<std::string> flags;
    Claims claims;
    int other_client;  // the answer to another client's right password
  };
  const Case cases[] = {
      {"proxy named", false, {"--trusted-proxy", "127.0.0.1"}, a_new_forwarded_address, 200},
      {"no proxy named", false, {}, a_new_forwarded_address, 429},
      {"proxy named, a non-ASCII entry and an X-Real-IP claimed",
       false,
       {"--trusted-proxy", "127.0.0.1"},
       a_non_ascii_entry_and_its_own_real_ip,
       200},
      {"two proxies in a chain, both named",
       true,
       {"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "127.0.0.4"},
       a_new_forwarded_address,
       200},
      // The first proxy unnamed is one client, the one the second saw.
      {"two proxies in a chain, the nearest named",
       true,
       {"--trusted-proxy", "127.0.0.1"},
       a_new_forwarded_address,
       429},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ServerProcess::remote(dir / "data", c.flags);
    const std::uint16_t port = unused_loopback_port();
    std::optional<Nginx> nearest;
    std::uint16_t nearest_port = 0;
    if (c.chained) {
      nearest_port = unused_loopback_port();
      nearest.emplace(dir / ("nginx" + std::to_string(n++)), nearest_port, readme_locations(),
                      server.port());
      ASSERT_TRUE(nearest->wait_until_up(nearest_port)) << nearest->err();
    }
    Nginx nginx(dir / ("nginx" + std::to_string(n++)), port, readme_locations(),
                c.chained ? nearest_port : server.port(), c.chained ? "127.0.0.4" : "");
    ASSERT_TRUE(nginx.wait_until_up(port)) << nginx.err();
    auto login = [&](const char* client, const std::string& password, const Headers& claims) {
      Headers headers = {{"Content-Type", "application/json"}};
      headers.insert(headers.end(), claims.begin(), claims.end());
      return quroui::testkit::http_request_from(
          client, port, "POST", "/login", headers,
          R"({"username":"admin","password":")" + password + R"("})");
    };
    for (int attempt = 1; attempt <= 12; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_EQ(login("127.0.0.21", "wrong-password", c.claims(attempt)).status,
                attempt <= 5 ? 401 : 429);
    }
    EXPECT_EQ(login("127.0.0.21", std::string(kPassword), c.claims(13)).status, 429);
    auto other = login("127.0.0.22", std::string(kPassword), {});
    EXPECT_EQ(other.status, c.other_client) << other.body;
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
  }
}

}  // namespace
}  // namespace e2e::reverse_proxy
