// Session tokens of the web UI: JSON Web Tokens signed with HMAC-SHA-256
// under one server-wide secret, living 24 hours, checked with 60 seconds of
// leeway on expiry. Revoked tokens are refused by the digest of their text.
//
//   auto revoked = RevokedTokens::open(data_dir / kRevokedTokensFileName, now_s);
//   auto jwt = std::make_shared<JwtService>(secret, JwtOptions{.revoked = *revoked});
//   auto token = jwt->sign(user.id, user.username);
//   auto claims = jwt->verify(*token);
//
// Thread-safe: any number of callers sign, verify and revoke at once. The
// secret sits behind a reader-writer lock; rotation takes it exclusively.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/record.h"
#include "quroui_auth/clock.h"
#include "quroui_auth/error.h"
#include "quroui_auth/revocation.h"

namespace quroui::auth {

inline constexpr std::string_view kJwtIssuer = "quroui";
inline constexpr std::string_view kJwtAudience = "quroui-webui";
inline constexpr std::int64_t kTokenLifetimeSeconds = 86400;
inline constexpr std::int64_t kExpiryLeewaySeconds = 60;

// The claims of a session token, written in this key order.
struct TokenPayload {
  std::string user_id;
  std::string username;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  std::string iss;
  std::string aud;
  // A random id of the login (RFC 7519 "jti"), so that two logins of one
  // user in the same second get different tokens and revoking one leaves
  // the other. Tokens issued before it existed carry none and stay valid.
  std::optional<std::string> jti;

  friend bool operator==(const TokenPayload&, const TokenPayload&) = default;
};
constexpr auto json_record(base::Tag<TokenPayload>) {
  using R = TokenPayload;
  return base::record<R>("TokenPayload", base::field("user_id", &R::user_id),
                         base::field("username", &R::username), base::field("iat", &R::iat),
                         base::field("exp", &R::exp), base::field("iss", &R::iss),
                         base::field("aud", &R::aud), base::optional("jti", &R::jti));
}

struct JwtOptions {
  Clock clock = system_clock();
  // Where revoked tokens are remembered; null: a fresh in-memory set.
  std::shared_ptr<RevokedTokens> revoked;
  // No token issued ("iat") before this second counts: the sessions that
  // a password change ended, as the database keeps them across restarts.
  std::int64_t sessions_valid_after = 0;
};

class JwtService {
 public:
  explicit JwtService(std::string secret, JwtOptions options = {});

  // A token for the user, issued now and expiring in 24 hours, with an id
  // of its own (no two calls give the same token). TokenInvalid
  // "System clock error: …" when the clock reads before the epoch.
  std::expected<std::string, AuthError> sign(std::string_view user_id,
                                             std::string_view username) const;

  // The claims of a valid token. Checked in this order: revoked
  // (TokenBlacklisted, whatever else is wrong with it); then the form, the
  // algorithm (HS256 only), the signature, expiry (TokenExpired once more
  // than 60 s past "exp"), issuer, audience and the claims' shape, each
  // failure TokenInvalid "JWT verification failed: …".
  std::expected<TokenPayload, AuthError> verify(std::string_view token) const;

  // The first of `tokens` that verifies, with its claims; otherwise the
  // failure of the first one (TokenInvalid when there is none). A request
  // may carry a cookie of our name set by another page before ours (see
  // extract_cookie_values), which must not shut the user out.
  struct Accepted {
    std::string token;
    TokenPayload claims;
  };
  std::expected<Accepted, AuthError> verify_any(std::span<const std::string> tokens) const;

  // Revokes `token` (any text) until it would have expired anyway.
  void blacklist_token(std::string_view token);

  // Ends every session issued until now, whatever secret signed it, and
  // answers the second from which tokens count again, for the caller to
  // persist (so that a restart keeps them ended).
  // Tokens signed from here on are dated no earlier than that second, so a
  // login right after the change (in the same second) still counts.
  std::int64_t end_sessions();

  // Replaces the secret with a new random one, which the caller persists,
  // and returns it. Every token signed before stops verifying.
  std::expected<std::string, AuthError> rotate_secret();

  // Called after every revocation and rotation, once the change holds (so
  // that whatever the listener verifies sees it), on the revoking thread:
  // the realtime hub ends the sockets of the sessions that ended. Set once,
  // before the service is shared.
  void set_revocation_listener(std::function<void()> listener);

 private:
  // A token that passed every check under the current secret: its claims
  // and its digest. A client sends the same token with every request, so a
  // repeat skips the decoding, the signature and the claims' parse; the
  // revocation and expiry checks still run each time.
  struct Verified {
    TokenPayload claims;
    std::string digest;
  };
  static constexpr std::size_t kVerifiedCapacity = 4096;

  std::int64_t now_seconds() const;
  // Issued before the sessions were last ended.
  bool ended_session(const TokenPayload& claims) const;
  // verify() without the memo; `generation` is the secret's under which
  // the signature was checked.
  std::expected<TokenPayload, AuthError> verify_in_full(std::string_view token,
                                                        const std::string& digest,
                                                        std::uint64_t& generation) const;
  void remember(std::string_view token, const TokenPayload& claims, std::string digest,
                std::uint64_t generation) const;

  mutable std::shared_mutex secret_mu_;
  std::string secret_;
  std::uint64_t secret_generation_ = 0;  // guarded by secret_mu_; moves on rotation
  Clock clock_;
  std::shared_ptr<RevokedTokens> revoked_;
  std::atomic<std::int64_t> sessions_valid_after_{0};
  std::function<void()> revocation_listener_;
  mutable std::mutex verified_mu_;
  // Tokens of secret generation verified_generation_; guarded by verified_mu_.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  mutable std::unordered_map<std::string, Verified, TextHash, std::equal_to<>> verified_;
  mutable std::uint64_t verified_generation_ = 0;  // guarded by verified_mu_
};

// The token check of the WebSocket endpoint outside local mode: true exactly
// when `verify` accepts the token (the claims are dropped).
std::function<bool(const std::string&)> token_check(std::shared_ptr<const JwtService> jwt);

// The first second (since the epoch) at which `token` no longer verifies
// by age alone: its "exp", the leeway, and one more; nullopt when it has
// no readable "exp". Nothing else of the token is checked.
std::optional<std::int64_t> token_lapse_second(std::string_view token);

// SHA-256 of the token's bytes as 64 lowercase hexadecimal characters.
std::string token_hash(std::string_view token);

// 64 random bytes in padded standard Base64 (88 characters).
std::string generate_jwt_secret();

// The secret to use at start-up: `configured` when present, else `stored`
// when present, else a new one (generated = true).
std::pair<std::string, bool> resolve_jwt_secret(std::optional<std::string> configured,
                                                std::optional<std::string> stored);

}  // namespace quroui::auth
