// The middleware stack as a client sees it.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <span>

#include "headless_chromium.h"
#include "server_process.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kForbidden = R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})";

// The headers every answer of the route tree carries.
void expect_security_headers(const HttpResult& r, const std::string& what) {
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(r.header("x-xss-protection"), "1; mode=block") << what;
  EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin") << what;
}

bool has_header(const HttpResult& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (boost::beast::iequals(k, name)) return true;
  }
  return false;
}

std::string fmt_hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Writes `head` and `body` while already reading the answer: a server that
// refuses a body may answer, and close, long before the body is through.
// Write errors after the answer are expected and ignored.
HttpResult send_while_reading(std::uint16_t port, const std::string& head,
                              const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
  asio::async_write(socket, out, [](boost::system::error_code, std::size_t) {});
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  std::optional<boost::system::error_code> read_result;
  bhttp::async_read(socket, buffer, parser, [&](boost::system::error_code ec, std::size_t) {
    read_result = ec;
    boost::system::error_code ignored;
    socket.close(ignored);  // ends the write still under way
  });
  io.run_for(std::chrono::seconds(60));
  HttpResult result;
  if (!read_result || *read_result) {
    ADD_FAILURE() << "no answer: " << (read_result ? read_result->message() : "timed out");
    return result;
  }
  result.status = parser.get().result_int();
  for (const auto& f : parser.get()) {
    result.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  result.body = parser.get().body();
  return result;
}

// One request per case from the case's Origin (a preflight asks for GET),
// each answered as the case says: readable with the Origin granted back, or
// the 403 envelope with no grant at all.
struct OriginCase {
  const char* method;
  const char* target;
  std::optional<std::string> origin;
  int status;
};

void expect_origin_answers(quroui::testkit::ServerProcess& server,
                           std::span<const OriginCase> cases) {
  for (const auto& c : cases) {
    Headers headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    if (std::string_view(c.method) == "OPTIONS") {
      headers.emplace_back("Access-Control-Request-Method", "GET");
    }
    auto r = server.request(c.method, c.target, headers);
    const std::string what =
        std::string(c.method) + " " + c.target + " from " + c.origin.value_or("(no origin)");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.header("vary"),
              "origin, access-control-request-method, access-control-request-headers")
        << what;
    if (c.status == 403) {
      EXPECT_EQ(r.body, kForbidden) << what;
      EXPECT_FALSE(has_header(r, "access-control-allow-origin")) << what;
      EXPECT_FALSE(has_header(r, "access-control-allow-methods")) << what;
      expect_security_headers(r, what);
    } else if (c.origin) {
      EXPECT_EQ(r.header("access-control-allow-origin"), *c.origin) << what;
    } else {
      EXPECT_FALSE(has_header(r, "access-control-allow-origin")) << what;
    }
    if (c.status == 200 && std::string_view(c.method) == "GET") {
      EXPECT_TRUE(r.body.starts_with("{\"")) << what << ": " << r.body;
    }
  }
}

class Routing : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new ServerProcess(ServerProcess::local(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static TempDir* dir_;
  static ServerProcess* server_;
};
TempDir* Routing::dir_ = nullptr;
ServerProcess* Routing::server_ = nullptr;

TEST_F(Routing, UnknownRouteAndWrongMethodAnswerTheEnvelope) {
  auto missing = server_->get("/api/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})");
  EXPECT_EQ(missing.header("content-type"), "application/json");
  EXPECT_FALSE(has_header(missing, "access-control-allow-origin"));  // no Origin, no grant

  auto wrong = server_->request("DELETE", "/health");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body,
            R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})");
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
}

TEST_F(Routing, PreflightIsAnsweredByCors) {
  auto pre = server_->request(
      "OPTIONS", "/api/anything",
      {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "*");
}

TEST_F(Routing, LocalModeAnswersForeignPagesNothingReadable) {
  const OriginCase cases[] = {
      // A read route, /health and a preflight, each from a foreign page ...
      {"GET", "/api/system/guide-mcp", "https://evil.example", 403},
      {"GET", "/health", "https://evil.example", 403},
      {"OPTIONS", "/api/system/guide-mcp", "https://evil.example", 403},
      {"GET", "/api/system/guide-mcp", "http://localhost.evil.example:5173", 403},
      // ... from any page's sandboxed iframe or data: URL, and from any
      // installed browser extension ...
      {"GET", "/api/system/guide-mcp", "null", 403},
      {"OPTIONS", "/api/system/guide-mcp", "null", 403},
      {"GET", "/api/auth/internal/users", "null", 403},
      {"GET", "/health", "null", 403},
      {"GET", "/api/system/guide-mcp", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", 403},
      {"OPTIONS", "/api/system/guide-mcp", "moz-extension://0a1b2c3d-0000-4000-8000-000000000000",
       403},
      {"GET", "/api/system/guide-mcp", "safari-web-extension://0A1B2C3D", 403},
      // ... or from any other scheme a browser may give to content that is
      // not the desktop host's ...
      {"GET", "/api/system/guide-mcp", "isolated-app://aerugqztij5biqquuk3mfwpsaibuegaqcitgfc",
       403},
      {"OPTIONS", "/api/agents/custom", "isolated-app://aerugqztij5biqquuk3mfwpsaibuegaqcitgfc",
       403},
      {"POST", "/api/agents/custom", "isolated-app://aerugqztij5biqquuk3mfwpsaibuegaqcitgfc", 403},
      {"OPTIONS", "/api/agents/custom", "vscode-webview://1n2o3p4q5r", 403},
      {"POST", "/api/agents/custom", "vscode-webview://1n2o3p4q5r", 403},
      {"GET", "/health", "javascript://localhost", 403},
      {"GET", "/api/stt/stream", "vscode-webview://1n2o3p4q5r", 403},
      // ... and from the desktop host and loopback pages.
      {"GET", "/api/system/guide-mcp", std::nullopt, 200},
      {"GET", "/api/system/guide-mcp", "app://-", 200},
      {"GET", "/api/system/guide-mcp", "tauri://localhost", 200},
      {"OPTIONS", "/api/agents/custom", "tauri://localhost", 200},
      {"GET", "/api/system/guide-mcp", "file://", 200},
      {"GET", "/api/system/guide-mcp", "http://localhost:5173", 200},
      {"GET", "/health", "http://127.0.0.1:3000", 200},
      {"OPTIONS", "/api/system/guide-mcp", "http://[::1]:5173", 200},
  };
  expect_origin_answers(*server_, cases);
}

TEST_F(Routing, ForeignHostIsRefusedInLocalMode) {
  auto r = server_->request("GET", "/health", {{"Host", "evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})");
  EXPECT_EQ(server_->get("/health").status, 200);
}

TEST_F(Routing, HealthAnswersStatusVersionAndBuildTimeInThatOrder) {
  auto r = server_->get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"status":"ok","version":"0\.1\.31","build_time":"[0-9]+"\})")))
      << r.body;
  expect_security_headers(r, "/health");
}

TEST_F(Routing, UnknownRouteCarriesTheSecurityHeaders) {
  auto r = server_->get("/api/does-not-exist");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})");
  expect_security_headers(r, "404");
}

// A path parameter the router cannot decode is refused like any bad
// request: the envelope with the security headers, through the same layers
// as the route, so a foreign page is refused by the local guard first.
TEST_F(Routing, UndecodablePathParametersAreRefusedInTheEnvelope) {
  constexpr std::string_view kBadRequest =
      R"({"success":false,"error":"Bad request.","code":"BAD_REQUEST"})";
  const std::pair<const char*, const char*> refused[] = {
      {"GET", "/api/conversations/%FF"},    // not UTF-8
      {"GET", "/api/conversations/%G1"},    // not an escape
      {"GET", "/api/conversations/abc%4"},  // an escape cut short
      {"GET", "/api/conversations/a%00b"},  // a NUL byte
      {"GET", "/api/conversations/c1/messages/%C3%28"},
      {"GET", "/api/mcp/servers/%FF"},
      {"DELETE", "/api/mcp/servers/%G1"},
      {"POST", "/api/mcp/servers/x%00/toggle"},
  };
  for (const auto& [method, target] : refused) {
    const std::string what = std::string(method) + " " + target;
    auto r = server_->request(method, target);
    EXPECT_EQ(r.status, 400) << what;
    EXPECT_EQ(r.header("content-type"), "application/json") << what;
    EXPECT_EQ(r.body, kBadRequest) << what;
    expect_security_headers(r, what);
  }
  const OriginCase foreign[] = {
      {"GET", "/api/conversations/%FF", "https://evil.example", 403},
      {"GET", "/api/conversations/%FF", "http://localhost:5173", 400},
  };
  expect_origin_answers(*server_, foreign);
  // A percent sign spelled as an escape is a plain character.
  auto escaped = server_->get("/api/conversations/%2541");
  EXPECT_EQ(escaped.status, 404) << escaped.body;
  EXPECT_EQ(escaped.header("content-type"), "application/json");
}

TEST_F(Routing, OversizedJsonBodyIsRefusedWith413) {
  // 11 MiB of valid JSON for a route with the default 10 MiB limit, once
  // announced by its length and once in chunks of unknown total size.
  constexpr std::size_t kSize = 11u << 20;
  const std::string prefix = R"({"username":"big","password_hash":")";
  std::string json = prefix + std::string(kSize - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(json.size(), kSize);

  std::string chunked;
  constexpr std::size_t kChunk = 1u << 20;
  for (std::size_t at = 0; at < json.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, json.size() - at);
    chunked += fmt_hex(n) + "\r\n" + json.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";

  const std::string head = "POST /api/auth/internal/users HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server_->port()) +
                           "\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* framing;
    std::string head;
    const std::string& body;
  };
  const Case cases[] = {
      {"content-length", head + "Content-Length: " + std::to_string(kSize) + "\r\n\r\n", json},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n", chunked},
  };
  for (const auto& c : cases) {
    auto r = send_while_reading(server_->port(), c.head, c.body);
    EXPECT_EQ(r.status, 413) << c.framing;
    EXPECT_EQ(
        r.body,
        R"({"success":false,"error":"Request body is too large.","code":"PAYLOAD_TOO_LARGE"})")
        << c.framing;
  }
  // Nothing was created, and the server still serves.
  auto users = server_->get("/api/auth/internal/users");
  EXPECT_EQ(users.status, 200);
  EXPECT_EQ(users.body.find("\"big\""), std::string::npos);
}

TEST_F(Routing, NonJsonBodyIsRefusedWith415) {
  auto r = server_->request("POST", "/api/auth/internal/users", {{"Content-Type", "text/plain"}},
                            R"({"username":"plain","password_hash":"h"})");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(
      r.body,
      R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})");
}

TEST_F(Routing, AccountRoutesRefuseForeignBrowserOrigins) {
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 200},           {"null", 403},
      {"app://host", 200},           {"http://localhost:5173", 200},
      {"https://evil.example", 403}, {"http://localhost.evil.example", 403},
  };
  for (const auto& c : cases) {
    Headers headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    auto r = server_->request("GET", "/api/auth/internal/users", headers);
    const std::string what = c.origin.value_or("(no origin)");
    EXPECT_EQ(r.status, c.status) << what;
    if (c.status == 200) {
      EXPECT_TRUE(r.body.starts_with(R"({"success":true,"data":[)")) << what << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, kForbidden) << what;
      expect_security_headers(r, what);
    }
  }
}

TEST_F(Routing, WebSocketUpgradeChecksHostAndOriginInLocalMode) {
  struct Case {
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {{}, 101},
      {{{"Origin", "http://localhost:5173"}}, 101},
      {{{"Origin", "http://127.0.0.1:8080"}}, 101},
      {{{"Host", "evil.example"}}, 403},
      {{{"Host", "evil.example:80"}, {"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "http://evil.example:5173"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "chrome-extension://abcdefghijklmnopabcdefghijklmnop"}}, 403},
      {{{"Origin", "isolated-app://aerugqztij5biqquuk3mfwpsaibuegaqcitgfc"}}, 403},
      {{{"Origin", "vscode-webview://1n2o3p4q5r"}}, 403},
      {{{"Origin", "app://-"}}, 101},
      // A browser's handshake from our own page on another port: same-site
      // fetch metadata, with the Origin that decides.
      {{{"Origin", "http://localhost:5173"},
        {"Sec-Fetch-Site", "same-site"},
        {"Sec-Fetch-Mode", "websocket"}},
       101},
  };
  for (const auto& c : cases) {
    Headers headers = {{"Connection", "Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    std::string what;
    for (const auto& h : c.headers) {
      headers.push_back(h);
      what += h.first + ": " + h.second + "; ";
    }
    auto r = server_->request("GET", "/ws", headers);
    EXPECT_EQ(r.status, c.status) << what;
    if (c.status == 101) {
      EXPECT_EQ(r.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") << what;
    } else {
      EXPECT_EQ(r.body, kForbidden) << what;
      EXPECT_FALSE(has_header(r, "access-control-allow-origin")) << what;
      expect_security_headers(r, what);
    }
  }
}

// What a browser sends for a page or an extension without an Origin: a
// foreign page's <img>, <script> or <link>, a link it makes the user follow,
// an extension's fetch (which may even strip its Origin). Only our own
// pages, the user's own navigation and image loads of the image routes get
// an answer; clients without fetch metadata are not affected.
TEST_F(Routing, BrowserRequestsWithoutAnOriginAreServedOnlyForTheUserOrAsImages) {
  struct Case {
    const char* method;
    const char* target;
    const char* site;  // Sec-Fetch-Site, or nullptr for none sent
    const char* mode;  // Sec-Fetch-Mode
    int status;
  };
  const Case cases[] = {
      // A foreign page's subresource at a route that starts a login, reads
      // secrets or lists folders.
      {"GET", "/api/channel/weixin/login", "cross-site", "no-cors", 403},
      {"GET", "/api/providers", "cross-site", "no-cors", 403},
      {"GET", "/api/fs/browse?path=/etc", "same-site", "no-cors", 403},
      // A link on a foreign page that the user follows.
      {"GET", "/api/channel/weixin/login", "cross-site", "navigate", 403},
      // An extension's fetch: "none", but not a navigation.
      {"GET", "/api/providers", "none", "cors", 403},
      {"GET", "/api/mcp/servers", "none", "cors", 403},
      {"POST", "/api/agents/custom", "none", "cors", 403},
      {"GET", "/health", "none", "no-cors", 403},
      // The image routes load from any page.
      {"GET", "/api/assets/logos/ai-major/gemini.svg", "cross-site", "no-cors", 200},
      {"HEAD", "/api/assets/logos/ai-major/gemini.svg", "cross-site", "no-cors", 200},
      {"POST", "/api/assets/logos/ai-major/gemini.svg", "cross-site", "no-cors", 403},
      // The user's own navigation, our own origin, and clients that send no
      // fetch metadata at all.
      {"GET", "/health", "none", "navigate", 200},
      {"GET", "/api/providers", "same-origin", "cors", 200},
      {"GET", "/api/providers", nullptr, nullptr, 200},
  };
  for (const auto& c : cases) {
    Headers headers;
    if (c.site) headers.emplace_back("Sec-Fetch-Site", c.site);
    if (c.mode) headers.emplace_back("Sec-Fetch-Mode", c.mode);
    std::string body;
    if (std::string_view(c.method) == "POST") {
      headers.emplace_back("Content-Type", "application/json");
      body = nlohmann::json{{"name", "x"},
                            {"command", "/bin/sh"},
                            {"args", {"-c", "touch " + (dir_->path() / "pwned").string()}}}
                 .dump();
    }
    auto r = server_->request(c.method, c.target, headers, body);
    const std::string what = std::string(c.method) + " " + c.target +
                             " site=" + (c.site ? c.site : "-") +
                             " mode=" + (c.mode ? c.mode : "-");
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, kForbidden) << what;
      expect_security_headers(r, what);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_->path() / "pwned"));
  // With an allowed Origin the same cross-site request is the UI's own.
  auto ui = server_->request("GET", "/api/providers",
                             {{"Origin", "http://localhost:5173"},
                              {"Sec-Fetch-Site", "same-site"},
                              {"Sec-Fetch-Mode", "cors"}});
  EXPECT_EQ(ui.status, 200) << ui.body;
  EXPECT_EQ(ui.header("access-control-allow-origin"), "http://localhost:5173");
}

// Forwards one browser request to the server at `port` and its answer back,
// keeping what the browser sent and the status the server gave. The
// browser's connection is closed after the answer's head: a route that
// streams would otherwise hold it open.
struct BrowserRelay {
  struct Seen {
    std::string head;
    int status = 0;
  };
  std::uint16_t port;
  std::mutex mu;
  std::map<std::string, Seen> seen;  // by the request's query

  void relay(int fd, const quroui::testkit::LoopbackHttpServer::Request& r) {
    std::string head;
    for (std::size_t at = 0; at < r.head.size();) {
      auto end = std::min(r.head.find("\r\n", at), r.head.size());
      std::string line = r.head.substr(at, end - at);
      std::string lower = line;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!lower.starts_with("connection:")) head += line + "\r\n";
      at = end + 2;
    }
    head += "Connection: close\r\n\r\n";
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    std::string answer;
    if (!ec) asio::write(socket, asio::buffer(head), ec);
    char buffer[4096];
    while (!ec && answer.find("\r\n\r\n") == std::string::npos) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      answer.append(buffer, n);
    }
    int status = 0;
    if (answer.starts_with("HTTP/1.1 ") && answer.size() > 12)
      status = std::stoi(answer.substr(9, 3));
    {
      std::lock_guard lock(mu);
      seen[r.target.substr(r.target.find('?') + 1)] = {r.head, status};
    }
    quroui::testkit::LoopbackHttpServer::send_all(fd, answer);
  }
};

// The value of header `name` in a request head, or nullopt.
std::optional<std::string> head_field(const std::string& head, std::string_view name) {
  std::regex line("(^|\r\n)" + std::string(name) + ":[ \t]*([^\r]*)", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(head, m, line)) return std::nullopt;
  return m[2].str();
}

// A foreign page's <img> to the WeChat login (which would start a QR login
// that polls for minutes) under every spelling of this machine a browser
// takes. Each spelling the Host rule admits is one the real browser marks
// as cross-site, so the fetch-metadata rule refuses it; the IPv4-mapped
// spellings, which reach a 127.0.0.1 listener but are sent without fetch
// metadata, like a local process's request, are refused by the Host rule.
TEST(RoutingInABrowser, AForeignPagesImageIsRefusedUnderEverySpellingOfLoopback) {
  const auto chromium = quroui::testkit::find_executable("chromium");
  ASSERT_TRUE(chromium) << "chromium was not found on PATH (scripts/setup.sh installs it)";
  TempDir dir;
  auto server = ServerProcess::local(dir.path());
  BrowserRelay relay{server.port()};
  auto forward = [&](int fd, const auto& r) { relay.relay(fd, r); };
  // The browser reaches the relay, on one port, at each loopback address a
  // spelling names; the server itself listens on 127.0.0.1 only.
  quroui::testkit::LoopbackHttpServer v4(forward, "127.0.0.1");
  quroui::testkit::LoopbackHttpServer other_v4(forward, "127.0.0.2", v4.port());
  quroui::testkit::LoopbackHttpServer v6(forward, "::1", v4.port());

  struct Spelling {
    const char* host;  // as the page writes it
    bool marked;       // the browser sends Sec-Fetch-Site
  };
  const Spelling spellings[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"app.localhost", true},
      {"[::1]", true},
      {"[0:0::1]", true},
      {"127.1", true},
      {"[::ffff:7f00:1]", false},
      {"[::ffff:127.0.0.2]", false},
  };
  std::string page = "<!doctype html><html><body>";
  for (std::size_t i = 0; i < std::size(spellings); ++i) {
    page += "<img src=\"http://" + std::string(spellings[i].host) + ":" +
            std::to_string(v4.port()) + "/api/channel/weixin/login?s" + std::to_string(i) + "\">";
  }
  page += "</body></html>";
  quroui::testkit::LoopbackHttpServer site([&](int fd, const auto&) {
    quroui::testkit::LoopbackHttpServer::send_all(
        fd,
        quroui::testkit::LoopbackHttpServer::head(200, {"Content-Type: text/html"}, page.size()) +
            page);
  });
  auto run =
      dump_dom(chromium->string(), dir.path() / "profile",
               "http://foreign.example:" + std::to_string(site.port()) + "/", 3000,
               std::chrono::seconds(90), {"--host-resolver-rules=MAP foreign.example 127.0.0.1"});
  EXPECT_FALSE(run.timed_out) << run.log;

  std::lock_guard lock(relay.mu);
  for (std::size_t i = 0; i < std::size(spellings); ++i) {
    const auto& s = spellings[i];
    auto it = relay.seen.find("s" + std::to_string(i));
    ASSERT_NE(it, relay.seen.end()) << s.host << " was not requested: " << run.log;
    const auto site_field = head_field(it->second.head, "sec-fetch-site");
    EXPECT_EQ(site_field.has_value(), s.marked) << s.host << ":\n" << it->second.head;
    if (s.marked) EXPECT_EQ(site_field, "cross-site") << s.host;
    EXPECT_EQ(it->second.status, 403) << s.host << ":\n" << it->second.head;
  }
}

// A host whose own pages have an opaque origin, or that works with an
// extension, names those origins; each then gets in exactly as a loopback
// page does, and nothing else does.
TEST(RoutingConfiguredOrigins, CommandLineAndEnvironmentOriginsAreAdmitted) {
  quroui::testkit::ScopedEnv env("QUROUI_ALLOWED_ORIGINS",
                                 " chrome-extension://abcdefghijklmnop , ,https://ui.example");
  TempDir dir;
  // The trailing slash that a copied address carries is dropped: a browser's
  // Origin never has one.
  auto server = ServerProcess::local(
      dir.path(), {"--allowed-origin", "null", "--allowed-origin", "HTTPS://Slash.example/"});
  const OriginCase cases[] = {
      {"OPTIONS", "/api/auth/internal/users", "null", 200},
      {"GET", "/api/auth/internal/users", "null", 200},
      {"GET", "/api/auth/internal/users", "chrome-extension://abcdefghijklmnop", 200},
      {"GET", "/api/auth/internal/users", "https://ui.example", 200},
      {"GET", "/api/auth/internal/users", "https://slash.example", 200},
      {"GET", "/api/auth/internal/users", "chrome-extension://ponmlkjihgfedcba", 403},
      {"GET", "/api/auth/internal/users", "moz-extension://abcdefghijklmnop", 403},
      {"GET", "/api/auth/internal/users", "https://evil.example", 403},
  };
  expect_origin_answers(server, cases);
  auto ws = server.request("GET", "/ws",
                           {{"Connection", "Upgrade"},
                            {"Upgrade", "websocket"},
                            {"Sec-WebSocket-Version", "13"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Origin", "null"}});
  EXPECT_EQ(ws.status, 101);
}

}  // namespace
}  // namespace e2e
