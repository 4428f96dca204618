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

struct OAuthTokenRow {
  std::string server_url;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string token_type;
  std::optional<std::int64_t> expires_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const OAuthTokenRow&, const OAuthTokenRow&) = default;
};
constexpr auto sql_row(base::Tag<OAuthTokenRow>) {
  using R = OAuthTokenRow;
  return row<R>(column("server_url", &R::server_url), column("access_token", &R::access_token),
                column("refresh_token", &R::refresh_token), column("token_type", &R::token_type),
                column("expires_at", &R::expires_at), column("created_at", &R::created_at),
                column("updated_at", &R::updated_at));
}

}  // namespace quroui::db::models
