// A remote MCP server behind OAuth, played on loopback as the RFCs have it,
// so that a client's login is judged by what a real authorization server
// refuses:
//   - the MCP endpoint (`resource_path`, "/mcp") answers 401 with a Bearer
//     challenge unless the request carries an access token it issued and
//     that has not expired; with one it answers initialize and tools/list;
//   - its protected-resource metadata (RFC 9728) sits only where the
//     well-known path is inserted before the resource's path, and names the
//     authorization server "<origin>/tenant", whose metadata (RFC 8414)
//     sits only at "/.well-known/oauth-authorization-server/tenant": a
//     client that looks at the root or below the resource finds nothing;
//   - with `registration` the server registers clients (RFC 7591) and knows
//     no other: an authorization request with an unregistered client id or
//     a redirect URI the client did not register is refused with a page (no
//     redirect, RFC 6749 §4.1.2.1); without it the one public client
//     "quroui" is known, with any loopback redirect URI (RFC 8252 §7.3);
//   - the token endpoint refuses an unknown client (invalid_client), a
//     code that is unknown, used, another client's or for another redirect
//     URI, and a PKCE verifier whose S256 digest is not the challenge
//     (invalid_grant); refresh tokens are rotated (the old one is refused
//     afterwards);
//   - the first access token lives `first_token_seconds` (0: expired at
//     once), later ones an hour.
// Every refusal is recorded with its reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_http_server.h"

namespace quroui::testkit {

class OAuthStandIn {
 public:
  struct Options {
    bool registration = true;
    int first_token_seconds = 3600;
    // The 401 names the metadata's URL (RFC 9728 §5.1).
    bool challenge_names_metadata = true;
  };

  explicit OAuthStandIn(Options options);
  OAuthStandIn() : OAuthStandIn(Options{}) {}

  // The MCP endpoint's URL.
  std::string resource_url() const { return server_.url("/mcp"); }
  std::string origin() const { return server_.url(""); }
  std::vector<std::string> heads() const { return server_.heads(); }

  std::vector<std::string> refusals() const;
  int registrations() const;
  // The grants the token endpoint honoured, in order
  // ("authorization_code", "refresh_token").
  std::vector<std::string> grants() const;
  // The query of the last authorization request, decoded.
  std::map<std::string, std::string> last_authorization() const;
  // The access tokens the MCP endpoint accepted, in order.
  std::vector<std::string> accepted_tokens() const;
  // Forgets every registered client, as a server whose registrations
  // expired or were purged does.
  void forget_clients();

  // What a browser does with an authorization URL: GETs it and, when the
  // answer redirects, GETs the Location (on loopback). The last answer.
  static std::string browse(const std::string& url);
  // The PKCE S256 challenge of `verifier` (RFC 7636 §4.2).
  static std::string s256(std::string_view verifier);
  // The decoded pairs of an application/x-www-form-urlencoded text.
  static std::map<std::string, std::string> form_of(std::string_view text);

 private:
  struct Client {
    std::set<std::string> redirect_uris;
  };
  struct Code {
    std::string client_id, redirect_uri, challenge;
    bool used = false;
  };
  struct Access {
    std::chrono::steady_clock::time_point expires;
  };

  void serve(int fd, const LoopbackHttpServer::Request& request);
  std::string answer_resource(const LoopbackHttpServer::Request& request);
  std::string answer_register(const LoopbackHttpServer::Request& request);
  std::string answer_authorize(const LoopbackHttpServer::Request& request);
  std::string answer_token(const LoopbackHttpServer::Request& request);
  std::string issue_tokens(const std::string& client_id);
  std::string refuse(int status, std::string error, std::string why);
  bool redirect_allowed(const std::string& client_id, const std::string& uri) const;

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Client> clients_;
  std::map<std::string, Code> codes_;
  std::map<std::string, Access> access_;
  std::map<std::string, std::string> refresh_;  // refresh token -> client id
  std::vector<std::string> refusals_;
  std::vector<std::string> grants_;
  std::vector<std::string> accepted_;
  std::map<std::string, std::string> last_authorization_;
  int registrations_ = 0;
  int issued_ = 0;
  LoopbackHttpServer server_;
};

}  // namespace quroui::testkit
