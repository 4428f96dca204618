// McpOAuthService: logs the user in to a remote MCP server with OAuth 2.0
// as MCP clients do (authorization code with PKCE S256), stores the tokens
// encrypted in `oauth_tokens` with the client that got them, hands out the
// token for a server's connections (refreshed before it runs out), answers
// whether a URL holds a usable token, lists the URLs that hold one and logs
// out.
//
// A login runs inside its request: discovery (the server's 401 challenge
// and RFC 9728 protected-resource metadata name the authorization server;
// its RFC 8414 or OpenID Connect metadata is looked for with the
// well-known path inserted before the issuer's path, then at the root),
// dynamic client registration (RFC 7591) where the server offers it (the
// public client "quroui" otherwise; a registered client is kept and used
// again), a one-shot listener on 127.0.0.1, the browser opened on the
// authorization URL (http or https only; with the RFC 8707 resource), at
// most 120 s for the redirect, the code exchanged on a client that follows
// no redirect, the tokens stored. Discovery GETs and the token POST are bounded at 30 s each. One
// pending-login slot: only the latest login's redirect can succeed. The
// listener never outlives its login, also when the request is abandoned
// (the route cancels the handler on disconnect). Codes and tokens reach no
// log line and no answer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/task.h"
#include "quroui_api_types/mcp.h"
#include "quroui_db/repository/oauth_token_repository.h"
#include "quroui_mcp/error.h"

namespace quroui::mcp {

// Opens a URL with the desktop's default handler and returns at once.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // The error text when the handler could not be started.
  virtual std::expected<void, std::string> open_detached(const std::string& url) const = 0;
};

// `xdg-open URL` (the URL as one argument), started through the process
// builder in a session of its own and not waited for (but reaped): its
// standard streams are the null device, it gets no other descriptor of the
// server's, and the server's secrets stay out of its environment.
class XdgOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open_detached(const std::string& url) const override;
};

// The discovery document's endpoints (other members ignored).
struct OAuthServerMetadata {
  std::string authorization_endpoint;
  std::string token_endpoint;
  // Where clients register themselves (RFC 7591), when the server offers it.
  std::optional<std::string> registration_endpoint = std::nullopt;
  // The PKCE methods the server names, when it names them.
  std::optional<std::vector<std::string>> code_challenge_methods = std::nullopt;
};

// A protected resource's metadata (RFC 9728): the resource it describes and
// the authorization servers it trusts, first preferred.
struct OAuthResourceMetadata {
  std::optional<std::string> resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
};

// What a Bearer challenge (WWW-Authenticate) tells a client about where to
// log in (RFC 9728 §5.1, RFC 6750 §3).
struct BearerChallenge {
  std::optional<std::string> resource_metadata;
  std::optional<std::string> scope;
};

// The client an authorization server registered (RFC 7591 §3.2.1).
struct OAuthRegisteredClient {
  std::string client_id;
  std::optional<std::string> client_secret;
  // "none", "client_secret_post" or "client_secret_basic".
  std::string token_endpoint_auth_method = "none";
};

// A token response (RFC 6749 §5.1).
struct OAuthTokenReply {
  std::string access_token;
  std::string token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> refresh_token;
};

// The code and state of the browser's redirect.
struct OAuthCallback {
  std::string code;
  std::string state;
};

class McpOAuthService {
 public:
  using SecretKey = std::array<std::uint8_t, 32>;

  McpOAuthService(std::shared_ptr<db::IOAuthTokenRepository> repo, base::http::Client http,
                  SecretKey secret_key,
                  std::shared_ptr<const UrlOpener> opener = std::make_shared<XdgOpener>());

  // A server whose metadata cannot be read (discovery fails) and the
  // failures after the browser step are {success:false, error:"OAuth error:
  // …"}, the later ones with the pending state cleared; the other failures
  // before the browser step (an endpoint that is not a web URL, the
  // callback listener) are the McpError.
  base::Task<McpResult<api_types::OAuthLoginResponse>> login(std::string server_url) const;
  base::Task<McpResult<api_types::OAuthCheckStatusData>> check_oauth_status(
      std::string server_url) const;
  // A row with no expiry, or one expiring strictly after now.
  base::Task<McpResult<bool>> has_valid_token(std::string server_url) const;
  // Idempotent: no row is success.
  base::Task<McpResult<void>> logout(std::string server_url) const;
  // Every stored URL, oldest first, expired ones included.
  base::Task<McpResult<std::vector<std::string>>> authenticated_urls() const;
  // Empties the slot when it still holds the login of `csrf_state`.
  base::Task<void> clear_pending(std::string csrf_state) const;

  // A fresh client that follows no redirect.
  static McpResult<base::http::Client> build_no_redirect_client();

  // The access token to send to `server_url` (the URL exactly as the login
  // was given it), none when there is no usable one. A token with less than
  // a minute left is refreshed first (refresh_token grant, with the client
  // that got it); a failed refresh keeps a token that has not expired yet.
  // Refreshes run one at a time.
  base::Task<std::optional<std::string>> access_token(std::string server_url) const;

  struct Shared;

 private:
  // Takes the pending login out of the slot, exchanges `code` for tokens
  // and stores them encrypted.
  base::Task<McpResult<void>> exchange_and_store(std::string server_url, std::string code) const;
  // Stores a token answer for `server_url`, encrypted, with the client (a
  // JSON text) that got it.
  base::Task<McpResult<void>> store_tokens(std::string server_url, OAuthTokenReply reply,
                                           std::string client_json) const;
  // The decrypted client kept with the URL's token, if any.
  base::Task<std::optional<std::string>> stored_client_text(std::string server_url) const;

  std::shared_ptr<Shared> shared_;
};

// The first request line's target query: "code" and "state" (last value
// wins, decoded); OAuth "Empty HTTP request", "Malformed HTTP request
// line", "No query parameters in callback", "Missing 'code' in callback",
// "Missing 'state' in callback".
McpResult<OAuthCallback> parse_callback_query(std::string_view request);

// application/x-www-form-urlencoded value decoding; a "%" without two hex
// digits stays; invalid UTF-8 becomes U+FFFD.
std::string url_decode(std::string_view text);

// A discovery document: a JSON object with string "authorization_endpoint"
// and "token_endpoint"; the reader's message otherwise.
std::expected<OAuthServerMetadata, std::string> parse_oauth_metadata(std::string_view body);

// A protected-resource metadata document: a JSON object whose
// "authorization_servers" holds at least one string; the reader's message
// otherwise.
std::expected<OAuthResourceMetadata, std::string> parse_resource_metadata(std::string_view body);

// The parameters of the Bearer challenge among the challenges of a
// WWW-Authenticate value; nothing when there is none.
BearerChallenge parse_bearer_challenge(std::string_view www_authenticate);

// A registration endpoint's answer: with a 2xx status a JSON object with a
// string "client_id"; the error response "error[: error_description]" or
// the description of what is wrong otherwise.
std::expected<OAuthRegisteredClient, std::string> parse_registration_reply(int status,
                                                                           std::string_view body);

// Where a resource's metadata may be (RFC 9728 §3.1): the well-known path
// inserted before the resource's path, then at the root of its origin. None
// for a URL that is not http(s).
std::vector<std::string> resource_metadata_urls(std::string_view resource_url);
// Where an authorization server's metadata may be, for its issuer URL, in
// the order MCP clients look: RFC 8414 and OpenID Connect with the
// well-known path inserted before the issuer's path, OpenID Connect after
// it, then both at the root.
std::vector<std::string> authorization_metadata_urls(std::string_view issuer);

// A token endpoint's answer: with a 2xx status the token response, else (or
// when it has no token) the error response "error[: error_description]";
// the description of what is wrong otherwise.
std::expected<OAuthTokenReply, std::string> parse_token_reply(int status, std::string_view body);

}  // namespace quroui::mcp
