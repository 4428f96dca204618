// The readers of what a browser and an authorization server send to the
// OAuth login (the redirect's request line, discovery documents, token
// answers), free of sockets and clients so that they can be fuzzed alone.
#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_mcp/oauth.h"

namespace quroui::mcp {
namespace {

struct MetadataRecord {
  std::string authorization_endpoint;
  std::string token_endpoint;
};

constexpr auto json_record(base::Tag<MetadataRecord>) {
  using R = MetadataRecord;
  return base::record<R>("OAuthServerMetadata",
                         base::field("authorization_endpoint", &R::authorization_endpoint),
                         base::field("token_endpoint", &R::token_endpoint));
}

struct TokenRecord {
  std::string access_token;
  std::string token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
};

constexpr auto json_record(base::Tag<TokenRecord>) {
  using R = TokenRecord;
  return base::record<R>(
      "StandardTokenResponse", base::field("access_token", &R::access_token),
      base::field("token_type", &R::token_type), base::optional("expires_in", &R::expires_in),
      base::optional("refresh_token", &R::refresh_token), base::optional("scope", &R::scope));
}

struct TokenErrorRecord {
  std::string error;
  std::optional<std::string> error_description;
  std::optional<std::string> error_uri;
};

constexpr auto json_record(base::Tag<TokenErrorRecord>) {
  using R = TokenErrorRecord;
  return base::record<R>("StandardErrorResponse", base::field("error", &R::error),
                         base::optional("error_description", &R::error_description),
                         base::optional("error_uri", &R::error_uri));
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

std::optional<std::string> string_member(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> string_array_member(const base::Json& object, std::string_view key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<base::Json, std::string> json_object(std::string_view body) {
  base::Json document = base::Json::parse(body, nullptr, false);
  if (document.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!document.is_object()) return std::unexpected(std::string("not a JSON object"));
  return document;
}

// Scheme, authority and path of an absolute http(s) URL, the path without
// its final "/" (RFC 8414 §3.1, RFC 9728 §3.1); none otherwise.
std::optional<std::pair<std::string, std::string>> origin_and_path(std::string_view url) {
  if (!base::http::url_origin(url)) return std::nullopt;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t path_start = rest.find_first_of("/?#");
  std::string origin(url.substr(0, scheme_end + 3 + std::min(path_start, rest.size())));
  std::string path;
  if (path_start != std::string_view::npos && rest[path_start] == '/') {
    std::string_view p = rest.substr(path_start);
    p = p.substr(0, p.find_first_of("?#"));
    path = std::string(p);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  return std::pair{std::move(origin), std::move(path)};
}

void push_unique(std::vector<std::string>& out, std::string url) {
  if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
}

}  // namespace

std::string url_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return base::utf8_lossy(bytes);
}

McpResult<OAuthCallback> parse_callback_query(std::string_view request) {
  if (request.empty()) return std::unexpected(McpError::OAuth("Empty HTTP request"));
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The request target is the second run of non-blanks.
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < line.size() && pieces.size() < 2) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  if (pieces.size() < 2) return std::unexpected(McpError::OAuth("Malformed HTTP request line"));
  std::string_view target = pieces[1];
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    return std::unexpected(McpError::OAuth("No query parameters in callback"));
  }
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::string_view query = target.substr(question + 1);
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq);
      if (name == "code") code = url_decode(piece.substr(eq + 1));
      if (name == "state") state = url_decode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!code) return std::unexpected(McpError::OAuth("Missing 'code' in callback"));
  if (!state) return std::unexpected(McpError::OAuth("Missing 'state' in callback"));
  return OAuthCallback{.code = std::move(*code), .state = std::move(*state)};
}

std::expected<OAuthServerMetadata, std::string> parse_oauth_metadata(std::string_view body) {
  auto record = base::read_json<MetadataRecord>(body);
  if (!record) return std::unexpected(std::move(record.error().message));
  OAuthServerMetadata out{.authorization_endpoint = std::move(record->authorization_endpoint),
                          .token_endpoint = std::move(record->token_endpoint)};
  // The record read it, so the text is a JSON object.
  const base::Json document = base::Json::parse(body, nullptr, false);
  out.registration_endpoint = string_member(document, "registration_endpoint");
  if (auto it = document.find("code_challenge_methods_supported");
      it != document.end() && it->is_array()) {
    out.code_challenge_methods = string_array_member(document, "code_challenge_methods_supported");
  }
  return out;
}

std::expected<OAuthResourceMetadata, std::string> parse_resource_metadata(std::string_view body) {
  auto document = json_object(body);
  if (!document) return std::unexpected(std::move(document.error()));
  OAuthResourceMetadata out{.resource = string_member(*document, "resource"),
                            .authorization_servers =
                                string_array_member(*document, "authorization_servers"),
                            .scopes_supported = string_array_member(*document, "scopes_supported")};
  if (out.authorization_servers.empty()) {
    return std::unexpected(std::string("no authorization server named"));
  }
  return out;
}

BearerChallenge parse_bearer_challenge(std::string_view header) {
  BearerChallenge out;
  auto lower = [](std::string_view text) {
    std::string l(text);
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  };
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
  };
  bool in_bearer = false;
  while (i < header.size()) {
    skip_blanks();
    const std::size_t start = i;
    while (i < header.size() && header[i] != '=' && header[i] != ' ' && header[i] != ',' &&
           header[i] != '\t') {
      ++i;
    }
    const std::string_view token = header.substr(start, i - start);
    if (token.empty()) break;
    std::size_t look = i;
    while (look < header.size() && (header[look] == ' ' || header[look] == '\t')) ++look;
    if (look >= header.size() || header[look] != '=') {
      // A scheme name opens the next challenge.
      in_bearer = lower(token) == "bearer";
      continue;
    }
    // A parameter: name = token or quoted string.
    i = look + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      while (i < header.size() && header[i] != '"') {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i++];
      }
      if (i < header.size()) ++i;
    } else {
      while (i < header.size() && header[i] != ',' && header[i] != ' ' && header[i] != '\t') {
        value += header[i++];
      }
    }
    if (!in_bearer) continue;
    const std::string name = lower(token);
    if (name == "resource_metadata" && !out.resource_metadata) out.resource_metadata = value;
    if (name == "scope" && !out.scope) out.scope = value;
  }
  return out;
}

std::expected<OAuthRegisteredClient, std::string> parse_registration_reply(int status,
                                                                           std::string_view body) {
  auto document = json_object(body);
  if (status < 200 || status > 299) {
    if (document) {
      if (auto error = string_member(*document, "error")) {
        std::string text = "Server returned error response: " + *error;
        if (auto description = string_member(*document, "error_description")) {
          text += ": " + *description;
        }
        return std::unexpected(std::move(text));
      }
    }
    return std::unexpected("Server returned status " + base::http::status_display(status));
  }
  if (!document) {
    return std::unexpected("Failed to parse server response: " + document.error());
  }
  auto id = string_member(*document, "client_id");
  if (!id || id->empty()) {
    return std::unexpected(std::string("Failed to parse server response: no client_id"));
  }
  OAuthRegisteredClient out{.client_id = std::move(*id),
                            .client_secret = string_member(*document, "client_secret")};
  if (auto method = string_member(*document, "token_endpoint_auth_method")) {
    out.token_endpoint_auth_method = std::move(*method);
  } else if (out.client_secret) {
    // RFC 7591 §2: the default of a client that has a secret.
    out.token_endpoint_auth_method = "client_secret_basic";
  }
  return out;
}

std::vector<std::string> resource_metadata_urls(std::string_view resource_url) {
  std::vector<std::string> out;
  auto parts = origin_and_path(resource_url);
  if (!parts) return out;
  const auto& [origin, path] = *parts;
  if (!path.empty()) push_unique(out, origin + "/.well-known/oauth-protected-resource" + path);
  push_unique(out, origin + "/.well-known/oauth-protected-resource");
  return out;
}

std::vector<std::string> authorization_metadata_urls(std::string_view issuer) {
  std::vector<std::string> out;
  auto parts = origin_and_path(issuer);
  if (!parts) return out;
  const auto& [origin, path] = *parts;
  if (!path.empty()) {
    push_unique(out, origin + "/.well-known/oauth-authorization-server" + path);
    push_unique(out, origin + "/.well-known/openid-configuration" + path);
    push_unique(out, origin + path + "/.well-known/openid-configuration");
  }
  push_unique(out, origin + "/.well-known/oauth-authorization-server");
  push_unique(out, origin + "/.well-known/openid-configuration");
  return out;
}

std::expected<OAuthTokenReply, std::string> parse_token_reply(int status, std::string_view body) {
  if (status >= 200 && status <= 299) {
    if (auto token = base::read_json<TokenRecord>(body)) {
      return OAuthTokenReply{.access_token = std::move(token->access_token),
                             .token_type = std::move(token->token_type),
                             .expires_in = token->expires_in,
                             .refresh_token = std::move(token->refresh_token)};
    }
  }
  if (auto error = base::read_json<TokenErrorRecord>(body)) {
    std::string text = "Server returned error response: " + error->error;
    if (error->error_description) text += ": " + *error->error_description;
    return std::unexpected(std::move(text));
  }
  if (status < 200 || status > 299) {
    return std::unexpected("Server returned status " + base::http::status_display(status));
  }
  auto token = base::read_json<TokenRecord>(body);
  return std::unexpected("Failed to parse server response: " + token.error().message);
}

}  // namespace quroui::mcp
