#include "quro_providers/google_token.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>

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

// Why a credential text could not be read, in words of this file, names the
// record declares (its own, its fields', what each field holds) and counts:
// never any part of the text. The file holds a private key or a client
// secret, and a key is text of the file too. The reader's message is only
// looked at to tell what kind of fault it reports, so a message form no one
// foresaw gives a vaguer reason, never a quoted one.

// Syntax faults, from the library's fixed wording to ours; the first phrase
// found wins.
struct GoogleSyntaxFault {
  std::string_view library_phrase;
  std::string_view reason;
};
constexpr GoogleSyntaxFault kGoogleSyntaxFaults[] = {
    {"unexpected end of input", "unexpected end of input"},
    {"missing closing quote", "unterminated string"},
    {"control character", "unescaped control character in a string"},
    {"ill-formed UTF-8", "invalid UTF-8 in a string"},
    {"invalid string", "invalid escape in a string"},
    {"invalid number", "invalid number"},
    {"number overflow", "number out of range"},
    {"invalid literal", "invalid literal"},
    {"invalid BOM", "invalid byte order mark"},
    {"expected end of input", "trailing characters"},
    {"recursion limit exceeded", "nested too deeply"},
    {"unexpected", "unexpected token"},
};

// Reads the decimal number at the start of `text` and drops it from there.
std::optional<std::uint64_t> google_take_count(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

std::string google_syntax_reason(std::string_view message) {
  // The library's own words come first; the token it stopped at, which is
  // text of the file, only after "; last read:".
  if (auto at = message.find("; last read:"); at != std::string_view::npos) {
    message = message.substr(0, at);
  }
  std::string reason = "invalid JSON";
  // The position only where the library writes it, at the very start:
  // digits found anywhere else could be the text's.
  constexpr std::string_view kAtLine = "parse error at line ";
  if (message.starts_with(kAtLine)) {
    std::string_view rest = message.substr(kAtLine.size());
    const auto line = google_take_count(rest);
    constexpr std::string_view kColumn = ", column ";
    if (line && rest.starts_with(kColumn)) {
      rest.remove_prefix(kColumn.size());
      if (const auto column = google_take_count(rest)) {
        reason += fmt::format(" at line {}, column {}", *line, *column);
      }
    }
  }
  for (const auto& fault : kGoogleSyntaxFaults) {
    if (message.find(fault.library_phrase) != std::string_view::npos) {
      return reason + ": " + std::string(fault.reason);
    }
  }
  return reason;
}

// What a field holds, in the reader's words ("a string", "u64").
template <class R, class M>
std::string google_field_expecting(const base::RequiredField<R, M>&) {
  return base::Codec<M>::expecting();
}
template <class R, class M>
std::string google_field_expecting(const base::DefaultedField<R, M>&) {
  return base::Codec<M>::expecting();
}

// The place a record's reader failed at, as far as the record itself names
// it: the root, or one of its fields by key (object form) or by position
// (array form).
struct GoogleFaultPlace {
  std::string pointer;    // "" for the root
  std::string expecting;  // what the value there should have been
  bool known = false;     // false: a place the record does not name
};

template <class T>
GoogleFaultPlace google_fault_place(std::string_view pointer) {
  if (pointer.empty()) return {"", base::Codec<T>::expecting(), true};
  GoogleFaultPlace place;
  std::size_t index = 0;
  base::apply_fields(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          std::string by_key;
          base::append_json_pointer_segment(by_key, f.key);
          std::string by_position;
          base::append_json_pointer_segment(by_position, std::to_string(index++));
          if (place.known || (pointer != by_key && pointer != by_position)) return;
          place = {pointer == by_key ? by_key : by_position, google_field_expecting(f), true};
        };
        (one(field), ...);
      },
      base::Codec<T>::desc().fields);
  return place;
}

// The record's own key that `message` names between the first pair of
// backticks ("missing field `token_uri`"), if the record has that key.
template <class T>
std::optional<std::string_view> google_named_field(std::string_view message) {
  const auto open = message.find('`');
  const auto close = open == std::string_view::npos ? open : message.find('`', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view named = message.substr(open + 1, close - open - 1);
  std::optional<std::string_view> key;
  auto match = [&](std::string_view candidate) {
    if (!key && candidate == named) key = candidate;
  };
  base::apply_fields([&](const auto&... field) { (match(field.key), ...); },
                     base::Codec<T>::desc().fields);
  return key;
}

// The kind of value a type or value fault names ("invalid type: string …"
// gives "string"); the reader's description of the value follows the kind.
std::string_view google_value_kind(std::string_view description) {
  for (std::string_view kind :
       {"null", "boolean", "integer", "floating point", "string", "sequence", "map"}) {
    if (description.starts_with(kind)) return kind;
  }
  return "value";
}

template <class T>
std::string google_record_reason(const base::ReadError& error) {
  const std::string_view message = error.message;
  const GoogleFaultPlace place = google_fault_place<T>(error.path);
  const std::string at = place.known && !place.pointer.empty() ? " at " + place.pointer : "";
  constexpr auto desc = base::Codec<T>::desc();
  constexpr std::size_t kFields = decltype(desc.fields)::kSize;

  for (std::string_view lead : {"missing field", "duplicate field"}) {
    if (!message.starts_with(lead)) continue;
    if (const auto key = google_named_field<T>(message)) {
      return fmt::format("{} `{}`{}", lead, *key, at);
    }
    return std::string(lead) + at;
  }
  for (std::string_view lead : {"invalid type: ", "invalid value: "}) {
    if (!message.starts_with(lead)) continue;
    std::string reason = fmt::format("{}{}", lead, google_value_kind(message.substr(lead.size())));
    if (place.known) reason += ", expected " + place.expecting;
    return reason + at;
  }
  constexpr std::string_view kLength = "invalid length ";
  if (message.starts_with(kLength)) {
    std::string_view rest = message.substr(kLength.size());
    if (const auto length = google_take_count(rest)) {
      // The array form: too short names the record, too long asks for fewer.
      const std::string expected = *length < kFields
                                       ? base::detail::struct_with_elements(desc.name, kFields)
                                       : std::string("fewer elements in array");
      return fmt::format("invalid length {}, expected {}{}", *length, expected, at);
    }
    return std::string("invalid length") + at;
  }
  std::string reason = "invalid value";
  if (place.known) reason += ", expected " + place.expecting;
  return reason + at;
}

// Parsed first and read as the record second, so that the reason is told
// from the step that failed and not from the wording of its message.
template <class T>
std::expected<T, std::string> google_read_record(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::unexpected(google_syntax_reason(parsed.error().message));
  auto read = base::read_parsed<T>(*parsed);
  if (!read) return std::unexpected(google_record_reason<T>(read.error()));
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
