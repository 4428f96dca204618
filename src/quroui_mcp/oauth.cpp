#include "quroui_mcp/oauth.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <thread>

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

extern char** environ;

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

struct PendingLogin {
  std::string csrf_state;
  std::string pkce_verifier;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string redirect_uri;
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

std::string authorization_url(const PendingLogin& login, std::string_view challenge) {
  std::string url = login.authorization_endpoint;
  std::string fragment;
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  char joiner = url.find('?') == std::string::npos ? '?' : '&';
  if (url.back() == '?' || url.back() == '&') joiner = '\0';
  if (joiner != '\0') url += joiner;
  url += form_body({{"response_type", "code"},
                    {"client_id", kClientId},
                    {"state", login.csrf_state},
                    {"code_challenge", challenge},
                    {"code_challenge_method", "S256"},
                    {"redirect_uri", login.redirect_uri}});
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

base::Task<McpResult<OAuthServerMetadata>> discover_endpoints(base::http::Client http,
                                                              std::string server_url) {
  std::string base = server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto rfc8414 = fetch_metadata(http, base + "/.well-known/oauth-authorization-server");
  auto first = co_await std::move(rfc8414);
  if (first) {
    base::log::debug(kOAuthTarget, "Discovered OAuth metadata via RFC 8414",
                     {{"server_url", server_url}});
    co_return std::move(*first);
  }
  auto oidc = fetch_metadata(http, base + "/.well-known/openid-configuration");
  auto second = co_await std::move(oidc);
  if (second) {
    base::log::debug(kOAuthTarget, "Discovered OAuth metadata via OIDC",
                     {{"server_url", server_url}});
    co_return std::move(*second);
  }
  co_return std::unexpected(oauth_error(fmt::format(
      "Failed to discover OAuth endpoints for '{}': no .well-known/oauth-authorization-server or "
      ".well-known/openid-configuration found",
      server_url)));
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the browser outlives nothing of ours.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The server's secrets stay behind.
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("JWT_SECRET=")) continue;
    env_text.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(common::os_error_text(rc));
  // Reaped in the background; nobody waits for the browser.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

base::Task<McpResult<api_types::OAuthLoginResponse>> McpOAuthService::login(
    std::string server_url) const {
  auto shared = shared_;
  auto discover = discover_endpoints(shared->http, server_url);
  auto metadata = co_await std::move(discover);
  // A server without readable metadata is a login that failed, not a fault
  // of ours: the user learns why, as for a failure at the browser step.
  if (!metadata) {
    co_return api_types::OAuthLoginResponse{.success = false,
                                            .error = metadata.error().to_string()};
  }
  PendingLogin login{.csrf_state = {},
                     .pkce_verifier = {},
                     .authorization_endpoint = std::move(metadata->authorization_endpoint),
                     .token_endpoint = std::move(metadata->token_endpoint),
                     .redirect_uri = {}};
  if (auto checked = check_endpoints(login); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  boost::system::error_code ec;
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  if (acceptor->open(loopback.protocol(), ec); !ec) acceptor->bind(loopback, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return std::unexpected(
        oauth_error(fmt::format("Failed to bind callback server: {}", ec.message())));
  }
  auto local = acceptor->local_endpoint(ec);
  if (ec) {
    co_return std::unexpected(
        oauth_error(fmt::format("Failed to get callback port: {}", ec.message())));
  }
  login.redirect_uri = fmt::format("http://127.0.0.1:{}/callback", local.port());
  if (auto checked = check_endpoints(login); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto verifier = random_token(32);
  auto state = random_token(16);
  if (!verifier || !state) {
    co_return std::unexpected(oauth_error("Failed to generate random login values"));
  }
  login.pkce_verifier = std::move(*verifier);
  login.csrf_state = std::move(*state);
  const std::string url = authorization_url(login, s256_challenge(login.pkce_verifier));
  const std::string csrf_state = login.csrf_state;
  {
    auto guard = co_await shared->pending->mutex.lock();
    shared->pending->login = std::move(login);
  }

  base::log::debug(kOAuthTarget, "Opening browser for OAuth authorization", {{"url", url}});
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
  auto client = build_no_redirect_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  base::http::ClientRequest request{.method = "POST", .url = taken->token_endpoint};
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Accept", "application/json");
  request.body = form_body({{"grant_type", "authorization_code"},
                            {"code", code},
                            {"code_verifier", taken->pkce_verifier},
                            {"client_id", kClientId},
                            {"redirect_uri", taken->redirect_uri}});
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOAuthRequestLimit);
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    std::string why =
        sent.error().kind == base::http::ClientError::Kind::Timeout
            ? fmt::format("Request failed: no answer within {}s", kOAuthRequestLimit.count())
            : "Request failed: " + sent.error().message;
    co_return std::unexpected(oauth_error(fmt::format("Token exchange failed: {}", why)));
  }
  auto text = co_await body_text(*sent);
  if (!text) {
    co_return std::unexpected(
        oauth_error(fmt::format("Token exchange failed: Request failed: {}", text.error())));
  }
  auto reply = parse_token_reply(sent->status(), *text);
  if (!reply) {
    co_return std::unexpected(oauth_error(fmt::format("Token exchange failed: {}", reply.error())));
  }

  std::optional<std::int64_t> expires_at;
  if (reply->expires_in) expires_at = common::now_ms() + *reply->expires_in * 1000;
  auto access = common::encrypt_string(reply->access_token, shared->secret_key);
  if (!access) {
    co_return std::unexpected(
        oauth_error(fmt::format("Failed to encrypt token: {}", access.error().message())));
  }
  std::optional<std::string> refresh;
  if (reply->refresh_token) {
    auto sealed = common::encrypt_string(*reply->refresh_token, shared->secret_key);
    if (!sealed) {
      co_return std::unexpected(
          oauth_error(fmt::format("Failed to encrypt token: {}", sealed.error().message())));
    }
    refresh = std::move(*sealed);
  }
  db::UpsertOAuthTokenParams row{.server_url = server_url,
                                 .access_token = std::move(*access),
                                 .refresh_token = std::move(refresh),
                                 .token_type = "bearer",
                                 .expires_at = expires_at};
  auto upsert = shared->repo->upsert(std::move(row));
  auto stored = co_await std::move(upsert);
  if (!stored) co_return std::unexpected(McpError::Database(std::move(stored.error())));
  base::log::debug(kOAuthTarget, "OAuth tokens stored successfully", {{"server_url", server_url}});
  co_return McpResult<void>{};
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
