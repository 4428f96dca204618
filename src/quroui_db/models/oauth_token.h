// Row of `oauth_tokens`: OAuth tokens of an MCP server, both stored only in
// the stored-secret form (a plain value from an earlier release is accepted
// by the owner on read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// The values of a token as its writer gives them; an absent refresh token or
// expiry is NULL.
struct OAuthTokenFields {
  std::string server_url;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string token_type;
  std::optional<std::int64_t> expires_at;
  // The client the token was issued to, as its owner wrote it (opaque here);
  // NULL when the token came from an earlier release.
  std::optional<std::string> client = std::nullopt;

  friend bool operator==(const OAuthTokenFields&, const OAuthTokenFields&) = default;
};
constexpr auto sql_row(base::Tag<OAuthTokenFields>) {
  using R = OAuthTokenFields;
  return row<R>(column("server_url", &R::server_url), column("access_token", &R::access_token),
                column("refresh_token", &R::refresh_token), column("token_type", &R::token_type),
                column("expires_at", &R::expires_at), column("client", &R::client));
}

using OAuthTokenRow = TimestampedRow<OAuthTokenFields>;

}  // namespace quroui::db::models
