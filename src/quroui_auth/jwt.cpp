#include "quroui_auth/jwt.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/hex.h"
#include "base/logging.h"
#include "quroui_auth/random.h"
#include "quroui_common/base64.h"

namespace quroui::auth {

namespace {

constexpr std::string_view kJwtTarget = "quroui_auth::jwt";
constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";
constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kBase64UrlAlphabet[(v >> 18) & 63];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    out += kBase64UrlAlphabet[(v >> 6) & 63];
    out += kBase64UrlAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = b(i) << 16;
    out += kBase64UrlAlphabet[(v >> 18) & 63];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kBase64UrlAlphabet[(v >> 18) & 63];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    out += kBase64UrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict base64url without padding: only the canonical encoding of some
// bytes is accepted (no padding, no stray bits in the last symbol), so one
// token has exactly one spelling and a revoked token cannot be re-spelled
// past the revocation list.
std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = symbol_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

AuthError verification_failed(std::string_view why) {
  return AuthError::TokenInvalid(fmt::format("JWT verification failed: {}", why));
}

// The "exp" claim of a token, read without checking anything else.
std::optional<std::int64_t> peek_expiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto parsed = base::parse_json(*payload);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  auto it = parsed->value.find("exp");
  if (it == parsed->value.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX / 2));
}

}  // namespace

std::string token_hash(std::string_view token) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return base::hex_lower(digest);
}

std::function<bool(const std::string&)> token_check(std::shared_ptr<const JwtService> jwt) {
  return
      [jwt = std::move(jwt)](const std::string& token) { return jwt->verify(token).has_value(); };
}

std::string generate_jwt_secret() {
  std::array<std::uint8_t, 64> bytes{};
  os_random_bytes(bytes);
  return common::base64_encode(bytes);
}

std::pair<std::string, bool> resolve_jwt_secret(std::optional<std::string> configured,
                                                std::optional<std::string> stored) {
  if (configured) return {std::move(*configured), false};
  if (stored) return {std::move(*stored), false};
  return {generate_jwt_secret(), true};
}

JwtService::JwtService(std::string secret, JwtOptions options)
    : secret_(std::move(secret)),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      revoked_(options.revoked ? std::move(options.revoked) : std::make_shared<RevokedTokens>()),
      sessions_valid_after_(options.sessions_valid_after) {}

std::int64_t JwtService::now_seconds() const {
  const std::int64_t ms = clock_();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::expected<std::string, AuthError> JwtService::sign(std::string_view user_id,
                                                       std::string_view username) const {
  const std::int64_t clock_now = now_seconds();
  if (clock_now < 0) {
    return std::unexpected(
        AuthError::TokenInvalid("System clock error: time is before the Unix epoch"));
  }
  // A login in the second that ended the sessions before it must count.
  const std::int64_t now = std::max(clock_now, sessions_valid_after_.load());
  TokenPayload claims{std::string(user_id),
                      std::string(username),
                      static_cast<std::uint64_t>(now),
                      static_cast<std::uint64_t>(now + kTokenLifetimeSeconds),
                      std::string(kJwtIssuer),
                      std::string(kJwtAudience),
                      random_hex(16)};
  std::string token = base64url_encode(kHeader);
  token += '.';
  token += base64url_encode(base::write_json(claims));
  std::string signature;
  {
    std::shared_lock lock(secret_mu_);
    signature = hmac_sha256(secret_, token);
  }
  token += '.';
  token += base64url_encode(signature);
  return token;
}

namespace {

// More than the leeway past "exp".
bool past_expiry(std::uint64_t exp, std::int64_t now) {
  return now > 0 && exp < static_cast<std::uint64_t>(now) &&
         static_cast<std::uint64_t>(now) - exp > static_cast<std::uint64_t>(kExpiryLeewaySeconds);
}

}  // namespace

std::expected<TokenPayload, AuthError> JwtService::verify(std::string_view token) const {
  std::optional<Verified> seen;
  {
    std::lock_guard lock(verified_mu_);
    if (auto it = verified_.find(token); it != verified_.end()) seen = it->second;
  }
  if (seen) {
    // Same order of checks as below; an expired token takes the full path,
    // which gives its answer.
    if (revoked_->contains(seen->digest) || ended_session(seen->claims)) {
      return std::unexpected(AuthError::TokenBlacklisted());
    }
    if (!past_expiry(seen->claims.exp, now_seconds())) return std::move(seen->claims);
  }
  std::string digest = seen ? std::move(seen->digest) : token_hash(token);
  std::uint64_t generation = 0;
  auto claims = verify_in_full(token, digest, generation);
  if (claims) remember(token, *claims, std::move(digest), generation);
  return claims;
}

void JwtService::remember(std::string_view token, const TokenPayload& claims, std::string digest,
                          std::uint64_t generation) const {
  std::lock_guard lock(verified_mu_);
  // Checked under a secret that has been rotated away since: not kept.
  if (generation != verified_generation_) return;
  if (verified_.size() >= kVerifiedCapacity) verified_.clear();
  verified_.insert_or_assign(std::string(token), Verified{claims, std::move(digest)});
}

std::expected<TokenPayload, AuthError> JwtService::verify_in_full(std::string_view token,
                                                                  const std::string& digest,
                                                                  std::uint64_t& generation) const {
  if (revoked_->contains(digest)) return std::unexpected(AuthError::TokenBlacklisted());

  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(verification_failed("InvalidToken"));
  }
  const std::string_view signed_part = token.substr(0, second);
  auto header_text = base64url_decode(token.substr(0, first));
  auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  auto signature = base64url_decode(token.substr(second + 1));
  if (!header_text || !payload_text || !signature) {
    return std::unexpected(verification_failed("Base64 error: invalid encoding"));
  }

  auto header = base::parse_json(*header_text);
  if (!header || !header->value.is_object()) {
    return std::unexpected(verification_failed("JSON error: invalid header"));
  }
  auto alg = header->value.find("alg");
  if (alg == header->value.end() || !alg->is_string() || *alg != "HS256") {
    return std::unexpected(verification_failed("InvalidAlgorithm"));
  }

  std::string expected_signature;
  {
    std::shared_lock lock(secret_mu_);
    expected_signature = hmac_sha256(secret_, signed_part);
    generation = secret_generation_;
  }
  if (signature->size() != expected_signature.size() ||
      CRYPTO_memcmp(signature->data(), expected_signature.data(), signature->size()) != 0) {
    return std::unexpected(verification_failed("InvalidSignature"));
  }

  auto parsed = base::parse_json(*payload_text);
  if (!parsed || !parsed->value.is_object()) {
    return std::unexpected(verification_failed("JSON error: claims are not an object"));
  }
  const auto& claims = parsed->value;
  auto exp = claims.find("exp");
  if (exp == claims.end()) return std::unexpected(verification_failed("MissingRequiredClaim(exp)"));
  if (!exp->is_number_unsigned()) {
    return std::unexpected(verification_failed("JSON error: invalid type for exp"));
  }
  const std::int64_t now = now_seconds();
  const std::uint64_t exp_value = exp->get<std::uint64_t>();
  if (past_expiry(exp_value, now)) return std::unexpected(AuthError::TokenExpired());
  auto iss = claims.find("iss");
  if (iss == claims.end() || !iss->is_string() || *iss != kJwtIssuer) {
    return std::unexpected(verification_failed("InvalidIssuer"));
  }
  auto aud = claims.find("aud");
  if (aud == claims.end() || !aud->is_string() || *aud != kJwtAudience) {
    return std::unexpected(verification_failed("InvalidAudience"));
  }
  auto payload = base::read_parsed<TokenPayload>(*parsed);
  if (!payload) {
    return std::unexpected(
        verification_failed(fmt::format("JSON error: {}", payload.error().message)));
  }
  if (ended_session(*payload)) return std::unexpected(AuthError::TokenBlacklisted());
  return std::move(*payload);
}

std::expected<JwtService::Accepted, AuthError> JwtService::verify_any(
    std::span<const std::string> tokens) const {
  std::optional<AuthError> first_failure;
  for (const auto& token : tokens) {
    auto claims = verify(token);
    if (claims) return Accepted{token, std::move(*claims)};
    if (!first_failure) first_failure = std::move(claims.error());
  }
  if (!first_failure) return std::unexpected(verification_failed("no token"));
  return std::unexpected(std::move(*first_failure));
}

void JwtService::set_revocation_listener(std::function<void()> listener) {
  revocation_listener_ = std::move(listener);
}

void JwtService::blacklist_token(std::string_view token) {
  const std::int64_t now = now_seconds();
  // A token can verify until its expiry plus the leeway, and none that this
  // service signs lives longer than the token lifetime from now.
  const std::int64_t longest = now + kTokenLifetimeSeconds + kExpiryLeewaySeconds;
  std::int64_t until = longest;
  if (auto exp = peek_expiry(token)) until = std::min(longest, *exp + kExpiryLeewaySeconds);
  revoked_->add(token_hash(token), until, now);
  if (revocation_listener_) revocation_listener_();
}

bool JwtService::ended_session(const TokenPayload& claims) const {
  const std::int64_t after = sessions_valid_after_.load();
  return after > 0 && claims.iat < static_cast<std::uint64_t>(after);
}

std::int64_t JwtService::end_sessions() {
  // The next second: a token issued earlier in this one may predate the
  // change, and sign() dates the ones after it no earlier than this.
  const std::int64_t after = now_seconds() + 1;
  std::int64_t seen = sessions_valid_after_.load();
  while (seen < after && !sessions_valid_after_.compare_exchange_weak(seen, after)) {
  }
  base::log::info(kJwtTarget, "sessions issued before now ended");
  if (revocation_listener_) revocation_listener_();
  return std::max(seen, after);
}

std::optional<std::int64_t> token_lapse_second(std::string_view token) {
  auto exp = peek_expiry(token);
  if (!exp) return std::nullopt;
  return *exp + kExpiryLeewaySeconds + 1;
}

std::expected<std::string, AuthError> JwtService::rotate_secret() {
  std::string fresh = generate_jwt_secret();
  {
    std::unique_lock lock(secret_mu_);
    secret_ = fresh;
    ++secret_generation_;
    // Before the new secret is in use by anyone: nothing verified under the
    // old one is answered from the memo once rotation returns.
    std::lock_guard memo(verified_mu_);
    verified_.clear();
    verified_generation_ = secret_generation_;
  }
  base::log::info(kJwtTarget, "JWT secret rotated; all existing tokens invalidated");
  if (revocation_listener_) revocation_listener_();
  return fresh;
}

}  // namespace quroui::auth
