#include "quroui_db/repository/agent_metadata_repository.h"

#include <fmt/format.h>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/query_support.h"
#include "quroui_db/repository/row_writes.h"

namespace quroui::db {

using repository_detail::lift;

namespace {

constexpr std::string_view kSelectById = "SELECT * FROM agent_metadata WHERE id = ?";

// The stored value of a handshake column after the update.
std::optional<std::string> merge(const base::Patch<std::string>& field,
                                 const std::optional<std::string>& stored) {
  if (field.is_absent()) return stored;
  return field.as_optional();
}

}  // namespace

auto SqliteAgentMetadataRepository::list_all() -> Result<std::vector<Row>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_all<Row>("SELECT * FROM agent_metadata ORDER BY sort_order ASC, name ASC"));
  });
}

auto SqliteAgentMetadataRepository::get(std::string id) -> Result<std::optional<Row>> {
  co_return co_await db_.run(
      [&](Connection& c) { return lift(c.fetch_optional<Row>(kSelectById, id)); });
}

auto SqliteAgentMetadataRepository::find_by_source_and_name(std::string agent_source,
                                                            std::string name)
    -> Result<std::optional<Row>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_optional<Row>(
        "SELECT * FROM agent_metadata WHERE agent_source = ? AND name = ?", agent_source, name));
  });
}

auto SqliteAgentMetadataRepository::find_builtin_by_backend(std::string backend)
    -> Result<std::optional<Row>> {
  co_return co_await db_.run([&](Connection& c) {
    return lift(c.fetch_optional<Row>(
        "SELECT * FROM agent_metadata WHERE agent_source = 'builtin' AND backend = ? "
        "ORDER BY sort_order ASC, name ASC LIMIT 1",
        backend));
  });
}

auto SqliteAgentMetadataRepository::upsert(AgentMetadataRowInput input) -> Result<Row> {
  const std::int64_t now = common::now_ms();
  // The write and its read-back are one transaction, so the row returned is
  // the one this call wrote.
  co_return co_await db_.write_transaction([&](Connection& c) -> std::expected<Row, DbError> {
    auto done = repo_support::execute_row(
        c,
        "INSERT INTO agent_metadata (id, icon, name, name_i18n, description, description_i18n, "
        "backend, agent_type, agent_source, agent_source_info, enabled, command, args, env, "
        "native_skills_dirs, behavior_policy, yolo_id, agent_capabilities, auth_methods, "
        "config_options, available_modes, available_models, available_commands, sort_order, "
        "created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET icon = excluded.icon, name = excluded.name, "
        "name_i18n = excluded.name_i18n, description = excluded.description, "
        "description_i18n = excluded.description_i18n, backend = excluded.backend, "
        "agent_type = excluded.agent_type, agent_source = excluded.agent_source, "
        "agent_source_info = excluded.agent_source_info, enabled = excluded.enabled, "
        "command = excluded.command, args = excluded.args, env = excluded.env, "
        "native_skills_dirs = excluded.native_skills_dirs, "
        "behavior_policy = excluded.behavior_policy, yolo_id = excluded.yolo_id, "
        "agent_capabilities = excluded.agent_capabilities, "
        "auth_methods = excluded.auth_methods, config_options = excluded.config_options, "
        "available_modes = excluded.available_modes, "
        "available_models = excluded.available_models, "
        "available_commands = excluded.available_commands, sort_order = excluded.sort_order, "
        "updated_at = excluded.updated_at",
        input, now, now);
    if (!done) return std::unexpected(DbError::Query(std::move(done.error())));
    return repo_support::read_back<Row>(
        c, kSelectById, fmt::format("upsert did not produce row for id '{}'", input.id), input.id);
  });
}

auto SqliteAgentMetadataRepository::apply_handshake(std::string id, AgentHandshakeUpdate update)
    -> Result<std::optional<Row>> {
  const std::int64_t now = common::now_ms();
  // Read, merge and write under the write lock: a concurrent handshake of
  // the same agent waits instead of putting back columns this one changed.
  co_return co_await db_.write_transaction(
      [&](Connection& c) -> std::expected<std::optional<Row>, DbError> {
        auto current = c.fetch_optional<Row>(kSelectById, id);
        if (!current) return std::unexpected(DbError::Query(std::move(current.error())));
        if (!*current) return std::optional<Row>();
        const Row& stored = **current;
        auto changed = c.execute(
            "UPDATE agent_metadata SET agent_capabilities = ?, auth_methods = ?, "
            "config_options = ?, available_modes = ?, available_models = ?, "
            "available_commands = ?, updated_at = ? WHERE id = ?",
            merge(update.agent_capabilities, stored.agent_capabilities),
            merge(update.auth_methods, stored.auth_methods),
            merge(update.config_options, stored.config_options),
            merge(update.available_modes, stored.available_modes),
            merge(update.available_models, stored.available_models),
            merge(update.available_commands, stored.available_commands), now, id);
        if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
        return lift(c.fetch_optional<Row>(kSelectById, id));
      });
}

auto SqliteAgentMetadataRepository::set_enabled(std::string id, bool enabled) -> Result<bool> {
  const std::int64_t now = common::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<bool, DbError> {
    auto changed = c.execute("UPDATE agent_metadata SET enabled = ?, updated_at = ? WHERE id = ?",
                             enabled, now, id);
    if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
    return *changed > 0;
  });
}

auto SqliteAgentMetadataRepository::remove(std::string id) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<bool, DbError> {
    auto changed = c.execute("DELETE FROM agent_metadata WHERE id = ?", id);
    if (!changed) return std::unexpected(DbError::Query(std::move(changed.error())));
    return *changed > 0;
  });
}

}  // namespace quroui::db
