#include "quro_providers/google_token.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <limits>
#include <memory>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "base/within.h"
#include "quroui_common/base64.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/file_io.h"

namespace quro::providers {
namespace {

constexpr std::string_view kGoogleTokenTarget = "quro_providers::vertex";
constexpr std::string_view kGoogleAssertionHeader = R"({"alg":"RS256","typ":"JWT"})";
constexpr std::string_view kGoogleJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr std::string_view kGoogleAdcRelativePath =
    ".config/gcloud/application_default_credentials.json";
constexpr std::chrono::seconds kGoogleTokenRequestLimit{30};

std::uint64_t google_now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The reader's reason without any value of the text: nlohmann's syntax
// errors end in "; last read: '<text>'", and a string of the wrong type is
// described with its content.
std::string google_read_reason(const base::ReadError& error) {
  std::string text = error.message;
  if (auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  constexpr std::string_view kStringLead = "invalid type: string \"";
  if (text.starts_with(kStringLead)) {
    if (auto end = text.rfind("\", expected ");
        end != std::string::npos && end + 1 >= kStringLead.size()) {
      text = "invalid type: string" + text.substr(end + 1);
    }
  }
  if (!error.path.empty()) text += " at " + error.path;
  return text;
}

template <class T>
std::expected<T, std::string> google_read_record(std::string_view text) {
  auto read = base::read_json<T>(text);
  if (!read) return std::unexpected(google_read_reason(read.error()));
  return std::move(*read);
}

// A credential file as text: the system's reason when it cannot be read,
// and unreadable too when it is not valid UTF-8.
std::expected<std::string, std::string> google_read_credential_file(
    const std::filesystem::path& path) {
  auto text = quroui::runtime::read_text_file(path);
  if (!text) return std::unexpected(text.error().message);
  if (!base::is_valid_utf8(*text)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

std::string google_base64url(std::string_view bytes) {
  std::string text = quroui::common::base64_encode(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// The reason of OpenSSL's latest error on this thread (its queue is then
// emptied), or `fallback` when there is none.
std::string google_openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Refuses any passphrase prompt: an encrypted key is not usable here.
int google_no_passphrase(char*, int, int, void*) { return -1; }

struct GooglePkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct GoogleMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct GoogleBioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::expected<std::unique_ptr<EVP_PKEY, GooglePkeyFree>, ProviderError> google_load_rsa_key(
    std::string_view pem) {
  auto invalid = [](std::string reason) {
    return std::unexpected(ProviderError::connection("Invalid RSA key: " + reason));
  };
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return invalid("key text too long");
  ERR_clear_error();
  std::unique_ptr<BIO, GoogleBioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return invalid(google_openssl_reason("out of memory"));
  std::unique_ptr<EVP_PKEY, GooglePkeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, google_no_passphrase, nullptr));
  if (!key) return invalid(google_openssl_reason("no PEM private key found"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return invalid("the key is not an RSA key");
  return key;
}

std::expected<std::string, ProviderError> google_rs256_signature(EVP_PKEY* key,
                                                                 std::string_view input) {
  auto failed = [](std::string reason) {
    return std::unexpected(ProviderError::connection("JWT encode error: " + reason));
  };
  std::unique_ptr<EVP_MD_CTX, GoogleMdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return failed(google_openssl_reason("out of memory"));
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return failed(google_openssl_reason("signing could not start"));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t length = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1) {
    return failed(google_openssl_reason("signing failed"));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     input.size()) != 1) {
    return failed(google_openssl_reason("signing failed"));
  }
  signature.resize(length);
  return signature;
}

// What the blocking half of a key-file fetch hands to the network half.
struct GoogleSignedAssertion {
  std::string token_uri;
  std::string assertion;
};

std::expected<GoogleSignedAssertion, ProviderError> google_make_assertion(
    const std::string& key_path) {
  auto text = google_read_credential_file(key_path);
  if (!text)
    return std::unexpected(ProviderError::connection("Failed to read key file: " + text.error()));
  auto key = read_service_account_key(*text);
  if (!key)
    return std::unexpected(ProviderError::connection("Failed to parse key file: " + key.error()));
  const JwtClaims claims = service_account_claims(*key, google_now_seconds());
  auto jwt = sign_assertion(claims, key->private_key);
  if (!jwt) return std::unexpected(std::move(jwt.error()));
  return GoogleSignedAssertion{key->token_uri, std::move(*jwt)};
}

std::expected<AdcCredentials, ProviderError> google_load_adc_credentials() {
  auto home = quroui::runtime::user_home_dir();
  if (!home) return std::unexpected(ProviderError::connection("Cannot determine home dir"));
  const std::filesystem::path path = *home / kGoogleAdcRelativePath;
  auto text = google_read_credential_file(path);
  if (!text) {
    return std::unexpected(ProviderError::connection(
        fmt::format("Failed to read ADC at {}: {}. Run 'gcloud auth application-default login'.",
                    path.string(), text.error())));
  }
  auto credentials = read_adc_credentials(*text);
  if (!credentials) {
    return std::unexpected(
        ProviderError::connection("Failed to parse ADC: " + credentials.error()));
  }
  return std::move(*credentials);
}

// The body of a token answer, whatever its status; nothing (with the
// reason) when the request is not sent or the answer does not come.
base::Task<std::expected<std::string, std::string>> google_exchange_token_form(
    base::http::Client client, std::string url, std::string form) {
  base::http::ClientRequest request{
      .method = "POST",
      .url = std::move(url),
      .headers = {{"content-type", "application/x-www-form-urlencoded"}},
      .body = std::move(form)};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error().message));
  auto body = co_await response->text();
  if (!body) co_return std::unexpected(std::move(body.error().message));
  co_return std::move(*body);
}

// Posts `form` to `url` within the token request limit and reads the answer
// as a token; a request that fails or gets no answer is `request_error`
// followed by the reason.
base::Task<std::expected<FetchedToken, ProviderError>> google_post_token_request(
    base::http::Client client, std::string url, std::string form, std::string request_error) {
  auto exchange = google_exchange_token_form(std::move(client), std::move(url), std::move(form));
  auto answered = co_await base::within(std::move(exchange), kGoogleTokenRequestLimit);
  if (!answered) {
    co_return std::unexpected(ProviderError::connection(
        fmt::format("{}no answer within {} s", request_error, kGoogleTokenRequestLimit.count())));
  }
  if (!*answered)
    co_return std::unexpected(ProviderError::connection(request_error + answered->error()));
  auto token = read_token_response(**answered);
  if (!token)
    co_return std::unexpected(ProviderError::connection("Token parse error: " + token.error()));
  co_return FetchedToken{std::move(token->access_token), token->expires_in};
}

}  // namespace

VertexCredentialSource VertexCredentialSource::from_config(
    std::optional<std::string> credentials_file) {
  if (credentials_file) return VertexCredentialSource{KeyFile{std::move(*credentials_file)}};
  return VertexCredentialSource{ApplicationDefault{}};
}

std::expected<ServiceAccountKey, std::string> read_service_account_key(std::string_view text) {
  return google_read_record<ServiceAccountKey>(text);
}

std::expected<AdcCredentials, std::string> read_adc_credentials(std::string_view text) {
  return google_read_record<AdcCredentials>(text);
}

std::expected<GoogleTokenResponse, std::string> read_token_response(std::string_view text) {
  return google_read_record<GoogleTokenResponse>(text);
}

JwtClaims service_account_claims(const ServiceAccountKey& key, std::uint64_t now) {
  return JwtClaims{key.client_email, std::string(kCloudPlatformScope), key.token_uri, now,
                   now + kTokenLifetimeSeconds};
}

std::expected<std::string, ProviderError> sign_assertion(const JwtClaims& claims,
                                                         std::string_view private_key_pem) {
  auto key = google_load_rsa_key(private_key_pem);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string jwt = google_base64url(kGoogleAssertionHeader);
  jwt += '.';
  jwt += google_base64url(base::write_json(claims));
  auto signature = google_rs256_signature(key->get(), jwt);
  if (!signature) return std::unexpected(std::move(signature.error()));
  jwt += '.';
  jwt += google_base64url(*signature);
  return jwt;
}

std::string form_encode(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto append = [&out](std::string_view text) {
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
          (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(c);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
      }
    }
  };
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    append(name);
    out.push_back('=');
    append(value);
  }
  return out;
}

std::optional<std::string> TokenCache::usable(std::uint64_t now) const {
  std::lock_guard lock(mu_);
  if (!entry_ || entry_->expires_at <= now + kTokenExpiryMarginSeconds) return std::nullopt;
  return entry_->access_token;
}

void TokenCache::store(std::string token, std::uint64_t fetched_at, std::uint64_t expires_in) {
  const std::uint64_t expires_at =
      expires_in > std::numeric_limits<std::uint64_t>::max() - fetched_at
          ? std::numeric_limits<std::uint64_t>::max()
          : fetched_at + expires_in;
  std::lock_guard lock(mu_);
  entry_ = CachedToken{std::move(token), expires_at};
}

std::optional<CachedToken> TokenCache::entry() const {
  std::lock_guard lock(mu_);
  return entry_;
}

GoogleAccessTokens::GoogleAccessTokens(VertexCredentialSource credentials,
                                       base::http::Client client, std::string adc_token_url)
    : credentials_(std::move(credentials)),
      client_(std::move(client)),
      adc_token_url_(std::move(adc_token_url)) {}

base::Task<std::expected<std::string, ProviderError>> GoogleAccessTokens::get_access_token() const {
  if (auto cached = cache_.usable(google_now_seconds())) co_return std::move(*cached);
  // The lock is not held here: the fetch waits on the file system and the
  // network.
  auto fetch = fetch_from_source();
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  base::log::debug(kGoogleTokenTarget, "access token fetched",
                   {{"expires_in", fetched->expires_in}});
  cache_.store(fetched->access_token, google_now_seconds(), fetched->expires_in);
  co_return std::move(fetched->access_token);
}

base::Task<std::expected<FetchedToken, ProviderError>> GoogleAccessTokens::fetch_from_source()
    const {
  if (const auto* key_file = std::get_if<VertexCredentialSource::KeyFile>(&credentials_.kind)) {
    auto task = get_service_account_token(key_file->path);
    co_return co_await std::move(task);
  }
  auto task = get_adc_token();
  co_return co_await std::move(task);
}

base::Task<std::expected<FetchedToken, ProviderError>>
GoogleAccessTokens::get_service_account_token(std::string key_path) const {
  auto make = [path = std::move(key_path)] { return google_make_assertion(path); };
  auto assertion = co_await base::run_blocking_for(std::move(make));
  if (!assertion) co_return std::unexpected(std::move(assertion.error()));
  std::string form =
      form_encode({{"grant_type", kGoogleJwtBearerGrant}, {"assertion", assertion->assertion}});
  auto task = google_post_token_request(client_, std::move(assertion->token_uri), std::move(form),
                                        std::string("Token exchange error: "));
  co_return co_await std::move(task);
}

base::Task<std::expected<FetchedToken, ProviderError>> GoogleAccessTokens::get_adc_token() const {
  auto load = [] { return google_load_adc_credentials(); };
  auto credentials = co_await base::run_blocking_for(std::move(load));
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  std::string form = form_encode({{"client_id", credentials->client_id},
                                  {"client_secret", credentials->client_secret},
                                  {"refresh_token", credentials->refresh_token},
                                  {"grant_type", "refresh_token"}});
  auto task = google_post_token_request(client_, adc_token_url_, std::move(form),
                                        std::string("ADC token refresh error: "));
  co_return co_await std::move(task);
}

}  // namespace quro::providers
