#include "quroui_db/repository/oauth_token_repository.h"

#include <fmt/format.h>

#include <utility>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/row_writes.h"
#include "quroui_db/repository/statement_parts.h"

namespace quroui::db {

namespace {

using models::OAuthTokenRow;
using repo_support::query_failed;

constexpr std::string_view kSelectByUrl = "SELECT * FROM oauth_tokens WHERE server_url = ?";

}  // namespace

IOAuthTokenRepository::Result<std::optional<OAuthTokenRow>> SqliteOAuthTokenRepository::get_by_url(
    std::string server_url) {
  return repo_support::fetch_optional<OAuthTokenRow>(db_, kSelectByUrl, std::move(server_url));
}

IOAuthTokenRepository::Result<OAuthTokenRow> SqliteOAuthTokenRepository::upsert(
    UpsertOAuthTokenParams params) {
  auto job = [p = std::move(params)](Connection& c) -> std::expected<OAuthTokenRow, DbError> {
    const std::int64_t t = common::now_ms();
    auto written = repo_support::execute_row(
        c,
        "INSERT INTO oauth_tokens (server_url, access_token, refresh_token, token_type, "
        "expires_at, client, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(server_url) DO UPDATE SET access_token = excluded.access_token, "
        "refresh_token = excluded.refresh_token, token_type = excluded.token_type, "
        "expires_at = excluded.expires_at, client = excluded.client, "
        "updated_at = excluded.updated_at",
        p, t, t);
    if (!written) return query_failed(std::move(written.error()));
    return repo_support::read_back<OAuthTokenRow>(
        c, kSelectByUrl, "Upsert succeeded but row not found", p.server_url);
  };
  co_return co_await db_.run(std::move(job));
}

IOAuthTokenRepository::Result<void> SqliteOAuthTokenRepository::remove(std::string server_url) {
  std::string not_found = fmt::format("OAuth token for '{}' not found", server_url);
  return repo_support::execute_on_row(db_, "DELETE FROM oauth_tokens WHERE server_url = ?",
                                      std::move(not_found), std::move(server_url));
}

IOAuthTokenRepository::Result<std::vector<std::string>>
SqliteOAuthTokenRepository::list_authenticated_urls() {
  return repo_support::fetch_all<std::string>(
      db_, "SELECT server_url FROM oauth_tokens ORDER BY created_at ASC");
}

}  // namespace quroui::db
