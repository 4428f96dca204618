#include "quro_providers/sigv4.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <span>

#include "base/hex.h"

namespace quro::providers::sigv4 {
namespace {

constexpr std::string_view kSigv4Algorithm = "AWS4-HMAC-SHA256";

bool sigv4_hmac(std::span<const std::uint8_t> key, std::string_view data,
                std::array<std::uint8_t, 32>& out) {
  unsigned int length = 0;
  const unsigned char* done =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
  return done != nullptr && length == out.size();
}

std::span<const std::uint8_t> sigv4_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool sigv4_derive(std::string_view secret, std::string_view date, std::string_view region,
                  std::string_view service, std::array<std::uint8_t, 32>& out) {
  const std::string first_key = "AWS4" + std::string(secret);
  std::array<std::uint8_t, 32> k_date{}, k_region{}, k_service{};
  return sigv4_hmac(sigv4_bytes(first_key), date, k_date) && sigv4_hmac(k_date, region, k_region) &&
         sigv4_hmac(k_region, service, k_service) && sigv4_hmac(k_service, "aws4_request", out);
}

// The pieces of an absolute URL that the signature covers.
struct SigV4Url {
  std::string host;  // as the Host header carries it
  std::string path;  // as sent, "/" when empty
  std::string query;
};

std::expected<SigV4Url, std::string> sigv4_split_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("not an absolute URL");
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "http") {
    return std::unexpected(fmt::format("unsupported scheme \"{}\"", scheme));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("a URL with user information");
  }
  // Split off a port, minding an IPv6 literal's colons.
  std::string_view host = authority;
  std::string_view port;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return std::unexpected("a port that is not a number");
    }
  }
  if (host.empty()) return std::unexpected("a URL without a host");
  SigV4Url out;
  out.host = std::string(host);
  for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool default_port =
      port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!default_port) out.host += ":" + std::string(port);

  const auto fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const auto query_start = rest.find('?');
  out.path = std::string(rest.substr(0, query_start));
  if (query_start != std::string_view::npos) out.query = std::string(rest.substr(query_start + 1));
  if (out.path.empty()) out.path = "/";
  return out;
}

// Removes "." and ".." segments and empty segments, keeping a leading and a
// trailing slash, as AWS normalises a path before signing it.
std::string sigv4_normalize_path(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = path.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (path.back() == '/' && !kept.empty()) out += '/';
  return out;
}

// Query pairs sorted, each kept as sent.
std::string sigv4_canonical_query(std::string_view query) {
  if (query.empty()) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    const auto eq = pair.find('=');
    pairs.emplace_back(std::string(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    start = end + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key + "=" + value;
  }
  return out;
}

// Trimmed, with every run of blanks inside made one space.
std::string sigv4_header_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

bool sigv4_scope_part_ok(std::string_view part) {
  return std::all_of(part.begin(), part.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '/';
  });
}

}  // namespace

std::string SigningError::display() const {
  switch (kind) {
    case Kind::Params:
      return "SigV4 params error: " + detail;
    case Kind::Signable:
      return "Signable request error: " + detail;
    case Kind::Signing:
      return "SigV4 signing error: " + detail;
  }
  return detail;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const auto length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, length);
}

std::string sha256_hex(std::string_view data) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return base::hex_lower(digest);
}

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  if (!sigv4_hmac(sigv4_bytes(key), data, out)) out.fill(0);
  return out;
}

std::array<std::uint8_t, 32> derive_signing_key(std::string_view secret, std::string_view date,
                                                std::string_view region, std::string_view service) {
  std::array<std::uint8_t, 32> out{};
  if (!sigv4_derive(secret, date, region, service, out)) out.fill(0);
  return out;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::expected<HeaderList, SigningError> sign(const SignableRequest& request,
                                             const SigningCredentials& credentials,
                                             const SigningParams& params) {
  using Kind = SigningError::Kind;
  // Region and service are parts of the credential scope, which "/" and
  // blanks would break apart.
  if (params.service.empty() || !sigv4_scope_part_ok(params.service)) {
    return std::unexpected(SigningError{Kind::Params, "invalid service name"});
  }
  if (!sigv4_scope_part_ok(params.region)) {
    return std::unexpected(SigningError{Kind::Params, "invalid region"});
  }
  if (request.method.empty()) {
    return std::unexpected(SigningError{Kind::Signable, "empty method"});
  }
  auto url = sigv4_split_url(request.url);
  if (!url) return std::unexpected(SigningError{Kind::Signable, url.error()});

  const std::string timestamp = amz_date(params.time);
  const std::string date = timestamp.substr(0, 8);
  const std::string payload_hash = sha256_hex(request.body);

  HeaderList added = {
      {"host", url->host}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", timestamp}};
  if (credentials.session_token)
    added.emplace_back("x-amz-security-token", *credentials.session_token);

  // Canonical headers: names lower-cased and sorted, values of one name
  // joined by ",". A header the signer sets replaces the caller's.
  std::map<std::string, std::vector<std::string>> canonical;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    canonical[lower].push_back(sigv4_header_value(value));
  }
  for (const auto& [name, value] : added) canonical[name] = {sigv4_header_value(value)};

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, values] : canonical) {
    canonical_headers += name + ":";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) canonical_headers += ',';
      canonical_headers += values[i];
    }
    canonical_headers += '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  std::string method = request.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string canonical_request = fmt::format(
      "{}\n{}\n{}\n{}\n{}\n{}", method, uri_encode(sigv4_normalize_path(url->path), true),
      sigv4_canonical_query(url->query), canonical_headers, signed_headers, payload_hash);
  const std::string scope =
      fmt::format("{}/{}/{}/aws4_request", date, params.region, params.service);
  const std::string string_to_sign = fmt::format("{}\n{}\n{}\n{}", kSigv4Algorithm, timestamp,
                                                 scope, sha256_hex(canonical_request));

  std::array<std::uint8_t, 32> signing_key{};
  std::array<std::uint8_t, 32> signature{};
  if (!sigv4_derive(credentials.secret_access_key, date, params.region, params.service,
                    signing_key) ||
      !sigv4_hmac(signing_key, string_to_sign, signature)) {
    return std::unexpected(SigningError{Kind::Signing, "HMAC-SHA256 failed"});
  }
  added.emplace_back(
      "authorization",
      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kSigv4Algorithm,
                  credentials.access_key_id, scope, signed_headers, base::hex_lower(signature)));
  return added;
}

}  // namespace quro::providers::sigv4
