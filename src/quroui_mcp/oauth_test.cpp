#include "quroui_mcp/oauth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "quroui_common/crypto.h"
#include "quroui_common/timestamp.h"
#include "quroui_mcp/test_support.h"
#include "support/loopback_http_server.h"

namespace quroui::mcp {
namespace {

using testkit::LoopbackHttpServer;

// The query parameters of a URL, decoded.
std::map<std::string, std::string> oauth_query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string_view query(url);
  query.remove_prefix(query.find('?') + 1);
  while (!query.empty()) {
    std::string_view piece = query.substr(0, query.find('&'));
    auto eq = piece.find('=');
    out[std::string(piece.substr(0, eq))] = url_decode(piece.substr(eq + 1));
    query.remove_prefix(std::min(query.size(), piece.size() + 1));
  }
  return out;
}

std::string oauth_s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  std::string out(64, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (out.back() == '=') out.pop_back();
  return out;
}

// Sends `request` to 127.0.0.1:`port` and returns everything answered.
std::string oauth_raw_exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::write(fd, request.data(), request.size());
    char buffer[1024];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A browser that follows the authorization URL at once: it answers the
// redirect URI with `code` and the URL's state (or `state_override`).
class ScriptedBrowser final : public UrlOpener {
 public:
  std::string code = "auth-code-1";
  std::optional<std::string> state_override;
  bool fail = false;

  std::expected<void, std::string> open_detached(const std::string& url) const override {
    if (fail) return std::unexpected(std::string("no display"));
    std::lock_guard lock(mu_);
    opened_.push_back(url);
    auto query = oauth_query_of(url);
    std::string redirect = query["redirect_uri"];
    int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
    std::string state = state_override.value_or(query["state"]);
    std::string request =
        "GET /callback?code=" + code + "&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    threads_.emplace_back([this, port, request] {
      std::string page = oauth_raw_exchange(port, request);
      std::lock_guard inner(mu_);
      pages_.push_back(page);
    });
    return {};
  }
  ~ScriptedBrowser() override {
    for (auto& t : threads_) t.join();
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> pages() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    return pages_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> opened_;
  mutable std::vector<std::string> pages_;
  mutable std::vector<std::thread> threads_;
};

// An authorization server on loopback: RFC 8414 missing, OpenID Connect
// present, and a token endpoint that records its form.
class OAuthLoginTest : public testing::CatalogueTest {
 protected:
  OAuthLoginTest()
      : server_([this](int fd, const LoopbackHttpServer::Request& r) { answer(fd, r); }) {}

  void answer(int fd, const LoopbackHttpServer::Request& r) {
    std::string body;
    int status = 200;
    if (r.target == "/srv/mcp/.well-known/openid-configuration") {
      body = base::Json{{"authorization_endpoint", authorization_endpoint_},
                        {"token_endpoint", server_.url("/token")}}
                 .dump();
    } else if (r.target == "/token") {
      std::lock_guard lock(mu_);
      token_form_ = r.body;
      body =
          R"({"access_token":"tok-123","token_type":"Bearer","expires_in":3600,"refresh_token":"ref-9"})";
    } else {
      status = 404;
    }
    LoopbackHttpServer::send_all(
        fd,
        LoopbackHttpServer::head(status, {"Content-Type: application/json"}, body.size()) + body);
  }

  McpOAuthService service_with(std::shared_ptr<ScriptedBrowser> browser) {
    return McpOAuthService(std::make_shared<db::SqliteOAuthTokenRepository>(db()),
                           base::http::Client(base::http::ClientOptions{}), key_, browser);
  }
  std::string server_url() { return server_.url("/srv/mcp/"); }

  McpOAuthService::SecretKey key_ = common::derive_encryption_key("oauth-test-secret");
  std::string authorization_endpoint_ = "http://127.0.0.1:9/authorize?prompt=login";
  std::mutex mu_;
  std::string token_form_;
  LoopbackHttpServer server_;
};

TEST_F(OAuthLoginTest, LoginStoresTheEncryptedTokenAndLogoutIsIdempotent) {
  auto browser = std::make_shared<ScriptedBrowser>();
  auto service = service_with(browser);
  std::int64_t before = common::now_ms();
  auto login = run(service.login(server_url()));
  std::int64_t after = common::now_ms();
  ASSERT_TRUE(login) << login.error().to_string();
  EXPECT_EQ(base::write_json(*login), R"({"success":true})");

  ASSERT_EQ(browser->opened().size(), 1u);
  const std::string url = browser->opened()[0];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:9/authorize?prompt=login&response_type=code&"))
      << url;
  auto query = oauth_query_of(url);
  EXPECT_EQ(query["client_id"], "quroui");
  EXPECT_EQ(query["code_challenge_method"], "S256");
  EXPECT_EQ(query.count("scope"), 0u);
  EXPECT_EQ(query["state"].size(), 22u);
  EXPECT_TRUE(query["redirect_uri"].starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(query["redirect_uri"].ends_with("/callback"));
  std::map<std::string, std::string> form;
  {
    std::lock_guard lock(mu_);
    form = oauth_query_of("?" + token_form_);
  }
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "auth-code-1");
  EXPECT_EQ(form["client_id"], "quroui");
  EXPECT_EQ(form["redirect_uri"], query["redirect_uri"]);
  EXPECT_EQ(form["code_verifier"].size(), 43u);
  EXPECT_EQ(oauth_s256(form["code_verifier"]), query["code_challenge"]);
  auto pages = browser->pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].size(), 192u);
  EXPECT_TRUE(pages[0].starts_with("HTTP/1.1 200 OK\r\n"));

  EXPECT_EQ(one<std::string>("SELECT token_type FROM oauth_tokens"), "bearer");
  auto expires = one<std::int64_t>("SELECT expires_at FROM oauth_tokens");
  ASSERT_TRUE(expires);
  EXPECT_GE(*expires, before + 3600 * 1000);
  EXPECT_LE(*expires, after + 3600 * 1000);
  auto stored = one<std::string>("SELECT access_token FROM oauth_tokens");
  ASSERT_TRUE(stored);
  EXPECT_EQ(common::decrypt_string(*stored, key_).value_or(""), "tok-123");
  auto refresh = one<std::string>("SELECT refresh_token FROM oauth_tokens");
  EXPECT_EQ(common::decrypt_string(refresh.value_or(""), key_).value_or(""), "ref-9");
  // Neither the code nor a token reached the log.
  for (const char* secret : {"auth-code-1", "tok-123", "ref-9"}) {
    EXPECT_EQ(logs_.all_text().find(secret), std::string::npos) << secret;
  }

  EXPECT_TRUE(run(service.check_oauth_status(server_url()))->authenticated);
  // The URL is the key as given: without its trailing slash it is another.
  EXPECT_FALSE(run(service.check_oauth_status(server_.url("/srv/mcp")))->authenticated);
  EXPECT_EQ(*run(service.authenticated_urls()), std::vector<std::string>{server_url()});
  ASSERT_TRUE(run(service.logout(server_url())));
  ASSERT_TRUE(run(service.logout(server_url())));
  EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_tokens"), 0);
  EXPECT_FALSE(run(service.check_oauth_status(server_url()))->authenticated);
}

TEST_F(OAuthLoginTest, WrongStateFailsAtOnceWithoutAPage) {
  auto browser = std::make_shared<ScriptedBrowser>();
  browser->state_override = "forged";
  auto service = service_with(browser);
  auto started = std::chrono::steady_clock::now();
  auto login = run(service.login(server_url()));
  ASSERT_TRUE(login);
  EXPECT_EQ(base::write_json(*login),
            R"({"success":false,"error":"OAuth error: CSRF state mismatch"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(browser->pages(), std::vector<std::string>{""});
  EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_tokens"), 0);
}

TEST_F(OAuthLoginTest, EndpointsThatAreNotWebUrlsNeverReachTheBrowser) {
  struct Case {
    std::string endpoint;
    std::string error;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "OAuth error: Invalid auth URL: scheme 'file' is not allowed"},
      {"javascript:alert(1)", "OAuth error: Invalid auth URL: scheme 'javascript' is not allowed"},
  };
  for (const auto& c : cases) {
    authorization_endpoint_ = c.endpoint;
    auto browser = std::make_shared<ScriptedBrowser>();
    auto service = service_with(browser);
    auto login = run(service.login(server_url()));
    ASSERT_FALSE(login) << c.endpoint;
    EXPECT_EQ(login.error().to_string(), c.error);
    EXPECT_TRUE(browser->opened().empty());
  }
  // No discovery document at all is a failed login that names the URL and
  // neither cause.
  auto browser = std::make_shared<ScriptedBrowser>();
  auto service = service_with(browser);
  auto missing = run(service.login(server_.url("/nothing")));
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_FALSE(missing->success);
  EXPECT_EQ(missing->error,
            "OAuth error: Failed to discover OAuth endpoints for '" + server_.url("/nothing") +
                "': no .well-known/oauth-authorization-server or .well-known/openid-configuration "
                "found");
  EXPECT_TRUE(browser->opened().empty());
}

TEST(OAuthCallbackQuery, ReadsTheFirstLine) {
  struct Case {
    std::string_view request;
    std::optional<std::pair<std::string, std::string>> callback;
    std::string error;
  };
  const Case cases[] = {
      {"GET /callback?code=a%2Fb+c&state=s1 HTTP/1.1\r\nHost: x\r\n\r\n",
       std::pair<std::string, std::string>{"a/b c", "s1"}, ""},
      {"GET  /cb?state=s&code=1&code=2&error=x HTTP/1.1\n",
       std::pair<std::string, std::string>{"2", "s"}, ""},
      {"GET /cb?code=%zz%4&flag&state=%41 HTTP/1.1",
       std::pair<std::string, std::string>{"%zz%4", "A"}, ""},
      {"", std::nullopt, "Empty HTTP request"},
      {"GET\r\n", std::nullopt, "Malformed HTTP request line"},
      {"GET /callback HTTP/1.1\r\n", std::nullopt, "No query parameters in callback"},
      {"GET /cb?error=access_denied&state=s HTTP/1.1\r\n", std::nullopt,
       "Missing 'code' in callback"},
      {"GET /cb?code=c HTTP/1.1\r\n", std::nullopt, "Missing 'state' in callback"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_callback_query(c.request);
    if (c.callback) {
      ASSERT_TRUE(parsed) << c.request;
      EXPECT_EQ(parsed->code, c.callback->first);
      EXPECT_EQ(parsed->state, c.callback->second);
    } else {
      ASSERT_FALSE(parsed) << c.request;
      EXPECT_EQ(parsed.error().to_string(), "OAuth error: " + c.error);
    }
  }
  EXPECT_EQ(url_decode("%C3%A9%ff%"), "\u00e9\uFFFD%");
}

TEST(OAuthReplies, MetadataAndTokenAnswers) {
  EXPECT_TRUE(parse_oauth_metadata(R"({"authorization_endpoint":"a","token_endpoint":"t","x":1})"));
  EXPECT_EQ(parse_oauth_metadata(R"({"authorization_endpoint":"a"})").error(),
            "missing field `token_endpoint`");
  auto token = parse_token_reply(200, R"({"access_token":"t","token_type":"bearer"})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->expires_in, std::nullopt);
  EXPECT_EQ(
      parse_token_reply(400, R"({"error":"invalid_grant","error_description":"used"})").error(),
      "Server returned error response: invalid_grant: used");
  EXPECT_EQ(parse_token_reply(502, "<html>").error(), "Server returned status 502 Bad Gateway");
  EXPECT_TRUE(parse_token_reply(200, R"({"token_type":"bearer"})")
                  .error()
                  .starts_with("Failed to parse server response: "));
}

}  // namespace
}  // namespace quroui::mcp
