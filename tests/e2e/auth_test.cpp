// Authentication and the realtime hub of a server in remote mode, seen from
// outside: first-user set-up, login, token checks, the CSRF double submit,
// the login rate limit, refresh, logout across a restart, sockets that end
// with their session, cookies tossed in front of ours, pages of other
// origins, and the /ws handshake.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/scoped_env.h"
#include "ws_client.h"

namespace e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kPassword = "Wild-Otter-Canyon-42";
constexpr std::string_view kSessionCookie = "quroui-session";
constexpr std::string_view kCsrfCookie = "quroui-csrf-token";

std::string error_envelope(std::string_view error, std::string_view code) {
  return std::string(R"({"success":false,"error":")") + std::string(error) + R"(","code":")" +
         std::string(code) + R"("})";
}

// The string value of `key` in a JSON text whose strings hold no escapes
// (tokens, hashes and ids), or empty.
std::string json_string(const std::string& body, std::string_view key) {
  const std::string tag = "\"" + std::string(key) + "\":\"";
  const auto start = body.find(tag);
  if (start == std::string::npos) return {};
  const auto from = start + tag.size();
  const auto end = body.find('"', from);
  return end == std::string::npos ? std::string() : body.substr(from, end - from);
}

std::vector<std::string> set_cookies(const HttpResult& r) {
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers) {
    if (name.size() == 10 && strncasecmp(name.c_str(), "set-cookie", 10) == 0) out.push_back(value);
  }
  return out;
}

// The whole "set-cookie" value that sets cookie `name`, or empty.
std::string set_cookie_for(const HttpResult& r, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (auto& line : set_cookies(r)) {
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

// The value part of a "set-cookie" line.
std::string cookie_value(const std::string& line) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) return {};
  return line.substr(eq + 1, line.find(';') - eq - 1);
}

Headers operator+(Headers a, const Headers& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Headers bearer(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)}};
}

Headers session_cookie(std::string_view token) {
  return {{"Cookie", std::string(kSessionCookie) + "=" + std::string(token)}};
}

// The double-submit pair: the CSRF cookie and the same value in the header,
// with the session cookie in the same Cookie header when one is given.
Headers csrf_pair(std::string_view csrf, std::string_view session = {}) {
  std::string cookie = std::string(kCsrfCookie) + "=" + std::string(csrf);
  if (!session.empty()) cookie += "; " + std::string(kSessionCookie) + "=" + std::string(session);
  return {{"Cookie", cookie}, {"x-csrf-token", std::string(csrf)}};
}

// One request as the client at `from`, in X-Forwarded-For as a proxy on this
// machine would send it: a server that names loopback as its proxy (the
// shared one, kProxiedFromLoopback) counts each address as a client of its
// own for the rate limiters. An empty `from` sends no such header. A body
// goes out as JSON.
HttpResult send(ServerProcess& server, std::string_view from, const std::string& method,
                const std::string& target, Headers headers = {}, const std::string& body = {}) {
  if (!from.empty()) headers.emplace_back("X-Forwarded-For", std::string(from));
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return server.request(method, target, headers, body);
}

std::string login_body(std::string_view user, std::string_view password) {
  return R"({"username":")" + std::string(user) + R"(","password":")" + std::string(password) +
         R"("})";
}

// Logs in and returns the session token, or empty (with a failure) when the
// login was refused.
std::string login(ServerProcess& server, std::string_view from, std::string_view user,
                  std::string_view password = kPassword) {
  auto r = send(server, from, "POST", "/login", {}, login_body(user, password));
  if (r.status != 200) {
    ADD_FAILURE() << "login of " << user << " refused: " << r.status << " " << r.body;
    return {};
  }
  return json_string(r.body, "token");
}

// The web-UI administrator gets `kPassword`, and each of `more_users` is
// created with the same password, through the account API that only a
// local-mode server offers: the way the desktop host sets accounts up.
void provision_users(const std::filesystem::path& dir, const std::vector<std::string>& more_users) {
  auto local = ServerProcess::local(dir);
  auto changed = send(local, {}, "POST", "/api/webui/change-password", {},
                      R"({"new_password":")" + std::string(kPassword) + R"("})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  ASSERT_EQ(changed.body, R"({"success":true,"message":"Password changed successfully"})");
  if (!more_users.empty()) {
    auto system = local.get("/api/auth/internal/users/system");
    ASSERT_EQ(system.status, 200) << system.body;
    const std::string hash = json_string(system.body, "password_hash");
    ASSERT_TRUE(hash.starts_with("$2b$12$")) << system.body;
    for (const auto& name : more_users) {
      auto created = send(local, {}, "POST", "/api/auth/internal/users", {},
                          R"({"username":")" + name + R"(","password_hash":")" + hash + R"("})");
      ASSERT_EQ(created.status, 200) << created.body;
    }
  }
  ASSERT_EQ(local.stop(SIGTERM), 0) << local.err();
}

std::string user_info(std::string_view id, std::string_view name) {
  return R"({"success":true,"user":{"id":")" + std::string(id) + R"(","username":")" +
         std::string(name) + R"("}})";
}

std::string status_body(bool needs_setup, int user_count, bool authenticated) {
  return std::string(R"({"success":true,"needs_setup":)") + (needs_setup ? "true" : "false") +
         R"(,"user_count":)" + std::to_string(user_count) + R"(,"is_authenticated":)" +
         (authenticated ? "true" : "false") + "}";
}

std::string realtime_error(std::string_view code, std::string_view message, bool recoverable) {
  return R"({"name":"realtime.error","data":{"code":")" + std::string(code) +
         R"(","details":{},"message":")" + std::string(message) + R"(","recoverable":)" +
         (recoverable ? "true" : "false") + "}}";
}

// The answer of /api/system/guide-mcp: the server's guide runs, on a port
// the system chose, with this executable as its bridge.
bool is_guide_status(std::string_view body) {
  return body.starts_with(R"({"running":true,"port":)") &&
         body.ends_with(R"(,"binary_path":")" + server_binary() + R"("})");
}

// A socket that the server already broadcasts to, opened with `headers`: a
// request answered on the socket proves it registered.
WsClient registered_socket(ServerProcess& server, const Headers& headers) {
  auto ws = WsClient::connect(server.port(), {.headers = headers});
  EXPECT_TRUE(ws.upgraded()) << ws.error() << " " << ws.handshake_response().body;
  EXPECT_TRUE(ws.send_text(R"({"name":"subscribe-show-open","data":{"id":"registered"}})"));
  EXPECT_TRUE(await_event(ws, "show-open-request").has_value()) << ws.error();
  return ws;
}

// A socket whose session ended: it is told so and closed within a second,
// with nothing else before the error.
void expect_ended_within_a_second(WsClient& ws) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ws.read_text(std::chrono::seconds(1)),
            realtime_error("REALTIME_AUTH_EXPIRED", "Authentication has expired.", false));
  auto close = ws.wait_for_close(std::chrono::seconds(1));
  ASSERT_TRUE(close.has_value()) << ws.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(close->code, 1008);
  EXPECT_EQ(close->reason, "session ended");
}

// Creates a conversation as `token`, which every open socket hears of.
void create_conversation(ServerProcess& server, std::string_view from, std::string_view token,
                         std::string_view csrf) {
  auto r = send(server, from, "POST", "/api/conversations", bearer(token) + csrf_pair(csrf),
                R"({"type":"acp","extra":{"backend":"claude"}})");
  ASSERT_EQ(r.status, 201) << r.body;
}

// --- first-user set-up --------------------------------------------------------------

TEST(RemoteFirstUser, FreshDataDirNeedsSetupUntilTheAdministratorHasAPassword) {
  TempDir dir;
  {
    auto fresh = ServerProcess::remote(dir.path());
    auto status = fresh.get("/api/auth/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, status_body(true, 1, false));
    // The seeded administrator has no password yet: not even an empty one
    // logs in.
    auto seeded = send(fresh, {}, "POST", "/login", {}, login_body("admin", ""));
    EXPECT_EQ(seeded.status, 401);
    EXPECT_EQ(seeded.body, error_envelope("Invalid username or password", "UNAUTHORIZED"));
    ASSERT_EQ(fresh.stop(SIGTERM), 0);
  }
  provision_users(dir.path(), {});
  if (HasFatalFailure()) return;

  auto server = ServerProcess::remote(dir.path());
  EXPECT_EQ(server.get("/api/auth/status").body, status_body(false, 1, false));

  // /login needs no CSRF pair; its answer sets the session and the CSRF
  // cookies, and carries the same token in its body.
  auto r = send(server, {}, "POST", "/login", {}, login_body("admin", kPassword));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string session = set_cookie_for(r, kSessionCookie);
  const std::string token = cookie_value(session);
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << session;
  EXPECT_EQ(session, std::string(kSessionCookie) + "=" + token +
                         "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
  EXPECT_EQ(r.body,
            R"({"success":true,"message":"Login successful","user":{"id":"system_default_user",)"
            R"("username":"admin"},"token":")" +
                token + R"("})");
  EXPECT_TRUE(std::regex_match(
      set_cookie_for(r, kCsrfCookie),
      std::regex("quroui-csrf-token=[0-9a-f]{64}; Path=/; SameSite=Lax; Max-Age=2592000")))
      << set_cookie_for(r, kCsrfCookie);

  struct Case {
    const char* name;
    Headers credentials;
    bool authenticated;
  };
  const Case cases[] = {
      {"bearer", bearer(token), true},
      {"session cookie", session_cookie(token), true},
      {"no token", {}, false},
      {"garbage bearer", bearer("not.a.token"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(server, {}, "GET", "/api/auth/status", c.credentials).body,
              status_body(false, 1, c.authenticated));
  }
  auto user = send(server, {}, "GET", "/api/auth/user", session_cookie(token));
  EXPECT_EQ(user.status, 200);
  EXPECT_EQ(user.body, user_info("system_default_user", "admin"));
  auto ws_token = send(server, {}, "GET", "/api/ws-token", bearer(token));
  EXPECT_EQ(ws_token.body,
            R"({"success":true,"ws_token":")" + token + R"(","expires_in":2592000000})");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// --- the login limit with the default flags ------------------------------------------

// No peer is a proxy unless one is named: a program on this machine, or a
// page that reaches the server through DNS rebinding, is counted by the
// address it connects from, whatever X-Forwarded-For or X-Real-IP it
// writes. Each case is a client of its own, at its own loopback address.
TEST(RemoteLoginLimit, LoopbackClientsAreCountedByTheirOwnAddressWhateverTheyClaim) {
  TempDir dir;
  provision_users(dir.path(), {});
  if (HasFatalFailure()) return;
  auto server = ServerProcess::remote(dir.path());
  struct Case {
    const char* source;  // the address the client connects from
    const char* header;  // claimed anew with every try; none when null
  };
  const Case cases[] = {
      {"127.0.0.11", nullptr},
      {"127.0.0.12", "X-Forwarded-For"},
      {"127.0.0.13", "X-Real-IP"},
  };
  auto login_from = [&](const char* source, const char* header, int claimed,
                        std::string_view password) {
    Headers headers = {{"Content-Type", "application/json"}};
    if (header != nullptr) headers.emplace_back(header, "203.0.113." + std::to_string(claimed));
    return quroui::testkit::http_request_from(source, server.port(), "POST", "/login", headers,
                                              login_body("admin", password));
  };
  const std::string rate_limited = error_envelope("Rate limited", "RATE_LIMITED");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header != nullptr ? c.header : "no header");
    for (int attempt = 1; attempt <= 12; ++attempt) {
      SCOPED_TRACE(attempt);
      auto r = login_from(c.source, c.header, attempt, "wrong-password");
      EXPECT_EQ(r.status, attempt <= 5 ? 401 : 429) << r.body;
      if (attempt > 5) EXPECT_EQ(r.body, rate_limited);
    }
    // The right password no longer gives a session either.
    auto right = login_from(c.source, c.header, 13, kPassword);
    EXPECT_EQ(right.status, 429) << right.body;
    EXPECT_TRUE(set_cookie_for(right, kSessionCookie).empty());
  }
  // A client at another address is not affected.
  auto other = login_from("127.0.0.14", nullptr, 0, kPassword);
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

// --- one provisioned server shared by the rest ---------------------------------------

// The shared server's flags: it sits behind a proxy on this machine, which
// the test's requests stand in for, so that each test is a client of its
// own for the rate limits.
const std::vector<std::string> kProxiedFromLoopback = {"--trusted-proxy", "127.0.0.1"};

// Users: "admin" (the web-UI administrator), "bob" and "carol", all with
// kPassword. Every login is a session of its own, so tests may log the
// same user in and out side by side.
class RemoteAuth : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A WeChat login that a refused request would have begun stays on
    // loopback, where nothing listens.
    weixin_ = new quroui::testkit::ScopedEnv("QUROUI_WEIXIN_API_BASE", "http://127.0.0.1:9");
    dir_ = new TempDir();
    provision_users(dir_->path(), {"bob", "carol"});
    if (testing::Test::HasFatalFailure()) return;
    server_ = new ServerProcess(ServerProcess::remote(dir_->path(), kProxiedFromLoopback));
    csrf_ = cookie_value(set_cookie_for(server_->get("/health"), kCsrfCookie));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    delete weixin_;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the shared server did not start";
    ASSERT_EQ(csrf_.size(), 64u);
  }

  static quroui::testkit::ScopedEnv* weixin_;
  static TempDir* dir_;
  static ServerProcess* server_;
  static std::string csrf_;
};
quroui::testkit::ScopedEnv* RemoteAuth::weixin_ = nullptr;
TempDir* RemoteAuth::dir_ = nullptr;
ServerProcess* RemoteAuth::server_ = nullptr;
std::string RemoteAuth::csrf_;

TEST_F(RemoteAuth, ProtectedRoutesRefuseMissingAndBadTokens) {
  const std::string from = "198.51.100.1";
  const std::string token = login(*server_, from, "admin");
  ASSERT_FALSE(token.empty());
  std::string tampered = token;
  tampered[tampered.find('.') + 3] ^= 1;  // one bit of the claims: the signature no longer fits

  struct Route {
    const char* method;
    const char* target;
  };
  const Route routes[] = {{"GET", "/api/system/guide-mcp"},
                          {"GET", "/api/agents"},
                          {"POST", "/api/agents/health-check"},
                          {"GET", "/api/auth/user"},
                          {"GET", "/api/ws-token"},
                          {"POST", "/logout"},
                          {"POST", "/api/auth/change-password"}};
  struct Credentials {
    const char* name;
    Headers headers;
    std::string_view session;  // sent as the session cookie next to the CSRF cookie
    const char* error;
  };
  const Credentials credentials[] = {
      {"none", {}, {}, "Authentication required"},
      {"lower-case scheme is no bearer",
       {{"Authorization", "bearer " + token}},
       {},
       "Authentication required"},
      {"garbage bearer", bearer("garbage"), {}, "Invalid or expired token"},
      {"garbage cookie", {}, "garbage", "Invalid or expired token"},
      {"tampered bearer", bearer(tampered), {}, "Invalid or expired token"},
      {"bad bearer beside a good cookie", bearer("garbage"), token, "Invalid or expired token"},
  };
  for (const auto& route : routes) {
    for (const auto& c : credentials) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " / " + c.name);
      auto r =
          send(*server_, from, route.method, route.target, c.headers + csrf_pair(csrf_, c.session),
               std::string(route.method) == "POST" ? "{}" : "");
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, error_envelope(c.error, "UNAUTHORIZED"));
    }
  }
  auto guide = send(*server_, from, "GET", "/api/system/guide-mcp", bearer(token));
  EXPECT_EQ(guide.status, 200);
  EXPECT_TRUE(is_guide_status(guide.body)) << guide.body;
  auto by_cookie = send(*server_, from, "GET", "/api/system/guide-mcp", session_cookie(token));
  EXPECT_TRUE(is_guide_status(by_cookie.body)) << by_cookie.body;
}

TEST_F(RemoteAuth, StateChangingRequestsNeedTheDoubleSubmitPair) {
  const std::string from = "198.51.100.2";
  const std::string token = login(*server_, from, "admin");
  ASSERT_FALSE(token.empty());
  const std::string refresh = R"({"token":")" + token + R"("})";
  const std::string cookie = std::string(kCsrfCookie) + "=" + csrf_;
  std::string upper = csrf_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* name;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"neither", {}, 403},
      {"header without cookie", {{"x-csrf-token", csrf_}}, 403},
      {"cookie without header", {{"Cookie", cookie}}, 403},
      {"header differs", {{"Cookie", cookie}, {"x-csrf-token", std::string(64, 'a')}}, 403},
      {"header differs in case", {{"Cookie", cookie}, {"x-csrf-token", upper}}, 403},
      {"matching pair", csrf_pair(csrf_), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(*server_, from, "POST", "/api/auth/refresh", c.headers, refresh);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, error_envelope("CSRF token validation failed", "CSRF_INVALID"));
      EXPECT_TRUE(set_cookies(r).empty()) << "a refused request gets no cookie";
    } else {
      EXPECT_FALSE(json_string(r.body, "token").empty()) << r.body;
      EXPECT_TRUE(set_cookies(r).empty()) << "the request already carried the CSRF cookie";
    }
  }

  // Every state-changing method is checked, before routing decides.
  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(send(*server_, from, method, "/api/auth/user", bearer(token)).status, 403);
    EXPECT_EQ(
        send(*server_, from, method, "/api/auth/user", bearer(token) + csrf_pair(csrf_)).status,
        405);
  }

  // The two logins are exempt; their answers hand out the CSRF cookie.
  auto login_answer = send(*server_, from, "POST", "/login", {}, login_body("admin", kPassword));
  EXPECT_EQ(login_answer.status, 200) << login_answer.body;
  EXPECT_EQ(cookie_value(set_cookie_for(login_answer, kCsrfCookie)).size(), 64u);
  EXPECT_FALSE(set_cookie_for(login_answer, kSessionCookie).empty());
  auto qr = send(*server_, from, "POST", "/api/auth/qr-login", {}, R"({"qr_token":"unknown"})");
  EXPECT_EQ(qr.status, 401);
  EXPECT_EQ(qr.body, error_envelope("Invalid QR token", "UNAUTHORIZED"));
}

TEST_F(RemoteAuth, FifthFailedLoginLocksTheClientOut) {
  const std::string from = "203.0.113.9";
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = send(*server_, from, "POST", "/login", {}, login_body("admin", "wrong-password"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, error_envelope("Invalid username or password", "UNAUTHORIZED"));
  }
  // The right password no longer helps, and the QR login shares the budget.
  const std::string rate_limited = error_envelope("Rate limited", "RATE_LIMITED");
  auto locked = send(*server_, from, "POST", "/login", {}, login_body("admin", kPassword));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, rate_limited);
  EXPECT_EQ(locked.header("retry-after"), "");
  EXPECT_TRUE(set_cookie_for(locked, kSessionCookie).empty());
  auto qr = send(*server_, from, "POST", "/api/auth/qr-login", {}, R"({"qr_token":"unknown"})");
  EXPECT_EQ(qr.status, 429);
  EXPECT_EQ(qr.body, rate_limited);
  // Other clients are not affected.
  EXPECT_FALSE(login(*server_, "203.0.113.10", "admin").empty());
}

// Behind the named proxy (every test request comes from its address) the
// client is the address the proxy appended last; what the client wrote
// before it, such as a new address per try, changes nothing.
TEST_F(RemoteAuth, ClientsBehindAProxyAreCountedByTheAddressTheProxyAppended) {
  for (int attempt = 1; attempt <= 12; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string from = "10.2.2." + std::to_string(attempt) + ", 203.0.113.20";
    auto r = send(*server_, from, "POST", "/login", {}, login_body("admin", "wrong-password"));
    EXPECT_EQ(r.status, attempt <= 5 ? 401 : 429) << r.body;
  }
  // The client whose address came first in those headers is not affected.
  EXPECT_FALSE(login(*server_, "10.2.2.1", "admin").empty());
}

// Wrong passwords sent all at once by one client: no more of them reach the
// password check than the window allows, however they interleave.
TEST_F(RemoteAuth, ParallelFailedLoginsReachThePasswordCheckOnlyUpToTheLimit) {
  constexpr int kParallel = 20;
  std::vector<int> statuses(kParallel);
  std::vector<std::thread> clients;
  for (int i = 0; i < kParallel; ++i) {
    clients.emplace_back([&, i] {
      statuses[i] = send(*server_, "203.0.113.21", "POST", "/login", {},
                         login_body("admin", "wrong-password"))
                        .status;
    });
  }
  for (auto& c : clients) c.join();
  const auto checked = std::count(statuses.begin(), statuses.end(), 401);
  const auto refused = std::count(statuses.begin(), statuses.end(), 429);
  EXPECT_EQ(checked, 5);
  EXPECT_EQ(refused, kParallel - 5);
  auto after = send(*server_, "203.0.113.21", "POST", "/login", {}, login_body("admin", kPassword));
  EXPECT_EQ(after.status, 429);
}

TEST_F(RemoteAuth, RefreshAnswersAWorkingTokenAndKeepsTheOldOne) {
  const std::string from = "198.51.100.3";
  const std::string token = login(*server_, from, "admin");
  ASSERT_FALSE(token.empty());
  auto r = send(*server_, from, "POST", "/api/auth/refresh", csrf_pair(csrf_),
                R"({"token":")" + token + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string fresh = json_string(r.body, "token");
  EXPECT_EQ(r.body, R"({"success":true,"token":")" + fresh + R"("})");
  EXPECT_TRUE(set_cookie_for(r, kSessionCookie).empty());
  for (const auto& t : {fresh, token}) {
    auto user = send(*server_, from, "GET", "/api/auth/user", bearer(t));
    EXPECT_EQ(user.status, 200);
    EXPECT_EQ(user.body, user_info("system_default_user", "admin"));
  }
  auto refused = send(*server_, from, "POST", "/api/auth/refresh", csrf_pair(csrf_),
                      R"({"token":"not.a.token"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, error_envelope("Invalid or expired token", "UNAUTHORIZED"));
}

TEST_F(RemoteAuth, AccountApiIsClosedInRemoteMode) {
  // No one can create or read accounts over the network: these answer
  // 403 before they look at the body.
  const std::string from = "198.51.100.4";
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/auth/internal/users", ""},
      {"GET", "/api/auth/internal/users/system", ""},
      {"POST", "/api/auth/internal/users", R"({"username":"eve","password_hash":"x"})"},
      {"POST", "/api/auth/internal/users", "not json"},
      {"POST", "/api/webui/change-password", R"({"new_password":"Another-Long-Pass-1"})"},
      {"POST", "/api/webui/reset-password", ""},
      {"POST", "/api/webui/generate-qr-token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto r = send(*server_, from, c.method, c.target, csrf_pair(csrf_), c.body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, error_envelope("Forbidden.", "FORBIDDEN"));
  }
}

TEST_F(RemoteAuth, LogoutRevokesTheTokenAlsoAfterARestart) {
  const std::string from = "198.51.100.5";
  const std::string revoked = login(*server_, from, "carol");
  const std::string kept = login(*server_, from, "bob");
  ASSERT_FALSE(revoked.empty());
  ASSERT_FALSE(kept.empty());
  const std::string carol_id =
      json_string(send(*server_, from, "GET", "/api/auth/user", bearer(revoked)).body, "id");
  ASSERT_FALSE(carol_id.empty());

  auto out = send(*server_, from, "POST", "/logout", bearer(revoked) + csrf_pair(csrf_));
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, R"({"success":true,"message":"Logged out successfully"})");
  EXPECT_EQ(set_cookie_for(out, kSessionCookie),
            "quroui-session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");

  const std::string refused = error_envelope("Invalid or expired token", "UNAUTHORIZED");
  auto check_sessions = [&](ServerProcess& server) {
    auto user = send(server, from, "GET", "/api/auth/user", bearer(revoked));
    EXPECT_EQ(user.status, 401);
    EXPECT_EQ(user.body, refused);
    EXPECT_EQ(send(server, from, "GET", "/api/system/guide-mcp", session_cookie(revoked)).body,
              refused);
    EXPECT_EQ(send(server, from, "GET", "/api/auth/status", bearer(revoked)).body,
              status_body(false, 3, false));
    EXPECT_EQ(send(server, from, "POST", "/api/auth/refresh", csrf_pair(csrf_),
                   R"({"token":")" + revoked + R"("})")
                  .body,
              refused);
    auto ws = WsClient::connect(server.port(), {.headers = bearer(revoked)});
    ASSERT_TRUE(ws.upgraded()) << ws.error();
    EXPECT_EQ(ws.read_text(),
              realtime_error("REALTIME_AUTH_EXPIRED", "Authentication has expired.", false));
    auto close = ws.wait_for_close();
    ASSERT_TRUE(close.has_value()) << ws.error();
    EXPECT_EQ(close->code, 1008);

    auto still = send(server, from, "GET", "/api/auth/user", bearer(kept));
    EXPECT_EQ(still.status, 200);
    EXPECT_EQ(json_string(still.body, "username"), "bob");
    EXPECT_TRUE(
        is_guide_status(send(server, from, "GET", "/api/system/guide-mcp", bearer(kept)).body));
  };
  {
    SCOPED_TRACE("same process");
    check_sessions(*server_);
  }

  ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->err();
  delete server_;
  server_ = nullptr;
  server_ = new ServerProcess(ServerProcess::remote(dir_->path(), kProxiedFromLoopback));
  {
    SCOPED_TRACE("after a restart");
    check_sessions(*server_);
  }
}

// --- sessions whose account changed a moment before ---------------------------------

// The server keeps who a token names in memory between requests; a
// password change (which ends every session) and an account removed from
// the database must still be refused at once, or (for a change made outside
// the server, the only way an account disappears) within the cache's
// one-second bound.
TEST(RemoteAccountChanges, SessionsOfAChangedOrRemovedAccountAreRefused) {
  TempDir dir;
  provision_users(dir.path(), {"dave"});
  if (HasFatalFailure()) return;
  auto server = ServerProcess::remote(dir.path());
  const std::string from = "198.51.100.20";
  const std::string csrf = cookie_value(set_cookie_for(server.get("/health"), kCsrfCookie));
  ASSERT_EQ(csrf.size(), 64u);
  const std::string refused_token = error_envelope("Invalid or expired token", "UNAUTHORIZED");
  auto guide = [&](const std::string& token) {
    return send(server, from, "GET", "/api/system/guide-mcp", bearer(token));
  };

  // Both sessions work, and their accounts are now remembered.
  const std::string admin = login(server, from, "admin");
  const std::string dave = login(server, from, "dave");
  ASSERT_FALSE(admin.empty());
  ASSERT_FALSE(dave.empty());
  for (const auto& token : {admin, dave}) ASSERT_TRUE(is_guide_status(guide(token).body));
  auto admin_ws = registered_socket(server, bearer(admin));
  auto dave_ws = registered_socket(server, session_cookie(dave));

  // Dave changes his password: on the very next request neither his nor
  // anyone else's old token is accepted.
  const std::string new_password = "Quiet-Heron-Lake-77";
  auto changed =
      send(server, from, "POST", "/api/auth/change-password", bearer(dave) + csrf_pair(csrf),
           R"({"current_password":")" + std::string(kPassword) + R"(","new_password":")" +
               new_password + R"("})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // Every open socket ends with the sessions, whoever's it was.
  expect_ended_within_a_second(dave_ws);
  expect_ended_within_a_second(admin_ws);
  for (const auto& token : {dave, admin}) {
    auto r = guide(token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, refused_token);
  }
  EXPECT_EQ(send(server, from, "POST", "/login", {}, login_body("dave", kPassword)).status, 401);
  const std::string fresh = login(server, from, "dave", new_password);
  ASSERT_FALSE(fresh.empty());
  ASSERT_TRUE(is_guide_status(guide(fresh).body));

  // Dave's account is removed by another program writing the database.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "pellix-backend.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    const int rc =
        sqlite3_exec(db, "DELETE FROM users WHERE username = 'dave'", nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  HttpResult r = guide(fresh);
  while (r.status == 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = guide(fresh);
  }
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, error_envelope("Invalid authentication subject", "UNAUTHORIZED"));
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

// Base64url without padding.
std::string b64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// A session token for the administrator as a server with `secret` signs
// it, issued at `iat` and expiring at `exp` (seconds since the epoch),
// without "jti" as older versions issued them.
std::string admin_token(std::string_view secret, std::int64_t iat, std::int64_t exp) {
  const std::string claims = R"({"user_id":"system_default_user","username":"admin","iat":)" +
                             std::to_string(iat) + R"(,"exp":)" + std::to_string(exp) +
                             R"(,"iss":"quroui","aud":"quroui-webui"})";
  const std::string signing = b64url(R"({"typ":"JWT","alg":"HS256"})") + "." + b64url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return signing + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With JWT_SECRET set, start-up signs with it again: the sessions a
// password change ended (a token of this version and one without "jti")
// must stay ended after a restart, and the login made right after the
// change must go on working.
TEST(RemoteAccountChanges, APasswordChangeHoldsAcrossARestartUnderAConfiguredSecret) {
  const std::string secret = "configured-secret-for-the-password-change-test";
  quroui::testkit::ScopedEnv configured("JWT_SECRET", secret);
  TempDir dir;
  provision_users(dir.path(), {});
  if (HasFatalFailure()) return;
  const std::string from = "198.51.100.30";
  const std::string new_password = "Amber-Falcon-Ridge-19";
  const std::string older = admin_token(secret, now_seconds() - 60, now_seconds() + 3600);
  std::string before;
  std::string after;
  {
    auto server = ServerProcess::remote(dir.path());
    const std::string csrf = cookie_value(set_cookie_for(server.get("/health"), kCsrfCookie));
    before = login(server, from, "admin");
    ASSERT_FALSE(before.empty());
    for (const auto& token : {before, older}) {
      ASSERT_EQ(send(server, from, "GET", "/api/auth/user", bearer(token)).status, 200);
    }
    auto changed =
        send(server, from, "POST", "/api/auth/change-password", bearer(before) + csrf_pair(csrf),
             R"({"current_password":")" + std::string(kPassword) + R"(","new_password":")" +
                 new_password + R"("})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    after = login(server, from, "admin", new_password);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(send(server, from, "GET", "/api/auth/user", bearer(before)).status, 401);
    EXPECT_EQ(send(server, from, "GET", "/api/auth/user", bearer(after)).status, 200);
    ASSERT_EQ(server.stop(SIGTERM), 0) << server.err();
  }
  auto server = ServerProcess::remote(dir.path());
  for (const auto& token : {before, older}) {
    auto r = send(server, from, "GET", "/api/auth/user", bearer(token));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, error_envelope("Invalid or expired token", "UNAUTHORIZED"));
    auto ws = WsClient::connect(server.port(), {.headers = bearer(token)});
    ASSERT_TRUE(ws.upgraded()) << ws.error();
    EXPECT_EQ(ws.read_text(),
              realtime_error("REALTIME_AUTH_EXPIRED", "Authentication has expired.", false));
  }
  auto kept = send(server, from, "GET", "/api/auth/user", bearer(after));
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.body, user_info("system_default_user", "admin"));
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

// A token that expires while its socket is open ends the socket once the
// expiry's leeway has passed, as a logout would: the socket is told and
// closed, and gets none of the events after.
TEST(RemoteSessionExpiry, ASocketClosesWhenItsTokenExpires) {
  const std::string secret = "configured-secret-for-the-expiry-test";
  quroui::testkit::ScopedEnv configured("JWT_SECRET", secret);
  TempDir dir;
  provision_users(dir.path(), {});
  if (HasFatalFailure()) return;
  auto server = ServerProcess::remote(dir.path());
  const std::string from = "198.51.100.31";
  const std::string csrf = cookie_value(set_cookie_for(server.get("/health"), kCsrfCookie));
  const std::string fresh = login(server, from, "admin");
  ASSERT_FALSE(fresh.empty());
  // Expired 58 s ago: within the 60 s of leeway for two seconds more.
  const std::int64_t exp = now_seconds() - 58;
  const std::string lapsing = admin_token(secret, exp - 86400, exp);
  ASSERT_EQ(send(server, from, "GET", "/api/auth/user", bearer(lapsing)).status, 200);
  auto lapsing_ws = registered_socket(server, bearer(lapsing));
  auto fresh_ws = registered_socket(server, bearer(fresh));

  EXPECT_EQ(lapsing_ws.read_text(std::chrono::seconds(30)),
            realtime_error("REALTIME_AUTH_EXPIRED", "Authentication has expired.", false));
  EXPECT_GT(now_seconds(), exp + 60);
  auto close = lapsing_ws.wait_for_close(std::chrono::seconds(5));
  ASSERT_TRUE(close.has_value()) << lapsing_ws.error();
  EXPECT_EQ(close->code, 1008);
  EXPECT_EQ(close->reason, "session ended");
  EXPECT_EQ(send(server, from, "GET", "/api/auth/user", bearer(lapsing)).status, 401);

  create_conversation(server, from, fresh, csrf);
  EXPECT_TRUE(await_event(fresh_ws, "conversation.listChanged").has_value()) << fresh_ws.error();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

// Local mode has no login: it refuses to listen anywhere but on loopback,
// and says so before it binds.
TEST(LocalModeListener, ANonLoopbackHostIsRefusedAtStart) {
  TempDir dir;
  for (const char* host : {"0.0.0.0", "192.0.2.1", "example.com"}) {
    SCOPED_TRACE(host);
    auto run =
        run_to_exit({"--local", "--host", host, "--port", "0", "--data-dir",
                     (dir.path() / "data").string(), "--parent-pid", std::to_string(::getpid())},
                    std::chrono::seconds(60));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, std::string("BOOTSTRAP_CONFIG_INVALID stage=config.host host=") + host +
                           ": local mode has no login and listens on loopback only (127.0.0.1, "
                           "::1 or localhost), for the desktop host on this machine; to serve "
                           "other machines start without --local (remote mode, with its login)\n");
    EXPECT_EQ(run.out.find("PELLIXCORE_LISTENING"), std::string::npos) << run.out;
  }
  // Loopback in any of its spellings starts.
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    ServerProcess server({"--local", "--host", host, "--port", "0", "--data-dir",
                          (dir.path() / "data").string(), "--parent-pid",
                          std::to_string(::getpid()), "--managed-resources-mode", "bundled"});
    ASSERT_TRUE(server.wait_for_announcement()) << server.err();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
  }
}

// --- sessions and their sockets --------------------------------------------------------

// Two devices of one user log in within the same second; logging one out
// ends that device's session and its open socket at once, and nothing of
// the other's.
TEST_F(RemoteAuth, LogoutEndsThatSessionAndItsSocketOnly) {
  const std::string from = "198.51.100.7";
  const std::string phone = login(*server_, from, "bob");
  const std::string laptop = login(*server_, from, "bob");
  ASSERT_FALSE(phone.empty());
  ASSERT_FALSE(laptop.empty());
  EXPECT_NE(phone, laptop);
  auto phone_ws = registered_socket(*server_, bearer(phone));
  auto laptop_ws = registered_socket(*server_, session_cookie(laptop));

  auto out = send(*server_, from, "POST", "/logout", bearer(phone) + csrf_pair(csrf_));
  ASSERT_EQ(out.status, 200) << out.body;
  expect_ended_within_a_second(phone_ws);

  EXPECT_EQ(send(*server_, from, "GET", "/api/auth/user", bearer(phone)).status, 401);
  EXPECT_EQ(send(*server_, from, "GET", "/api/auth/user", bearer(laptop)).status, 200);
  create_conversation(*server_, from, laptop, csrf_);
  EXPECT_TRUE(await_event(laptop_ws, "conversation.listChanged").has_value()) << laptop_ws.error();
  EXPECT_FALSE(phone_ws.read_text(std::chrono::milliseconds(200)).has_value());
}

// A cookie of our name that a page of another port set with a narrower path
// is sent first by the browser; the user's own session still counts, for
// requests, the CSRF pair and the socket alike.
TEST_F(RemoteAuth, ATossedCookieInFrontLocksNobodyOut) {
  const std::string from = "198.51.100.8";
  const std::string token = login(*server_, from, "bob");
  ASSERT_FALSE(token.empty());
  const Headers tossed = {
      {"Cookie", "quroui-session=tossed; quroui-csrf-token=tossed; quroui-session=" + token +
                     "; quroui-csrf-token=" + csrf_},
      {"x-csrf-token", csrf_}};
  auto user = send(*server_, from, "GET", "/api/auth/user", tossed);
  EXPECT_EQ(user.status, 200) << user.body;
  EXPECT_EQ(json_string(user.body, "username"), "bob");
  EXPECT_EQ(send(*server_, from, "GET", "/api/ws-token", tossed).body,
            R"({"success":true,"ws_token":")" + token + R"(","expires_in":2592000000})");
  auto refreshed =
      send(*server_, from, "POST", "/api/auth/refresh", tossed, R"({"token":")" + token + R"("})");
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  auto ws = registered_socket(*server_, {tossed[0]});
  EXPECT_TRUE(ws.is_open());
}

// In remote mode a browser sends the session cookie with the requests of a
// page on another port of the same host: such a page gets no socket and
// its <img> of a route with a side effect is refused; the server's own
// pages and clients without an Origin are served.
TEST_F(RemoteAuth, PagesOfAnotherOriginGetNoSocketAndNoSideEffect) {
  const std::string from = "198.51.100.9";
  const std::string token = login(*server_, from, "bob");
  ASSERT_FALSE(token.empty());
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
  const std::string sibling = "http://127.0.0.1:" + std::to_string(server_->port() + 1);
  struct Case {
    const char* name;
    Headers origin;
    int status;
  };
  const Case sockets[] = {
      {"own page", {{"Origin", own}}, 101},
      {"native client", {}, 101},
      {"page of another port", {{"Origin", sibling}}, 403},
      {"page of another name",
       {{"Origin", "http://localhost:" + std::to_string(server_->port())}},
       403},
      {"sandboxed page", {{"Origin", "null"}}, 403},
  };
  for (const auto& c : sockets) {
    SCOPED_TRACE(c.name);
    auto ws = WsClient::connect(server_->port(), {.headers = session_cookie(token) + c.origin});
    EXPECT_EQ(ws.handshake_response().status, c.status) << ws.handshake_response().body;
    if (c.status == 101) {
      ASSERT_TRUE(ws.send_text(R"({"name":"subscribe-show-open","data":{"id":"x"}})"));
      EXPECT_TRUE(await_event(ws, "show-open-request").has_value()) << ws.error();
    }
  }

  // What Chromium sends for an <img> of another port's page: fetch metadata
  // and the cookie, no Origin. The WeChat login it asks for is never begun.
  const Headers image = {
      {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}};
  auto img =
      send(*server_, from, "GET", "/api/channel/weixin/login", session_cookie(token) + image);
  EXPECT_EQ(img.status, 403);
  EXPECT_EQ(img.body, error_envelope("Forbidden.", "FORBIDDEN"));
  const Headers own_fetch = {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}};
  EXPECT_TRUE(is_guide_status(
      send(*server_, from, "GET", "/api/system/guide-mcp", session_cookie(token) + own_fetch)
          .body));
}

// --- /ws ------------------------------------------------------------------------------

TEST_F(RemoteAuth, WebSocketAcceptsEachFormOfAValidToken) {
  const std::string token = login(*server_, "198.51.100.6", "admin");
  ASSERT_FALSE(token.empty());
  struct Case {
    const char* name;
    WsClient::Options options;
    const char* properties;
    const char* file_mode;
  };
  const Case cases[] = {
      {"bearer", {.headers = bearer(token)}, R"(["openFile","multiSelections"])", "true"},
      {"session cookie",
       {.headers = session_cookie(token)},
       R"(["openFile","openDirectory"])",
       "false"},
      {"subprotocol", {.subprotocol = token}, "[]", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = WsClient::connect(server_->port(), c.options);
    ASSERT_TRUE(ws.upgraded()) << ws.error() << " " << ws.handshake_response().body;
    EXPECT_EQ(ws.handshake_response().status, 101);
    // A token sent as the one subprotocol is echoed back, or the browser
    // would drop the connection.
    EXPECT_EQ(ws.handshake_response().header("sec-websocket-protocol"),
              c.options.subprotocol.value_or(""));

    // "pong" gets no answer: the first frame back is the show-open reply.
    ASSERT_TRUE(ws.send_text(R"({"name":"pong","data":null})"));
    const std::string id = std::string("req-") + c.name;
    const std::string subscribe = R"({"name":"subscribe-show-open","data":{"id":")" + id +
                                  R"(","data":{"properties":)" + c.properties + "}}}";
    ASSERT_TRUE(ws.send_text(subscribe));
    EXPECT_EQ(ws.read_text(), R"({"name":"show-open-request","data":{"id":")" + id +
                                  R"(","isFileMode":)" + c.file_mode + R"(,"properties":)" +
                                  c.properties + "}}");

    // An unknown message is answered with an error, and the connection
    // stays usable.
    ASSERT_TRUE(ws.send_text(R"({"name":"no-such-message","data":{}})"));
    EXPECT_EQ(ws.read_text(), realtime_error("REALTIME_UNSUPPORTED_MESSAGE",
                                             "Realtime message is not supported.", true));
    ASSERT_TRUE(ws.send_text(subscribe));
    EXPECT_TRUE(ws.read_text().has_value()) << ws.error();
    EXPECT_TRUE(ws.is_open());
    ws.close();
  }
}

TEST_F(RemoteAuth, WebSocketRefusesMissingAndInvalidTokensOnTheOpenSocket) {
  const std::string missing =
      realtime_error("REALTIME_AUTH_MISSING", "Authentication is required.", false);
  const std::string expired =
      realtime_error("REALTIME_AUTH_EXPIRED", "Authentication has expired.", false);
  struct Case {
    const char* name;
    WsClient::Options options;
    const std::string& frame;
    const char* reason;
  };
  const Case cases[] = {
      {"no token", {}, missing, "authentication required"},
      {"garbage bearer", {.headers = bearer("garbage")}, expired, "authentication failed"},
      {"garbage cookie", {.headers = session_cookie("garbage")}, expired, "authentication failed"},
      {"garbage subprotocol", {.subprotocol = "garbage"}, expired, "authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = WsClient::connect(server_->port(), c.options);
    // The handshake itself succeeds; the refusal comes on the socket.
    ASSERT_TRUE(ws.upgraded()) << ws.error();
    EXPECT_EQ(ws.read_text(), c.frame);
    // Exactly one frame, then the close.
    EXPECT_EQ(ws.read_text(), std::nullopt);
    const auto& close = ws.close_frame();
    ASSERT_TRUE(close.has_value()) << ws.error();
    EXPECT_EQ(close->code, 1008);
    EXPECT_EQ(close->reason, c.reason);
  }
}

}  // namespace
}  // namespace e2e
