// OAuth tokens of remote MCP servers (`oauth_tokens`), one row per server
// URL. The token texts are opaque here: stored exactly as given and returned
// exactly as stored. The MCP OAuth service encrypts them before upsert and
// decrypts them after reading. The repository stamps only the two times.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/oauth_token.h"

namespace quroui::db {

// The values of upsert; an absent refresh token or expiry is stored as NULL
// (and overwrites a stored one).
using UpsertOAuthTokenParams = models::OAuthTokenFields;

class IOAuthTokenRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~IOAuthTokenRepository() = default;

  virtual Result<std::optional<models::OAuthTokenRow>> get_by_url(std::string server_url) = 0;
  // Inserts, or replaces the token values of the URL and keeps the first
  // `created_at`; returns the row read back (DbError::Init "Upsert succeeded
  // but row not found" when there is none).
  virtual Result<models::OAuthTokenRow> upsert(UpsertOAuthTokenParams params) = 0;
  // NotFound "OAuth token for '{url}' not found".
  virtual Result<void> remove(std::string server_url) = 0;
  // The URL of every stored token, expired ones included, oldest token
  // first.
  virtual Result<std::vector<std::string>> list_authenticated_urls() = 0;
};

class SqliteOAuthTokenRepository final : public IOAuthTokenRepository {
 public:
  explicit SqliteOAuthTokenRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<models::OAuthTokenRow>> get_by_url(std::string server_url) override;
  Result<models::OAuthTokenRow> upsert(UpsertOAuthTokenParams params) override;
  Result<void> remove(std::string server_url) override;
  Result<std::vector<std::string>> list_authenticated_urls() override;

 private:
  Database db_;
};

}  // namespace quroui::db
