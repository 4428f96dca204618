#include "quroui_mcp/oauth.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "base/async_mutex.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/logging.h"
#include "base/oneshot.h"
#include "base/utf8.h"
#include "base/within.h"
#include "quroui_common/crypto.h"
#include "quroui_common/os_error.h"
#include "quroui_common/timestamp.h"
#include "quroui_runtime/shell_env.h"
#include "quroui_runtime/spawn.h"

namespace quroui::mcp {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kOAuthTarget = "quroui_mcp::oauth_service";
constexpr std::string_view kClientId = "quroui";
constexpr auto kCallbackWait = std::chrono::seconds(120);
// Each discovery GET and the token POST: the bound of every outgoing
// request of the application.
constexpr auto kOAuthRequestLimit = std::chrono::seconds(30);
constexpr std::string_view kSuccessPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<html><body><h1>Authorization successful!</h1><p>You can close this window and return to "
    "QuroUi.</p></body></html>";

// A token is refreshed once it has less than this left, so that a
// connection never starts with one about to run out.
constexpr auto kRefreshMargin = std::chrono::seconds(60);

// The client a login used, kept (encrypted) with the token it got: the
// same client logs in again and refreshes the token.
struct OAuthClient {
  std::string client_id = std::string(kClientId);
  std::optional<std::string> client_secret;
  std::string auth_method = "none";
  // The redirect URI it was registered with; empty for the fixed client.
  std::string redirect_uri;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  // The resource the tokens are for (RFC 8707).
  std::optional<std::string> resource;
};

base::Json client_to_json(const OAuthClient& c) {
  base::Json out{{"client_id", c.client_id},
                 {"auth_method", c.auth_method},
                 {"redirect_uri", c.redirect_uri},
                 {"token_endpoint", c.token_endpoint}};
  if (c.client_secret) out["client_secret"] = *c.client_secret;
  if (c.registration_endpoint) out["registration_endpoint"] = *c.registration_endpoint;
  if (c.resource) out["resource"] = *c.resource;
  return out;
}

std::optional<OAuthClient> client_from_json(std::string_view text) {
  const base::Json j = base::Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text_of("client_id");
  auto token = text_of("token_endpoint");
  if (!id || !token) return std::nullopt;
  return OAuthClient{.client_id = std::move(*id),
                     .client_secret = text_of("client_secret"),
                     .auth_method = text_of("auth_method").value_or("none"),
                     .redirect_uri = text_of("redirect_uri").value_or(""),
                     .token_endpoint = std::move(*token),
                     .registration_endpoint = text_of("registration_endpoint"),
                     .resource = text_of("resource")};
}

struct PendingLogin {
  std::string csrf_state;
  std::string pkce_verifier;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string redirect_uri;
  OAuthClient client = {};
};

struct PendingSlot {
  base::AsyncMutex mutex;
  std::optional<PendingLogin> login;
};

McpError oauth_error(std::string text) { return McpError::OAuth(std::move(text)); }

std::string base64url_nopad(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::string> random_token(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) return std::nullopt;
  return base64url_nopad(buffer.data(), buffer.size());
}

std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_nopad(digest, sizeof digest);
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// The checks of both endpoints and the redirect URI once it is known.
// The RFC 3986 scheme that starts `url`, lower-cased; none without one.
std::optional<std::string> leading_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(std::tolower(u));
  }
  return scheme;
}

McpResult<void> check_endpoints(const PendingLogin& login) {
  // Whatever the remote document says, the browser only ever opens http(s).
  if (auto scheme = leading_scheme(login.authorization_endpoint);
      scheme && *scheme != "http" && *scheme != "https") {
    return std::unexpected(
        oauth_error(fmt::format("Invalid auth URL: scheme '{}' is not allowed", *scheme)));
  }
  auto auth = base::http::absolute_url_scheme(login.authorization_endpoint);
  if (!auth) return std::unexpected(oauth_error(fmt::format("Invalid auth URL: {}", auth.error())));
  if (*auth != "http" && *auth != "https") {
    return std::unexpected(
        oauth_error(fmt::format("Invalid auth URL: scheme '{}' is not allowed", *auth)));
  }
  auto token = base::http::absolute_url_scheme(login.token_endpoint);
  if (!token) {
    return std::unexpected(oauth_error(fmt::format("Invalid token URL: {}", token.error())));
  }
  if (!login.redirect_uri.empty()) {
    auto redirect = base::http::absolute_url_scheme(login.redirect_uri);
    if (!redirect) {
      return std::unexpected(
          oauth_error(fmt::format("Invalid redirect URL: {}", redirect.error())));
    }
  }
  return {};
}

std::string authorization_url(const PendingLogin& login, std::string_view challenge,
                              const std::optional<std::string>& scope) {
  std::string url = login.authorization_endpoint;
  std::string fragment;
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  char joiner = url.find('?') == std::string::npos ? '?' : '&';
  if (url.back() == '?' || url.back() == '&') joiner = '\0';
  if (joiner != '\0') url += joiner;
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"response_type", "code"},
      {"client_id", login.client.client_id},
      {"state", login.csrf_state},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"redirect_uri", login.redirect_uri}};
  if (login.client.resource) pairs.emplace_back("resource", *login.client.resource);
  if (scope) pairs.emplace_back("scope", *scope);
  url += form_body(pairs);
  return url + fragment;
}

base::Task<std::expected<std::string, std::string>> body_text(base::http::Response& response) {
  auto text = co_await response.text();
  if (!text) co_return std::unexpected(std::move(text.error().message));
  co_return std::move(*text);
}

base::Task<McpResult<OAuthServerMetadata>> fetch_metadata(base::http::Client http,
                                                          std::string url) {
  base::http::ClientRequest request{.url = std::move(url)};
  request.headers.emplace_back("Accept", "application/json");
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOAuthRequestLimit);
  auto sent = co_await http.send(std::move(request));
  if (!sent) {
    co_return std::unexpected(
        oauth_error(fmt::format("HTTP request failed: {}", sent.error().message)));
  }
  if (sent->status() < 200 || sent->status() > 299) {
    co_return std::unexpected(oauth_error(
        fmt::format("Metadata endpoint returned {}", base::http::status_display(sent->status()))));
  }
  auto text = co_await body_text(*sent);
  if (!text) {
    co_return std::unexpected(oauth_error(fmt::format("HTTP request failed: {}", text.error())));
  }
  auto metadata = parse_oauth_metadata(*text);
  if (!metadata) {
    co_return std::unexpected(
        oauth_error(fmt::format("Failed to parse metadata: {}", metadata.error())));
  }
  co_return std::move(*metadata);
}

// What discovery found: the authorization server's endpoints, the
// resource the tokens are for and the scope to ask for.
struct LoginPlan {
  OAuthServerMetadata metadata;
  std::string resource;
  std::optional<std::string> scope;
};

// The server's challenge to a request without a token: an MCP server that
// needs one answers 401 and may name its metadata there (RFC 9728 §5).
// Anything else (no answer, no challenge) tells nothing.
base::Task<BearerChallenge> probe_challenge(base::http::Client http, std::string server_url) {
  base::http::ClientRequest request{.method = "POST", .url = std::move(server_url)};
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json, text/event-stream");
  request.body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"quroui","version":"1.0.0"}}})";
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOAuthRequestLimit);
  auto sent = co_await http.send(std::move(request));
  if (!sent || sent->status() != 401) co_return BearerChallenge{};
  auto header = sent->header("www-authenticate");
  if (!header) co_return BearerChallenge{};
  co_return parse_bearer_challenge(*header);
}

// The first of `urls` that holds a resource metadata document for
// `server_url`'s origin; a document naming another origin's resource is
// not taken (RFC 9728 §3.3).
base::Task<std::optional<OAuthResourceMetadata>> fetch_resource_metadata(
    base::http::Client http, std::vector<std::string> urls, std::string server_url) {
  for (auto& url : urls) {
    base::http::ClientRequest request{.url = url};
    request.headers.emplace_back("Accept", "application/json");
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOAuthRequestLimit);
    auto sent = co_await http.send(std::move(request));
    if (!sent || sent->status() < 200 || sent->status() > 299) continue;
    auto text = co_await body_text(*sent);
    if (!text) continue;
    auto metadata = parse_resource_metadata(*text);
    if (!metadata) continue;
    if (metadata->resource &&
        base::http::url_origin(*metadata->resource) != base::http::url_origin(server_url)) {
      base::log::debug(kOAuthTarget, "Resource metadata names another origin; not used",
                       {{"server_url", server_url}});
      continue;
    }
    base::log::debug(kOAuthTarget, "Discovered protected resource metadata",
                     {{"server_url", server_url}, {"metadata_url", url}});
    co_return std::move(*metadata);
  }
  co_return std::nullopt;
}

// The protected resource's metadata (the challenge's document, then the
// well-known paths of the server URL) names the authorization server; a
// server without any is taken as its own authorization server. That
// server's metadata is then looked for where RFC 8414 and OpenID Connect
// put it, and last, for servers of earlier releases, below the server URL
// itself.
base::Task<McpResult<LoginPlan>> discover_endpoints(base::http::Client http,
                                                    std::string server_url) {
  auto probing = probe_challenge(http, server_url);
  BearerChallenge challenge = co_await std::move(probing);
  std::vector<std::string> resource_urls;
  if (challenge.resource_metadata && base::http::url_origin(*challenge.resource_metadata)) {
    resource_urls.push_back(*challenge.resource_metadata);
  }
  for (auto& url : resource_metadata_urls(server_url)) {
    if (std::find(resource_urls.begin(), resource_urls.end(), url) == resource_urls.end()) {
      resource_urls.push_back(std::move(url));
    }
  }
  auto fetching = fetch_resource_metadata(http, std::move(resource_urls), server_url);
  std::optional<OAuthResourceMetadata> resource = co_await std::move(fetching);

  std::vector<std::string> candidates =
      authorization_metadata_urls(resource ? resource->authorization_servers.front() : server_url);
  if (!resource) {
    std::string base = server_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (std::string suffix :
         {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
      if (std::find(candidates.begin(), candidates.end(), base + suffix) == candidates.end()) {
        candidates.push_back(base + suffix);
      }
    }
  }
  for (const auto& url : candidates) {
    auto fetching_metadata = fetch_metadata(http, url);
    auto metadata = co_await std::move(fetching_metadata);
    if (!metadata) continue;
    base::log::debug(kOAuthTarget,
                     url.find("openid-configuration") != std::string::npos
                         ? "Discovered OAuth metadata via OIDC"
                         : "Discovered OAuth metadata via RFC 8414",
                     {{"server_url", server_url}, {"metadata_url", url}});
    LoginPlan plan{.metadata = std::move(*metadata),
                   .resource = resource && resource->resource ? *resource->resource : server_url,
                   .scope = std::move(challenge.scope)};
    if (!plan.scope && resource && !resource->scopes_supported.empty()) {
      std::string joined;
      for (const auto& scope : resource->scopes_supported) {
        if (!joined.empty()) joined += ' ';
        joined += scope;
      }
      plan.scope = std::move(joined);
    }
    co_return plan;
  }
  co_return std::unexpected(oauth_error(fmt::format(
      "Failed to discover OAuth endpoints for '{}': no .well-known/oauth-authorization-server or "
      ".well-known/openid-configuration found",
      server_url)));
}

// Registers a public client for `redirect_uri` (RFC 7591 §3.1).
base::Task<McpResult<OAuthClient>> register_client(const std::string& registration_endpoint,
                                                   const std::string& redirect_uri) {
  auto client = McpOAuthService::build_no_redirect_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  base::http::ClientRequest request{.method = "POST", .url = registration_endpoint};
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  request.body = base::Json{{"client_name", "QuroUi"},
                            {"redirect_uris", {redirect_uri}},
                            {"grant_types", {"authorization_code", "refresh_token"}},
                            {"response_types", {"code"}},
                            {"token_endpoint_auth_method", "none"}}
                     .dump();
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOAuthRequestLimit);
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    co_return std::unexpected(oauth_error(
        fmt::format("Client registration failed: Request failed: {}", sent.error().message)));
  }
  auto text = co_await body_text(*sent);
  if (!text) {
    co_return std::unexpected(
        oauth_error(fmt::format("Client registration failed: Request failed: {}", text.error())));
  }
  auto reply = parse_registration_reply(sent->status(), *text);
  if (!reply) {
    co_return std::unexpected(
        oauth_error(fmt::format("Client registration failed: {}", reply.error())));
  }
  co_return OAuthClient{.client_id = std::move(reply->client_id),
                        .client_secret = std::move(reply->client_secret),
                        .auth_method = std::move(reply->token_endpoint_auth_method),
                        .redirect_uri = redirect_uri,
                        .token_endpoint = {},
                        .registration_endpoint = registration_endpoint,
                        .resource = std::nullopt};
}

// Adds the client's authentication to a token request (RFC 6749 §2.3.1):
// its id in the form, and its secret in the form or as Basic credentials.
void authenticate_client(base::http::ClientRequest& request,
                         std::vector<std::pair<std::string_view, std::string_view>>& form,
                         const OAuthClient& client) {
  if (client.client_secret && client.auth_method == "client_secret_basic") {
    const std::string pair = form_encode(client.client_id) + ":" + form_encode(*client.client_secret);
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(pair.data()),
                                  static_cast<int>(pair.size()));
    encoded.resize(static_cast<std::size_t>(n));
    request.headers.emplace_back("Authorization", "Basic " + encoded);
    return;
  }
  form.emplace_back("client_id", client.client_id);
  if (client.client_secret) form.emplace_back("client_secret", *client.client_secret);
}

// The port of a loopback redirect URI "http://127.0.0.1:{port}/callback".
std::optional<unsigned short> redirect_port(std::string_view uri) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!uri.starts_with(prefix) || !uri.ends_with("/callback")) return std::nullopt;
  std::string_view digits = uri.substr(prefix.size(), uri.size() - prefix.size() - 9);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

using CallbackResult = std::expected<std::string, McpError>;

// Serves the one connection of the listener, then closes it.
base::Task<void> handle_callback_connection(std::shared_ptr<tcp::acceptor> acceptor,
                                            std::shared_ptr<PendingSlot> pending,
                                            base::OneshotSender<CallbackResult> tx,
                                            std::shared_ptr<asio::cancellation_signal> keep) {
  (void)keep;
  auto serve = [&]() -> base::Task<CallbackResult> {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return std::unexpected(
          oauth_error(fmt::format("Failed to accept connection: {}", ec.message())));
    acceptor->close(ec);
    std::array<char, 4096> buffer{};
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != asio::error::eof) {
      co_return std::unexpected(
          oauth_error(fmt::format("Failed to read request: {}", ec.message())));
    }
    std::string request = base::utf8_lossy(std::string_view(buffer.data(), n));
    auto callback = parse_callback_query(request);
    if (!callback) co_return std::unexpected(std::move(callback.error()));
    auto guard = co_await pending->mutex.lock();
    if (!pending->login) co_return std::unexpected(oauth_error("No pending login state"));
    if (pending->login->csrf_state != callback->state) {
      co_return std::unexpected(oauth_error("CSRF state mismatch"));
    }
    co_await asio::async_write(socket, asio::buffer(kSuccessPage),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return std::move(callback->code);
  };
  auto served = serve();
  CallbackResult result = co_await std::move(served);
  boost::system::error_code ignored;
  acceptor->close(ignored);
  (void)tx.send(std::move(result));
}

}  // namespace

struct McpOAuthService::Shared {
  std::shared_ptr<db::IOAuthTokenRepository> repo;
  base::http::Client http;
  SecretKey secret_key;
  std::shared_ptr<const UrlOpener> opener;
  std::shared_ptr<PendingSlot> pending = std::make_shared<PendingSlot>();
  std::shared_ptr<base::AsyncMutex> refresh_mutex = std::make_shared<base::AsyncMutex>();
};

McpOAuthService::McpOAuthService(std::shared_ptr<db::IOAuthTokenRepository> repo,
                                 base::http::Client http, SecretKey secret_key,
                                 std::shared_ptr<const UrlOpener> opener)
    : shared_(std::make_shared<Shared>(
          Shared{std::move(repo), std::move(http), secret_key, std::move(opener)})) {}

McpResult<base::http::Client> McpOAuthService::build_no_redirect_client() {
  auto client = base::http::Client::create({.follow_redirects = false});
  if (!client) {
    return std::unexpected(
        oauth_error(fmt::format("Failed to build HTTP client: {}", client.error())));
  }
  return std::move(*client);
}

namespace {

// Ends the callback task when the login stops waiting, however it stops.
struct CallbackStopper {
  std::shared_ptr<asio::cancellation_signal> signal;
  asio::strand<asio::any_io_executor> strand;
  ~CallbackStopper() {
    asio::post(strand, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
  }
};

}  // namespace

std::expected<void, std::string> XdgOpener::open_detached(const std::string& url) const {
  // Through the builder, which keeps every descriptor of ours from the
  // child: the browser it starts would otherwise hold the callback
  // listener and the server's connections for as long as it runs. The
  // builder also drops the server's secrets from the environment.
  auto child = runtime::Builder::make("xdg-open")
                   .arg(url)
                   .stdin_mode(runtime::Stdio::Null)
                   .stdout_mode(runtime::Stdio::Null)
                   .stderr_mode(runtime::Stdio::Null)
                   // The browser outlives nothing of ours.
                   .new_session()
                   .spawn();
  if (!child) return std::unexpected(common::os_error_text(child.error()));
  // Reaped in the background; nobody waits for the browser.
  child->detach();
  return {};
}

namespace {

// Binds the callback listener on 127.0.0.1 at `port` (0: any free port).
McpResult<void> bind_callback(tcp::acceptor& acceptor, unsigned short port) {
  boost::system::error_code ec;
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), port);
  // A port used before may still hold the last login's closed connection.
  if (acceptor.open(loopback.protocol(), ec); !ec) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(
        oauth_error(fmt::format("Failed to bind callback server: {}", ec.message())));
  }
  return {};
}

}  // namespace

base::Task<std::optional<std::string>> McpOAuthService::stored_client_text(
    std::string server_url) const {
  auto shared = shared_;
  auto lookup = shared->repo->get_by_url(std::move(server_url));
  auto row = co_await std::move(lookup);
  if (!row || !*row || !(*row)->client) co_return std::nullopt;
  auto text = common::decrypt_string(*(*row)->client, shared->secret_key);
  if (!text) co_return std::nullopt;
  co_return std::move(*text);
}

namespace {
// A token request to the client's token endpoint (defined below).
base::Task<McpResult<OAuthTokenReply>> request_token(
    const OAuthClient& client, std::vector<std::pair<std::string_view, std::string_view>> form,
    std::string_view what);
}  // namespace

base::Task<McpResult<api_types::OAuthLoginResponse>> McpOAuthService::login(
    std::string server_url) const {
  auto shared = shared_;
  auto discover = discover_endpoints(shared->http, server_url);
  auto plan = co_await std::move(discover);
  // A server without readable metadata is a login that failed, not a fault
  // of ours: the user learns why, as for a failure at the browser step.
  if (!plan) {
    co_return api_types::OAuthLoginResponse{.success = false, .error = plan.error().to_string()};
  }
  OAuthServerMetadata& metadata = plan->metadata;
  PendingLogin login{.csrf_state = {},
                     .pkce_verifier = {},
                     .authorization_endpoint = metadata.authorization_endpoint,
                     .token_endpoint = metadata.token_endpoint,
                     .redirect_uri = {}};
  if (auto checked = check_endpoints(login); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (metadata.code_challenge_methods &&
      std::find(metadata.code_challenge_methods->begin(), metadata.code_challenge_methods->end(),
                "S256") == metadata.code_challenge_methods->end()) {
    co_return api_types::OAuthLoginResponse{
        .success = false,
        .error = oauth_error("The authorization server does not support PKCE with S256")
                     .to_string()};
  }
  if (metadata.registration_endpoint) {
    login.client.registration_endpoint = metadata.registration_endpoint;
    if (auto scheme = base::http::absolute_url_scheme(*metadata.registration_endpoint);
        !scheme || (*scheme != "http" && *scheme != "https")) {
      co_return std::unexpected(oauth_error("Invalid registration URL"));
    }
  }

  // A client this server registered before is used again, on the port its
  // redirect URI names, when that port is free.
  std::optional<OAuthClient> known;
  if (metadata.registration_endpoint) {
    auto reading = stored_client_text(server_url);
    if (auto text = co_await std::move(reading)) {
      known = client_from_json(*text);
      if (known && (known->registration_endpoint != metadata.registration_endpoint ||
                    !redirect_port(known->redirect_uri))) {
        known.reset();
      }
    }
  }

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  if (known && !bind_callback(*acceptor, *redirect_port(known->redirect_uri))) known.reset();
  if (!acceptor->is_open()) {
    if (auto bound = bind_callback(*acceptor, 0); !bound) {
      co_return std::unexpected(std::move(bound.error()));
    }
  }
  boost::system::error_code ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) {
    co_return std::unexpected(
        oauth_error(fmt::format("Failed to get callback port: {}", ec.message())));
  }
  login.redirect_uri = fmt::format("http://127.0.0.1:{}/callback", local.port());
  if (auto checked = check_endpoints(login); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (known) {
    // The authorization server may have forgotten the client since (its
    // registrations expire or are purged): it would refuse it at the
    // browser, with no redirect back, and the login would wait its whole
    // time. A code exchange it must refuse tells which: an unknown client
    // is invalid_client (RFC 6749 §5.2); a known one is refused the code.
    known->token_endpoint = login.token_endpoint;
    known->resource = plan->resource;
    auto probe = random_token(16);
    if (!probe) co_return std::unexpected(oauth_error("Failed to generate random login values"));
    auto asking = request_token(*known,
                                {{"grant_type", "authorization_code"},
                                 {"code", *probe},
                                 {"redirect_uri", login.redirect_uri},
                                 {"code_verifier", *probe}},
                                "Client check");
    auto asked = co_await std::move(asking);
    if (!asked && asked.error().to_string().find("invalid_client") != std::string::npos) {
      base::log::debug(kOAuthTarget, "Stored OAuth client no longer known; registering anew",
                       {{"server_url", server_url}});
      known.reset();
    }
  }
  if (known) {
    login.client = std::move(*known);
  } else if (metadata.registration_endpoint) {
    // The authorization server registers its clients itself (RFC 7591): a
    // client it does not know is refused, so one is registered first.
    auto registering = register_client(*metadata.registration_endpoint, login.redirect_uri);
    auto registered = co_await std::move(registering);
    if (!registered) {
      co_return api_types::OAuthLoginResponse{.success = false,
                                              .error = registered.error().to_string()};
    }
    login.client = std::move(*registered);
    base::log::debug(kOAuthTarget, "OAuth client registered", {{"server_url", server_url}});
  }
  login.client.token_endpoint = login.token_endpoint;
  login.client.resource = plan->resource;

  auto verifier = random_token(32);
  auto state = random_token(16);
  if (!verifier || !state) {
    co_return std::unexpected(oauth_error("Failed to generate random login values"));
  }
  login.pkce_verifier = std::move(*verifier);
  login.csrf_state = std::move(*state);
  const std::string url = authorization_url(login, s256_challenge(login.pkce_verifier), plan->scope);
  const std::string csrf_state = login.csrf_state;
  {
    auto guard = co_await shared->pending->mutex.lock();
    shared->pending->login = std::move(login);
  }

  base::log::debug(kOAuthTarget, "Opening browser for OAuth authorization", {{"url", url}});
  // The start looks the opener up in PATH, which must not block this thread
  // while the login shell's repair of it runs.
  co_await runtime::process_path_ready();
  if (auto opened = shared->opener->open_detached(url); !opened) {
    base::log::warn(kOAuthTarget, fmt::format("Failed to open browser: {}", opened.error()));
  }

  auto [tx, rx] = base::oneshot<CallbackResult>();
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand,
                 handle_callback_connection(acceptor, shared->pending, std::move(tx), signal),
                 asio::bind_cancellation_slot(signal->slot(), asio::detached));
  acceptor.reset();
  McpResult<std::string> code =
      std::unexpected(oauth_error("Callback channel closed unexpectedly"));
  {
    CallbackStopper stopper{signal, strand};
    auto receive = rx.recv();
    auto wait = base::within(std::move(receive), std::chrono::milliseconds(kCallbackWait));
    auto waited = co_await std::move(wait);
    if (!waited) {
      code = std::unexpected(
          oauth_error("OAuth callback timed out — no redirect received within 120s"));
    } else if (*waited) {
      code = std::move(**waited);
    }
  }

  McpResult<void> outcome = std::unexpected(oauth_error("unreachable"));
  if (code) {
    auto exchange = exchange_and_store(server_url, std::move(*code));
    outcome = co_await std::move(exchange);
  } else {
    outcome = std::unexpected(std::move(code.error()));
  }
  if (!outcome) {
    auto clear = clear_pending(csrf_state);
    co_await std::move(clear);
    co_return api_types::OAuthLoginResponse{.success = false, .error = outcome.error().to_string()};
  }
  co_return api_types::OAuthLoginResponse{.success = true, .error = std::nullopt};
}

namespace {

// One request to the token endpoint (RFC 6749 §4.1.3, §6): the grant's
// form with the client's authentication, the reply read as a token
// response; `what` names the grant in the error text.
base::Task<McpResult<OAuthTokenReply>> request_token(
    const OAuthClient& client, std::vector<std::pair<std::string_view, std::string_view>> form,
    std::string_view what) {
  auto http = McpOAuthService::build_no_redirect_client();
  if (!http) co_return std::unexpected(std::move(http.error()));
  base::http::ClientRequest request{.method = "POST", .url = client.token_endpoint};
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Accept", "application/json");
  authenticate_client(request, form, client);
  if (client.resource) form.emplace_back("resource", *client.resource);
  request.body = form_body(form);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOAuthRequestLimit);
  auto sent = co_await http->send(std::move(request));
  if (!sent) {
    std::string why =
        sent.error().kind == base::http::ClientError::Kind::Timeout
            ? fmt::format("Request failed: no answer within {}s", kOAuthRequestLimit.count())
            : "Request failed: " + sent.error().message;
    co_return std::unexpected(oauth_error(fmt::format("{} failed: {}", what, why)));
  }
  auto text = co_await body_text(*sent);
  if (!text) {
    co_return std::unexpected(
        oauth_error(fmt::format("{} failed: Request failed: {}", what, text.error())));
  }
  auto reply = parse_token_reply(sent->status(), *text);
  if (!reply) co_return std::unexpected(oauth_error(fmt::format("{} failed: {}", what, reply.error())));
  co_return std::move(*reply);
}

}  // namespace

base::Task<McpResult<void>> McpOAuthService::store_tokens(std::string server_url,
                                                          OAuthTokenReply reply,
                                                          std::string client_json) const {
  auto shared = shared_;
  std::optional<std::int64_t> expires_at;
  if (reply.expires_in) expires_at = common::now_ms() + *reply.expires_in * 1000;
  auto access = common::encrypt_string(reply.access_token, shared->secret_key);
  if (!access) {
    co_return std::unexpected(
        oauth_error(fmt::format("Failed to encrypt token: {}", access.error().message())));
  }
  std::optional<std::string> refresh;
  if (reply.refresh_token) {
    auto sealed = common::encrypt_string(*reply.refresh_token, shared->secret_key);
    if (!sealed) {
      co_return std::unexpected(
          oauth_error(fmt::format("Failed to encrypt token: {}", sealed.error().message())));
    }
    refresh = std::move(*sealed);
  }
  auto client = common::encrypt_string(client_json, shared->secret_key);
  if (!client) {
    co_return std::unexpected(
        oauth_error(fmt::format("Failed to encrypt token: {}", client.error().message())));
  }
  db::UpsertOAuthTokenParams row{.server_url = server_url,
                                 .access_token = std::move(*access),
                                 .refresh_token = std::move(refresh),
                                 .token_type = "bearer",
                                 .expires_at = expires_at,
                                 .client = std::move(*client)};
  auto upsert = shared->repo->upsert(std::move(row));
  auto stored = co_await std::move(upsert);
  if (!stored) co_return std::unexpected(McpError::Database(std::move(stored.error())));
  co_return McpResult<void>{};
}

base::Task<McpResult<void>> McpOAuthService::exchange_and_store(std::string server_url,
                                                                std::string code) const {
  auto shared = shared_;
  std::optional<PendingLogin> taken;
  {
    auto guard = co_await shared->pending->mutex.lock();
    taken = std::exchange(shared->pending->login, std::nullopt);
  }
  if (!taken) co_return std::unexpected(oauth_error("No pending login state"));
  if (auto checked = check_endpoints(*taken); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto requesting = request_token(taken->client,
                                  {{"grant_type", "authorization_code"},
                                   {"code", code},
                                   {"code_verifier", taken->pkce_verifier},
                                   {"redirect_uri", taken->redirect_uri}},
                                  "Token exchange");
  auto reply = co_await std::move(requesting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto storing = store_tokens(server_url, std::move(*reply), client_to_json(taken->client).dump());
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  base::log::debug(kOAuthTarget, "OAuth tokens stored successfully", {{"server_url", server_url}});
  co_return McpResult<void>{};
}

base::Task<std::optional<std::string>> McpOAuthService::access_token(std::string server_url) const {
  auto shared = shared_;
  // One refresh at a time: a rotating refresh token is good for one use.
  auto guard = co_await shared->refresh_mutex->lock();
  auto lookup = shared->repo->get_by_url(server_url);
  auto row = co_await std::move(lookup);
  if (!row || !*row) co_return std::nullopt;
  const auto& token = **row;
  auto access = common::decrypt_string(token.access_token, shared->secret_key);
  if (!access) co_return std::nullopt;
  const std::int64_t now = common::now_ms();
  const std::int64_t margin =
      std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshMargin).count();
  if (!token.expires_at || now + margin < *token.expires_at) co_return std::move(*access);

  std::optional<OAuthClient> client;
  if (token.client) {
    if (auto text = common::decrypt_string(*token.client, shared->secret_key)) {
      client = client_from_json(*text);
    }
  }
  std::optional<std::string> refresh;
  if (token.refresh_token) {
    if (auto text = common::decrypt_string(*token.refresh_token, shared->secret_key)) {
      refresh = std::move(*text);
    }
  }
  const bool still_valid = now < *token.expires_at;
  if (!client || !refresh) {
    if (still_valid) co_return std::move(*access);
    co_return std::nullopt;
  }
  auto requesting = request_token(*client, {{"grant_type", "refresh_token"},
                                            {"refresh_token", *refresh}},
                                  "Token refresh");
  auto reply = co_await std::move(requesting);
  if (!reply) {
    base::log::warn(kOAuthTarget, "OAuth token refresh failed",
                    {{"server_url", server_url}, {"error", reply.error().to_string()}});
    if (still_valid) co_return std::move(*access);
    co_return std::nullopt;
  }
  // A server that does not rotate refresh tokens sends none: the old one
  // stays good.
  if (!reply->refresh_token) reply->refresh_token = std::move(refresh);
  std::string fresh = reply->access_token;
  auto storing = store_tokens(server_url, std::move(*reply), client_to_json(*client).dump());
  if (auto stored = co_await std::move(storing); !stored) {
    base::log::warn(kOAuthTarget, "Refreshed OAuth token could not be stored",
                    {{"server_url", server_url}, {"error", stored.error().to_string()}});
  } else {
    base::log::debug(kOAuthTarget, "OAuth token refreshed", {{"server_url", server_url}});
  }
  co_return fresh;
}

base::Task<void> McpOAuthService::clear_pending(std::string csrf_state) const {
  auto shared = shared_;
  auto guard = co_await shared->pending->mutex.lock();
  if (shared->pending->login && shared->pending->login->csrf_state == csrf_state) {
    shared->pending->login.reset();
  }
}

base::Task<McpResult<bool>> McpOAuthService::has_valid_token(std::string server_url) const {
  auto shared = shared_;
  auto lookup = shared->repo->get_by_url(std::move(server_url));
  auto row = co_await std::move(lookup);
  if (!row) co_return std::unexpected(McpError::Database(std::move(row.error())));
  if (!*row) co_return false;
  if (!(*row)->expires_at) co_return true;
  co_return common::now_ms() < *(*row)->expires_at;
}

base::Task<McpResult<api_types::OAuthCheckStatusData>> McpOAuthService::check_oauth_status(
    std::string server_url) const {
  // The answer is what the next connection finds: a token that would be
  // refreshed before use is refreshed now.
  auto refreshing = access_token(server_url);
  (void)co_await std::move(refreshing);
  auto check = has_valid_token(std::move(server_url));
  auto valid = co_await std::move(check);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  co_return api_types::OAuthCheckStatusData{.authenticated = *valid};
}

base::Task<McpResult<void>> McpOAuthService::logout(std::string server_url) const {
  auto shared = shared_;
  auto remove = shared->repo->remove(server_url);
  auto removed = co_await std::move(remove);
  if (removed) {
    base::log::debug(kOAuthTarget, "OAuth token deleted", {{"server_url", server_url}});
    co_return McpResult<void>{};
  }
  if (removed.error().kind() == db::DbError::Kind::NotFound) {
    base::log::debug(kOAuthTarget, "No OAuth token to delete (idempotent)",
                     {{"server_url", server_url}});
    co_return McpResult<void>{};
  }
  co_return std::unexpected(McpError::Database(std::move(removed.error())));
}

base::Task<McpResult<std::vector<std::string>>> McpOAuthService::authenticated_urls() const {
  auto shared = shared_;
  auto list = shared->repo->list_authenticated_urls();
  auto urls = co_await std::move(list);
  if (!urls) co_return std::unexpected(McpError::Database(std::move(urls.error())));
  co_return std::move(*urls);
}

}  // namespace quroui::mcp
