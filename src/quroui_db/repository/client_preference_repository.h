// The preferences the UI keeps on the backend (table `client_preferences`):
// one text value per key, both opaque to the repository.
//
//   auto repo = std::make_shared<SqliteClientPreferenceRepository>(db);
//   co_await repo->upsert_batch({{"theme", "dark"}, {"lang", "en"}});
//   auto some = co_await repo->get_by_keys({"lang", "theme"});
//
// Keys compare and sort byte for byte. The repository stamps updated_at.
// A key list is bound as the parameters of one statement, so it must stay
// within SQLite's limit on the parameters of a statement; a longer list
// fails with DbError::Query and changes nothing.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/client_preference.h"

namespace quroui::db {

class IClientPreferenceRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;
  using ClientPreference = models::ClientPreference;

  virtual ~IClientPreferenceRepository() = default;

  // Every preference by key.
  virtual Result<std::vector<ClientPreference>> get_all() = 0;
  // The stored preferences among `keys`, by key, each once; unknown keys
  // are left out. An empty list touches nothing.
  virtual Result<std::vector<ClientPreference>> get_by_keys(std::vector<std::string> keys) = 0;
  // Stores every (key, value) pair, all with one updated_at, in one
  // transaction: all of them or, on any failure, none. A key given twice
  // keeps the later value. An empty batch touches nothing.
  virtual Result<void> upsert_batch(std::vector<std::pair<std::string, std::string>> batch) = 0;
  // Deletes the preferences of `keys`; unknown keys are ignored.
  virtual Result<void> delete_keys(std::vector<std::string> keys) = 0;
  // Stores `upserts` as upsert_batch does and deletes `deletes`, all in one
  // write transaction: every change or, on any failure, none. Neither list
  // is bound as one statement's parameters, so any length works. Both empty
  // touches nothing.
  virtual Result<void> apply_changes(std::vector<std::pair<std::string, std::string>> upserts,
                                     std::vector<std::string> deletes) = 0;
};

class SqliteClientPreferenceRepository final : public IClientPreferenceRepository {
 public:
  explicit SqliteClientPreferenceRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<ClientPreference>> get_all() override;
  Result<std::vector<ClientPreference>> get_by_keys(std::vector<std::string> keys) override;
  Result<void> upsert_batch(std::vector<std::pair<std::string, std::string>> batch) override;
  Result<void> delete_keys(std::vector<std::string> keys) override;
  Result<void> apply_changes(std::vector<std::pair<std::string, std::string>> upserts,
                             std::vector<std::string> deletes) override;

 private:
  Database db_;
};

}  // namespace quroui::db
