#include "quroui_mcp/oauth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "quroui_common/crypto.h"
#include "quroui_common/timestamp.h"
#include "quroui_mcp/test_support.h"
#include "quroui_mcp/connection_test.h"
#include "support/loopback_http_server.h"
#include "support/oauth_stand_in.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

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
  EXPECT_EQ(testkit::OAuthStandIn::s256(form["code_verifier"]), query["code_challenge"]);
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

// A browser that does what the authorization page asks: follows the
// authorization URL and the authorization server's redirect back.
class FollowingBrowser final : public UrlOpener {
 public:
  std::expected<void, std::string> open_detached(const std::string& url) const override {
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, url] {
      std::string page = testkit::OAuthStandIn::browse(url);
      std::lock_guard inner(mu_);
      pages_.push_back(std::move(page));
    });
    return {};
  }
  ~FollowingBrowser() override {
    for (auto& t : threads_) t.join();
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> pages_;
  mutable std::vector<std::thread> threads_;
};

class OAuthStandInTest : public testing::CatalogueTest {
 protected:
  McpOAuthService service() {
    return McpOAuthService(std::make_shared<db::SqliteOAuthTokenRepository>(db()),
                           base::http::Client(base::http::ClientOptions{}), key_,
                           std::make_shared<FollowingBrowser>());
  }
  // The streamable HTTP connection test of `url` with `token` as bearer.
  McpConnectionTestResult test_with(const std::string& url, std::optional<std::string> token) {
    api_types::McpStringMap headers;
    if (token) headers["Authorization"] = "Bearer " + *token;
    return run(McpConnectionTestService(nullptr).test_http_inner(url, headers));
  }
  McpOAuthService::SecretKey key_ = common::derive_encryption_key("oauth-test-secret");
};

// A server at a path whose metadata sits where RFC 9728 and RFC 8414 put it
// (nowhere at the root, nowhere below the server URL), whether or not its
// 401 names the document, and that knows only clients it registered: the
// login registers one, the stand-in refuses nothing, and the token it got
// opens the server. The registered client is kept with the token: a second
// login registers nothing.
TEST_F(OAuthStandInTest, LoginAtAPathRegistersAClientAndTheTokenOpensTheServer) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "challenge names the metadata" : "well-known paths only");
    exec("DELETE FROM oauth_tokens");
    testkit::OAuthStandIn stand_in({.registration = true, .challenge_names_metadata = named});
    auto oauth = service();
    EXPECT_FALSE(test_with(stand_in.resource_url(), std::nullopt).success);
    auto login = run(oauth.login(stand_in.resource_url()));
    ASSERT_TRUE(login) << login.error().to_string();
    EXPECT_EQ(base::write_json(*login), R"({"success":true})");
    EXPECT_EQ(stand_in.registrations(), 1);
    EXPECT_EQ(stand_in.refusals(), std::vector<std::string>{});
    const auto asked = stand_in.last_authorization();
    EXPECT_EQ(asked.at("client_id"), "client-1");
    EXPECT_EQ(asked.at("resource"), stand_in.resource_url());

    auto token = run(oauth.access_token(stand_in.resource_url()));
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "at-1");
    const McpConnectionTestResult tested = test_with(stand_in.resource_url(), token);
    EXPECT_TRUE(tested.success) << tested.error.value_or("");
    EXPECT_EQ(stand_in.accepted_tokens().front(), "at-1");
    // The client secret and id are stored only encrypted.
    auto client = one<std::string>("SELECT client FROM oauth_tokens");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->find("client-1"), std::string::npos);
    EXPECT_NE(common::decrypt_string(*client, key_).value_or("").find("client-1"),
              std::string::npos);

    auto again = run(oauth.login(stand_in.resource_url()));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->success) << again->error.value_or("");
    EXPECT_EQ(stand_in.registrations(), 1);
    EXPECT_EQ(stand_in.last_authorization().at("client_id"), "client-1");
    EXPECT_EQ(stand_in.grants(),
              (std::vector<std::string>{"authorization_code", "authorization_code"}));
  }
}

// A token about to run out (here: already expired at the server, which
// refuses it) is refreshed before it is handed out; the rotated refresh
// token is stored, so a later refresh works too; a token without a way to
// refresh it is not handed out once expired.
TEST_F(OAuthStandInTest, AnExpiringTokenIsRefreshedBeforeUse) {
  testkit::OAuthStandIn stand_in({.registration = true, .first_token_seconds = 0});
  auto oauth = service();
  auto login = run(oauth.login(stand_in.resource_url()));
  ASSERT_TRUE(login && login->success) << (login ? login->error.value_or("") : "");
  EXPECT_FALSE(test_with(stand_in.resource_url(), "at-1").success);
  EXPECT_EQ(stand_in.refusals(), std::vector<std::string>{"invalid_token: expired token"});

  auto token = run(oauth.access_token(stand_in.resource_url()));
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "at-2");
  EXPECT_TRUE(test_with(stand_in.resource_url(), token).success);
  // Fresh for an hour: handed out as it is.
  EXPECT_EQ(run(oauth.access_token(stand_in.resource_url())), "at-2");
  EXPECT_EQ(stand_in.grants(), (std::vector<std::string>{"authorization_code", "refresh_token"}));

  // Expired again: the stored, rotated refresh token works.
  exec("UPDATE oauth_tokens SET expires_at = 1");
  EXPECT_EQ(run(oauth.access_token(stand_in.resource_url())), "at-3");
  EXPECT_EQ(stand_in.refusals().size(), 1u);

  // No refresh token: an expired token is not used.
  exec("UPDATE oauth_tokens SET expires_at = 1, refresh_token = NULL");
  EXPECT_EQ(run(oauth.access_token(stand_in.resource_url())), std::nullopt);
  EXPECT_EQ(run(oauth.access_token("http://127.0.0.1:9/unknown")), std::nullopt);
  for (const char* secret : {"at-1", "at-2", "at-3", "rt-1", "rt-2"}) {
    EXPECT_EQ(logs_.all_text().find(secret), std::string::npos) << secret;
  }
}

// The status of an expired token that would refresh is asked for: it is
// refreshed then and there, and the answer says authenticated; one without
// a way to refresh it is not.
TEST_F(OAuthStandInTest, CheckStatusRefreshesAnExpiredTokenFirst) {
  testkit::OAuthStandIn stand_in({.registration = true});
  auto oauth = service();
  auto login = run(oauth.login(stand_in.resource_url()));
  ASSERT_TRUE(login && login->success) << (login ? login->error.value_or("") : "");
  exec("UPDATE oauth_tokens SET expires_at = 1");
  auto status = run(oauth.check_oauth_status(stand_in.resource_url()));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_TRUE(status->authenticated);
  EXPECT_EQ(stand_in.grants(), (std::vector<std::string>{"authorization_code", "refresh_token"}));
  EXPECT_GT(one<std::int64_t>("SELECT expires_at FROM oauth_tokens").value_or(0), 1);

  exec("UPDATE oauth_tokens SET expires_at = 1, refresh_token = NULL");
  status = run(oauth.check_oauth_status(stand_in.resource_url()));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_FALSE(status->authenticated);
}

// A stored client the server has forgotten since is found out before the
// browser opens: a new one is registered at once and the login goes through
// (it would otherwise wait out its time at a page that never redirects).
TEST_F(OAuthStandInTest, AForgottenStoredClientIsRegisteredAnew) {
  testkit::OAuthStandIn stand_in({.registration = true});
  auto oauth = service();
  auto login = run(oauth.login(stand_in.resource_url()));
  ASSERT_TRUE(login && login->success) << (login ? login->error.value_or("") : "");
  stand_in.forget_clients();
  auto again = run(oauth.login(stand_in.resource_url()));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->success) << again->error.value_or("");
  EXPECT_EQ(stand_in.registrations(), 2);
  EXPECT_EQ(stand_in.last_authorization().at("client_id"), "client-2");
  EXPECT_EQ(run(oauth.access_token(stand_in.resource_url())), "at-2");
}

// A server without registration knows the public client "quroui".
TEST_F(OAuthStandInTest, WithoutRegistrationThePublicClientLogsIn) {
  testkit::OAuthStandIn stand_in({.registration = false});
  auto login = run(service().login(stand_in.resource_url()));
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->success) << login->error.value_or("");
  EXPECT_EQ(stand_in.last_authorization().at("client_id"), "quroui");
  EXPECT_EQ(stand_in.refusals(), std::vector<std::string>{});
}

TEST(OAuthDiscovery, WellKnownLocations) {
  struct Case {
    std::string url;
    std::vector<std::string> resource;
    std::vector<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {"https://h.example/mcp/",
       {"https://h.example/.well-known/oauth-protected-resource/mcp",
        "https://h.example/.well-known/oauth-protected-resource"},
       {"https://h.example/.well-known/oauth-authorization-server/mcp",
        "https://h.example/.well-known/openid-configuration/mcp",
        "https://h.example/mcp/.well-known/openid-configuration",
        "https://h.example/.well-known/oauth-authorization-server",
        "https://h.example/.well-known/openid-configuration"}},
      {"http://127.0.0.1:8080/a/b?x=1",
       {"http://127.0.0.1:8080/.well-known/oauth-protected-resource/a/b",
        "http://127.0.0.1:8080/.well-known/oauth-protected-resource"},
       {"http://127.0.0.1:8080/.well-known/oauth-authorization-server/a/b",
        "http://127.0.0.1:8080/.well-known/openid-configuration/a/b",
        "http://127.0.0.1:8080/a/b/.well-known/openid-configuration",
        "http://127.0.0.1:8080/.well-known/oauth-authorization-server",
        "http://127.0.0.1:8080/.well-known/openid-configuration"}},
      {"https://h.example",
       {"https://h.example/.well-known/oauth-protected-resource"},
       {"https://h.example/.well-known/oauth-authorization-server",
        "https://h.example/.well-known/openid-configuration"}},
      {"file:///etc/passwd", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resource_metadata_urls(c.url), c.resource) << c.url;
    EXPECT_EQ(authorization_metadata_urls(c.url), c.authorization) << c.url;
  }
}

TEST(OAuthReplies, ChallengesResourceMetadataAndRegistrations) {
  struct Challenge {
    std::string header;
    std::optional<std::string> metadata, scope;
  };
  const std::vector<Challenge> challenges = {
      {R"(Bearer resource_metadata="https://h/.well-known/oauth-protected-resource/mcp")",
       "https://h/.well-known/oauth-protected-resource/mcp", std::nullopt},
      {R"(Basic realm="x", Bearer error="invalid_token", scope="a b", resource_metadata=u)", "u",
       "a b"},
      {R"(Basic resource_metadata="not-bearer")", std::nullopt, std::nullopt},
      {R"(Bearer realm="a "q" b")", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : challenges) {
    const BearerChallenge read = parse_bearer_challenge(c.header);
    EXPECT_EQ(read.resource_metadata, c.metadata) << c.header;
    EXPECT_EQ(read.scope, c.scope) << c.header;
  }
  auto resource = parse_resource_metadata(
      R"({"resource":"https://h/mcp","authorization_servers":["https://a/t",1],"x":2})");
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->authorization_servers, std::vector<std::string>{"https://a/t"});
  EXPECT_FALSE(parse_resource_metadata(R"({"resource":"https://h/mcp"})"));
  EXPECT_FALSE(parse_resource_metadata("[]"));

  auto registered = parse_registration_reply(201, R"({"client_id":"c1","client_secret":"s"})");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->client_secret, "s");
  EXPECT_EQ(registered->token_endpoint_auth_method, "client_secret_basic");
  EXPECT_EQ(parse_registration_reply(201, R"({"client_id":"c1"})")->token_endpoint_auth_method,
            "none");
  EXPECT_EQ(parse_registration_reply(400, R"({"error":"invalid_redirect_uri"})").error(),
            "Server returned error response: invalid_redirect_uri");
  EXPECT_EQ(parse_registration_reply(403, "no").error(), "Server returned status 403 Forbidden");
  EXPECT_FALSE(parse_registration_reply(201, R"({"client_secret":"s"})"));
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

// What the opener hands the browser, seen by a fake `xdg-open` first on
// PATH. The server holds descriptors without close-on-exec (Asio opens the
// callback listener so; a library may open others): the browser would keep
// them for as long as it runs, the callback port bound and connections
// open.
TEST(XdgOpener, TheBrowserGetsTheUrlWholeInASessionOfItsOwnAndNoneOfTheServersDescriptors) {
  namespace fs = std::filesystem;
  testkit::TempDir dir("xdg-opener");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // Runs as `sh -c`, which holds no script file open, so that the table it
  // lists is exactly what the opener was given; the descriptor the glob
  // read the directory with is closed again (-L) before it is listed. The
  // report is renamed into place once it is whole.
  std::ofstream(dir / "lister")
      << "fds=\n"
         "for f in /proc/$$/fd/*; do\n"
         "  if [ -L \"$f\" ]; then fds=\"$fds ${f##*/}:$(readlink \"$f\")\"; fi\n"
         "done\n"
         "read -r pid comm state ppid pgrp session rest < /proc/$$/stat\n"
         "{\n"
         "  echo \"fds:$fds\"\n"
         "  echo \"pid:$$\"\n"
         "  echo \"session:$session\"\n"
         "  echo \"args:$#\"\n"
         "  printf 'url:%s\\n' \"$1\"\n"
         "  echo \"secret:${JWT_SECRET-absent}\"\n"
         "} > '"
      << (dir / "report.tmp").string() << "'\nmv '" << (dir / "report.tmp").string() << "' '"
      << (dir / "report").string() << "'\n";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexec /bin/sh -c \"$(cat '"
                                  << (dir / "lister").string() << "')\" xdg-open \"$@\"\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const testkit::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  const testkit::ScopedEnv secret("JWT_SECRET", "signing-key");

  // A listener and a connected pair of the server's, none close-on-exec.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 3);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  for (int fd : {listener, pair[0], pair[1]}) ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  const std::string url =
      "https://auth.example.test/authorize?state=a b;c&redirect_uri=http%3A%2F%2F127.0.0.1";
  ASSERT_TRUE(XdgOpener().open_detached(url));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir / "report") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int fd : {listener, pair[0], pair[1]}) ::close(fd);
  std::map<std::string, std::string> report;
  std::ifstream in(dir / "report");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    report[line.substr(0, colon)] = line.substr(colon + 1);
  }
  ASSERT_FALSE(report.empty()) << "the opener did not run";
  EXPECT_EQ(report["fds"], " 0:/dev/null 1:/dev/null 2:/dev/null");
  EXPECT_EQ(report["session"], report["pid"]);
  EXPECT_EQ(report["args"], "1");
  EXPECT_EQ(report["url"], url);
  EXPECT_EQ(report["secret"], "absent");
  // Reaped once it exits, though nobody waited for it.
  const fs::path proc = "/proc/" + report["pid"];
  const auto reap_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(proc) && std::chrono::steady_clock::now() < reap_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(proc)) << "left a zombie";
}

}  // namespace
}  // namespace quroui::mcp
