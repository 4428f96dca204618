#include "quroui_db/repository/client_preference_repository.h"

#include <fmt/format.h>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/query_support.h"

namespace quroui::db {

using models::ClientPreference;
using repository_detail::lift;

namespace {

// "?, ?, ?": one placeholder per key, duplicates included.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(i == 0 ? "?" : ", ?");
  return out;
}

std::vector<BindValue> bind_keys(std::vector<std::string> keys) {
  std::vector<BindValue> values;
  values.reserve(keys.size());
  for (std::string& key : keys) values.emplace_back(std::move(key));
  return values;
}

}  // namespace

auto SqliteClientPreferenceRepository::get_all() -> Result<std::vector<ClientPreference>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_all<ClientPreference>("SELECT * FROM client_preferences ORDER BY key ASC"));
  });
}

auto SqliteClientPreferenceRepository::get_by_keys(std::vector<std::string> keys)
    -> Result<std::vector<ClientPreference>> {
  if (keys.empty()) co_return std::vector<ClientPreference>{};
  const std::string sql =
      fmt::format("SELECT * FROM client_preferences WHERE key IN ({}) ORDER BY key ASC",
                  placeholders(keys.size()));
  const std::vector<BindValue> values = bind_keys(std::move(keys));
  co_return co_await db_.run(
      [&](Connection& c) -> std::expected<std::vector<ClientPreference>, DbError> {
        auto stmt = c.prepare(sql);
        if (!stmt) return std::unexpected(DbError::Query(std::move(stmt.error())));
        return lift(stmt->bind_values(values).fetch_all<ClientPreference>());
      });
}

auto SqliteClientPreferenceRepository::upsert_batch(
    std::vector<std::pair<std::string, std::string>> batch) -> Result<void> {
  co_return co_await apply_changes(std::move(batch), {});
}

auto SqliteClientPreferenceRepository::apply_changes(
    std::vector<std::pair<std::string, std::string>> upserts, std::vector<std::string> deletes)
    -> Result<void> {
  if (upserts.empty() && deletes.empty()) co_return std::expected<void, DbError>();
  const std::int64_t now = common::now_ms();
  co_return co_await db_.write_transaction([&](Connection& c) -> std::expected<void, DbError> {
    for (const auto& [key, value] : upserts) {
      auto done = c.execute(
          "INSERT INTO client_preferences (key, value, updated_at) VALUES (?, ?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
          key, value, now);
      if (!done) return std::unexpected(DbError::Query(std::move(done.error())));
    }
    for (const std::string& key : deletes) {
      auto done = c.execute("DELETE FROM client_preferences WHERE key = ?", key);
      if (!done) return std::unexpected(DbError::Query(std::move(done.error())));
    }
    return {};
  });
}

auto SqliteClientPreferenceRepository::delete_keys(std::vector<std::string> keys) -> Result<void> {
  if (keys.empty()) co_return std::expected<void, DbError>();
  const std::string sql =
      fmt::format("DELETE FROM client_preferences WHERE key IN ({})", placeholders(keys.size()));
  const std::vector<BindValue> values = bind_keys(std::move(keys));
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto stmt = c.prepare(sql);
    if (!stmt) return std::unexpected(DbError::Query(std::move(stmt.error())));
    auto done = stmt->bind_values(values).run();
    if (!done) return std::unexpected(DbError::Query(std::move(done.error())));
    return {};
  });
}

}  // namespace quroui::db
