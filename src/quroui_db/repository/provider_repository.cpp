#include "quroui_db/repository/provider_repository.h"

#include <fmt/format.h>

#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/repository/query_support.h"
#include "quroui_db/repository/row_writes.h"

namespace quroui::db {

using models::Provider;
using repository_detail::lift;

namespace {

constexpr std::string_view kSelectProviderById = "SELECT * FROM providers WHERE id = ?";

std::string provider_not_found(std::string_view id) {
  return fmt::format("Provider '{}' not found", id);
}

template <class T>
void merge(std::optional<T>& field, T& stored) {
  if (field) stored = std::move(*field);
}

template <class T>
void merge(base::Patch<T>& field, std::optional<T>& stored) {
  if (!field.is_absent()) stored = field.as_optional();
}

}  // namespace

auto SqliteProviderRepository::list() -> Result<std::vector<Provider>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_all<Provider>("SELECT * FROM providers ORDER BY created_at ASC"));
  });
}

auto SqliteProviderRepository::find_by_id(std::string id) -> Result<std::optional<Provider>> {
  co_return co_await db_.run(
      [&](Connection& c) { return lift(c.fetch_optional<Provider>(kSelectProviderById, id)); });
}

auto SqliteProviderRepository::create(CreateProviderParams params) -> Result<Provider> {
  std::string id = params.id ? std::move(*params.id) : common::generate_prefixed_id("prov");
  const std::int64_t now = common::now_ms();
  Provider p{{std::move(static_cast<models::ProviderFields&>(params)), now, now}, std::move(id)};
  co_return co_await db_.run([&](Connection& c) -> std::expected<Provider, DbError> {
    // The columns in the order of Provider's declaration.
    auto done = repo_support::execute_row(
        c,
        "INSERT INTO providers (platform, name, base_url, api_key_encrypted, models, "
        "capabilities, enabled, context_limit, model_protocols, model_enabled, model_health, "
        "bedrock_config, is_full_url, created_at, updated_at, id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        p);
    if (!done) {
      if (done.error().is_unique_violation()) {
        return std::unexpected(
            DbError::Conflict(fmt::format("Provider with id '{}' already exists", p.id)));
      }
      return std::unexpected(DbError::Query(std::move(done.error())));
    }
    return std::move(p);
  });
}

auto SqliteProviderRepository::update(std::string id, UpdateProviderParams params)
    -> Result<Provider> {
  const std::int64_t now = common::now_ms();
  // Read, merge and write under the write lock: a concurrent update of the
  // same provider waits instead of writing back columns from an older read.
  co_return co_await db_.write_transaction([&](Connection& c) -> std::expected<Provider, DbError> {
    auto current = c.fetch_optional<Provider>(kSelectProviderById, id);
    if (!current) return std::unexpected(DbError::Query(std::move(current.error())));
    if (!*current) return std::unexpected(DbError::NotFound(provider_not_found(id)));
    Provider p = std::move(**current);
    merge(params.platform, p.platform);
    merge(params.name, p.name);
    merge(params.base_url, p.base_url);
    merge(params.api_key_encrypted, p.api_key_encrypted);
    merge(params.models, p.models);
    merge(params.capabilities, p.capabilities);
    merge(params.enabled, p.enabled);
    merge(params.is_full_url, p.is_full_url);
    merge(params.context_limit, p.context_limit);
    merge(params.model_protocols, p.model_protocols);
    merge(params.model_enabled, p.model_enabled);
    merge(params.model_health, p.model_health);
    merge(params.bedrock_config, p.bedrock_config);
    p.updated_at = now;
    auto changed = repo_support::execute_row<models::ProviderFields>(
        c,
        "UPDATE providers SET platform = ?, name = ?, base_url = ?, api_key_encrypted = ?, "
        "models = ?, capabilities = ?, enabled = ?, context_limit = ?, model_protocols = ?, "
        "model_enabled = ?, model_health = ?, bedrock_config = ?, is_full_url = ?, "
        "updated_at = ? WHERE id = ?",
        p, p.updated_at, id);
    if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
    if (*changed == 0) return std::unexpected(DbError::NotFound(provider_not_found(id)));
    return p;
  });
}

auto SqliteProviderRepository::remove(std::string id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto changed = c.execute("DELETE FROM providers WHERE id = ?", id);
    if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
    if (*changed == 0) return std::unexpected(DbError::NotFound(provider_not_found(id)));
    return {};
  });
}

}  // namespace quroui::db
