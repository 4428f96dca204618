// McpOAuthService: logs the user in to a remote MCP server with OAuth 2.0
// (authorization code with PKCE S256, public client "quroui"), stores the
// tokens encrypted in `oauth_tokens`, answers whether a URL holds a usable
// token, lists the URLs that hold one and logs out.
//
// A login runs inside its request: discovery (RFC 8414, then OpenID
// Connect), a one-shot listener on 127.0.0.1, the browser opened on the
// authorization URL (http or https only), at most 120 s for the redirect,
// the code exchanged on a client that follows no redirect, the tokens
// stored. Discovery GETs and the token POST are bounded at 30 s each. One
// pending-login slot: only the latest login's redirect can succeed. The
// listener never outlives its login, also when the request is abandoned
// (the route cancels the handler on disconnect). Codes and tokens reach no
// log line and no answer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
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

// `xdg-open URL` (the URL as one argument), started in a session of its
// own and not waited for; its output goes nowhere.
class XdgOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open_detached(const std::string& url) const override;
};

// The discovery document's two endpoints (other members ignored).
struct OAuthServerMetadata {
  std::string authorization_endpoint;
  std::string token_endpoint;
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

  struct Shared;

 private:
  // Takes the pending login out of the slot, exchanges `code` for tokens
  // and stores them encrypted.
  base::Task<McpResult<void>> exchange_and_store(std::string server_url, std::string code) const;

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

// A token endpoint's answer: with a 2xx status the token response, else (or
// when it has no token) the error response "error[: error_description]";
// the description of what is wrong otherwise.
std::expected<OAuthTokenReply, std::string> parse_token_reply(int status, std::string_view body);

}  // namespace quroui::mcp
