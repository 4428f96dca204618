// Google OAuth 2.0 access tokens for the Vertex AI provider: where they come
// from (a service-account key file or the user's application default
// credentials), how one is fetched, and the per-provider cache that keeps
// the last one until shortly before it expires.
//
//   GoogleAccessTokens tokens(VertexCredentialSource::from_config(path), client,
//                             std::string(kGoogleOAuthTokenUrl));
//   auto token = co_await tokens.get_access_token();   // "Bearer " + *token
//
// Every failure is a ProviderError::Connection whose text names the step
// ("Failed to read key file: …", "Token parse error: …"). No text of these
// errors, and no log line, carries the private key, the client secret, the
// refresh token or an access token.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http_client.h"
#include "base/record.h"
#include "base/task.h"
#include "quro_providers/provider.h"

namespace quro::providers {

// The scope every Vertex access token is asked for.
inline constexpr std::string_view kCloudPlatformScope =
    "https://www.googleapis.com/auth/cloud-platform";
// The token endpoint of the refresh grant (application default credentials).
inline constexpr std::string_view kGoogleOAuthTokenUrl = "https://oauth2.googleapis.com/token";
// A cached token with this many seconds left, or fewer, is not used.
inline constexpr std::uint64_t kTokenExpiryMarginSeconds = 60;
// The lifetime asked for in an assertion, and assumed when an answer has no
// "expires_in".
inline constexpr std::uint64_t kTokenLifetimeSeconds = 3600;

// Where a provider's access tokens come from; fixed when it is built.
struct VertexCredentialSource {
  // A service-account key file, used exactly as written: no "~" expansion,
  // a relative path resolves against the working directory.
  struct KeyFile {
    std::string path;
    friend bool operator==(const KeyFile&, const KeyFile&) = default;
  };
  // "<home>/.config/gcloud/application_default_credentials.json", the file
  // `gcloud auth application-default login` writes.
  struct ApplicationDefault {
    friend bool operator==(const ApplicationDefault&, const ApplicationDefault&) = default;
  };

  std::variant<KeyFile, ApplicationDefault> kind;

  // The key file when one is configured, else the application default.
  static VertexCredentialSource from_config(std::optional<std::string> credentials_file);

  friend bool operator==(const VertexCredentialSource&, const VertexCredentialSource&) = default;
};

// The last access token and its expiry in seconds since the Unix epoch.
struct CachedToken {
  std::string access_token;
  std::uint64_t expires_at = 0;
};

// The members of a service-account key file that are used; all required.
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM form of an RSA private key
  std::string token_uri;    // where the assertion is posted
};

constexpr auto json_record(base::Tag<ServiceAccountKey>) {
  using R = ServiceAccountKey;
  return base::record<R>("ServiceAccountKey", base::field("client_email", &R::client_email),
                         base::field("private_key", &R::private_key),
                         base::field("token_uri", &R::token_uri));
}

// The members of an application default credentials file that are used;
// all required (a service-account key in that place does not qualify).
struct AdcCredentials {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

constexpr auto json_record(base::Tag<AdcCredentials>) {
  using R = AdcCredentials;
  return base::record<R>("AdcCredentials", base::field("client_id", &R::client_id),
                         base::field("client_secret", &R::client_secret),
                         base::field("refresh_token", &R::refresh_token));
}

// The claim set of a service-account assertion, written in this order.
struct JwtClaims {
  std::string iss;
  std::string scope;
  std::string aud;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;

  friend bool operator==(const JwtClaims&, const JwtClaims&) = default;
};

constexpr auto json_record(base::Tag<JwtClaims>) {
  using R = JwtClaims;
  return base::record<R>("JwtClaims", base::field("iss", &R::iss), base::field("scope", &R::scope),
                         base::field("aud", &R::aud), base::field("iat", &R::iat),
                         base::field("exp", &R::exp));
}

// Every token answer; other members (token_type, scope, id_token) ignored.
struct GoogleTokenResponse {
  std::string access_token;
  std::uint64_t expires_in = kTokenLifetimeSeconds;
};

constexpr auto json_record(base::Tag<GoogleTokenResponse>) {
  using R = GoogleTokenResponse;
  return base::record<R>("GoogleTokenResponse", base::field("access_token", &R::access_token),
                         base::with_default("expires_in", &R::expires_in));
}

// Readers of the three outside texts. The error is the reason, made only of
// fixed words, the record's own names and counts, so that it never quotes a
// value or a key of the text: a syntax error gives its line, column and kind
// ("invalid JSON at line 3, column 18: unterminated string"), a record error
// the field the record names, the kind of value found and what was expected
// ("invalid type: integer, expected a string at /private_key",
// "missing field `token_uri`").
std::expected<ServiceAccountKey, std::string> read_service_account_key(std::string_view text);
std::expected<AdcCredentials, std::string> read_adc_credentials(std::string_view text);
std::expected<GoogleTokenResponse, std::string> read_token_response(std::string_view text);

// The claims of a fresh assertion for `key` made at `now`: issued by the
// key's account for the cloud-platform scope, addressed to its token_uri,
// valid for an hour.
JwtClaims service_account_claims(const ServiceAccountKey& key, std::uint64_t now);

// The compact RS256 JWT over `claims` (header {"alg":"RS256","typ":"JWT"}).
// Fails with Connection "Invalid RSA key: …" when `private_key_pem` holds no
// PEM RSA private key (an encrypted one included: nothing asks for a
// passphrase), and "JWT encode error: …" when signing fails.
std::expected<std::string, ProviderError> sign_assertion(const JwtClaims& claims,
                                                         std::string_view private_key_pem);

// application/x-www-form-urlencoded text of `fields`, in their order.
std::string form_encode(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// The last token of one provider behind a plain mutex, which is held only to
// read or replace the entry (never across a network or file wait). A
// std::mutex cannot be left poisoned, so looking up or storing never fails.
class TokenCache {
 public:
  // A copy of the cached token when its expiry lies more than 60 s after
  // `now`.
  std::optional<std::string> usable(std::uint64_t now) const;
  // Replaces the entry: `token`, expiring `expires_in` seconds after
  // `fetched_at` (saturating).
  void store(std::string token, std::uint64_t fetched_at, std::uint64_t expires_in);
  // A copy of the entry, for tests.
  std::optional<CachedToken> entry() const;

 private:
  mutable std::mutex mu_;
  std::optional<CachedToken> entry_;
};

// One fetched token and its lifetime in seconds.
struct FetchedToken {
  std::string access_token;
  std::uint64_t expires_in = 0;
};

// The access tokens of one provider: its credential source, its HTTP client
// and its cache. Every token request is limited to 30 s.
class GoogleAccessTokens {
 public:
  // `adc_token_url` is the endpoint of the refresh grant (the Google OAuth
  // host's "/token"; tests point it elsewhere).
  GoogleAccessTokens(VertexCredentialSource credentials, base::http::Client client,
                     std::string adc_token_url);

  // The cached token while it has more than 60 s left, else a fresh one
  // from the source, which then replaces the cached one. Concurrent calls
  // that find no usable token each fetch their own; the last to finish
  // stays cached. A failed fetch leaves the cache as it was.
  base::Task<std::expected<std::string, ProviderError>> get_access_token() const;

  // Reads the key file, signs a new assertion and exchanges it at the key's
  // token_uri ("grant_type", "assertion").
  base::Task<std::expected<FetchedToken, ProviderError>> get_service_account_token(
      std::string key_path) const;
  // Reads the application default credentials file and posts the refresh
  // grant ("client_id", "client_secret", "refresh_token", "grant_type").
  base::Task<std::expected<FetchedToken, ProviderError>> get_adc_token() const;

  const VertexCredentialSource& credentials() const { return credentials_; }
  const TokenCache& cache() const { return cache_; }

 private:
  // The fetch of the configured source.
  base::Task<std::expected<FetchedToken, ProviderError>> fetch_from_source() const;

  VertexCredentialSource credentials_;
  base::http::Client client_;
  std::string adc_token_url_;
  mutable TokenCache cache_;
};

}  // namespace quro::providers
