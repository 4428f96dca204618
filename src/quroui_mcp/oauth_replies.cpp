// The readers of what a browser and an authorization server send to the
// OAuth login (the redirect's request line, discovery documents, token
// answers), free of sockets and clients so that they can be fuzzed alone.
#include <cctype>
#include <optional>
#include <vector>

#include "base/http_client.h"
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
  return OAuthServerMetadata{.authorization_endpoint = std::move(record->authorization_endpoint),
                             .token_endpoint = std::move(record->token_endpoint)};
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
