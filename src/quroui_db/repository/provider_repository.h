// Model providers (table `providers`): platform, endpoint, encrypted API key,
// model lists and per-model data.
//
//   auto repo = std::make_shared<SqliteProviderRepository>(db);
//   auto created = co_await repo->create({{.platform = "anthropic", .name = "Claude",
//                                          .base_url = url, .api_key_encrypted = sealed}});
//   co_await repo->update(created->id, {.context_limit = base::Patch<std::int64_t>::null()});
//
// The API key is stored and returned exactly as passed: the provider
// service encrypts it (encrypt_string) before it writes and decrypts after
// it reads. The JSON columns are opaque texts here. The repository makes
// the id of a provider created without one ("prov_<uuid v7>") and stamps
// the times.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/provider.h"

namespace quroui::db {

// The values of a new provider, and its id when the caller chooses one.
struct CreateProviderParams : models::ProviderFields {
  std::optional<std::string> id;
};

// The changes of an update: absent keeps the stored value; the Patch fields
// also take an explicit null (the column becomes NULL). The id and
// created_at never change.
struct UpdateProviderParams {
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_encrypted;
  std::optional<std::string> models;
  std::optional<std::string> capabilities;
  std::optional<bool> enabled;
  std::optional<bool> is_full_url;
  base::Patch<std::int64_t> context_limit;
  base::Patch<std::string> model_protocols;
  base::Patch<std::string> model_enabled;
  base::Patch<std::string> model_health;
  base::Patch<std::string> bedrock_config;
};

class IProviderRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;
  using Provider = models::Provider;

  virtual ~IProviderRepository() = default;

  // Every provider by created_at.
  virtual Result<std::vector<Provider>> list() = 0;
  virtual Result<std::optional<Provider>> find_by_id(std::string id) = 0;
  // Inserts the provider and returns what was written. Conflict "Provider
  // with id '{}' already exists" when the id is taken.
  virtual Result<Provider> create(CreateProviderParams params) = 0;
  // Merges the changes into the stored row and writes it with a new
  // updated_at, in one write transaction, so that concurrent updates of one
  // provider keep each other's columns; returns the row as written.
  // NotFound "Provider '{id}' not found" when there is no such provider.
  virtual Result<Provider> update(std::string id, UpdateProviderParams params) = 0;
  // NotFound "Provider '{id}' not found" when there was none.
  virtual Result<void> remove(std::string id) = 0;
};

class SqliteProviderRepository final : public IProviderRepository {
 public:
  explicit SqliteProviderRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<Provider>> list() override;
  Result<std::optional<Provider>> find_by_id(std::string id) override;
  Result<Provider> create(CreateProviderParams params) override;
  Result<Provider> update(std::string id, UpdateProviderParams params) override;
  Result<void> remove(std::string id) override;

 private:
  Database db_;
};

}  // namespace quroui::db
