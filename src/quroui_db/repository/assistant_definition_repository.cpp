#include "quroui_db/repository/assistant_definition_repository.h"

#include <fmt/format.h>

#include <utility>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/assistant_sql.h"
#include "quroui_db/repository/assistant_tx.h"
#include "quroui_db/repository/row_writes.h"
#include "quroui_db/repository/statement_parts.h"

namespace quroui::db {

namespace {

using models::AssistantDefinitionRow;
using models::AssistantOverlayRow;
using models::AssistantPreferenceRow;
using repo_support::query_failed;

constexpr std::string_view kLiveById =
    "SELECT * FROM assistant_definitions WHERE definition_id = ? AND deleted_at IS NULL";

constexpr std::string_view kPreferenceByDefinitionId =
    "SELECT * FROM assistant_preferences WHERE definition_id = ?";

constexpr std::string_view kOverlayByDefinitionId =
    "SELECT * FROM assistant_overlays WHERE definition_id = ?";

// Writes `in` and the two times of the write with `upsert_sql` (which names
// the columns of In, then created_at and updated_at), then reads the row
// back with `select_sql` by its definition id. Both texts and
// `missing_format` must be literals.
template <class Row, class In>
std::expected<Row, DbError> assistant_write_row(Connection& c, std::string_view upsert_sql,
                                                std::string_view select_sql, const In& in,
                                                std::string_view missing_format) {
  const std::int64_t t = common::now_ms();
  auto written = repo_support::execute_row(c, upsert_sql, in, t, t);
  if (!written) return query_failed(std::move(written.error()));
  return repo_support::read_back<Row>(
      c, select_sql, fmt::format(fmt::runtime(missing_format), in.definition_id), in.definition_id);
}

template <class Row, class... A>
std::expected<std::optional<Row>, DbError> assistant_fetch_one(Connection& c, std::string_view sql,
                                                               const A&... args) {
  auto row = c.fetch_optional<Row>(sql, args...);
  if (!row) return query_failed(std::move(row.error()));
  return std::move(*row);
}

std::expected<bool, DbError> assistant_changed_rows(Connection& c, std::string_view sql,
                                                    const std::string& key) {
  auto changed = c.execute(sql, key);
  if (!changed) return query_failed(std::move(changed.error()));
  return *changed > 0;
}

}  // namespace

// --- statements shared with other repositories' transactions ---------------------

constexpr std::string_view kUpsertDefinition =
    "INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, "
    "source_ref, source_version, source_hash, name, name_i18n, description, "
    "description_i18n, avatar_type, avatar_value, agent_backend, rule_resource_type, "
    "rule_resource_ref, rule_inline_content, recommended_prompts, recommended_prompts_i18n, "
    "default_model_mode, default_model_value, default_permission_mode, "
    "default_permission_value, default_skills_mode, default_skill_ids, custom_skill_names, "
    "default_disabled_builtin_skill_ids, default_mcps_mode, default_mcp_ids, created_at, "
    "updated_at, deleted_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, NULL) "
    "ON CONFLICT(definition_id) DO UPDATE SET assistant_key = excluded.assistant_key, "
    "source = excluded.source, owner_type = excluded.owner_type, "
    "source_ref = excluded.source_ref, source_version = excluded.source_version, "
    "source_hash = excluded.source_hash, name = excluded.name, "
    "name_i18n = excluded.name_i18n, description = excluded.description, "
    "description_i18n = excluded.description_i18n, avatar_type = excluded.avatar_type, "
    "avatar_value = excluded.avatar_value, agent_backend = excluded.agent_backend, "
    "rule_resource_type = excluded.rule_resource_type, "
    "rule_resource_ref = excluded.rule_resource_ref, "
    "rule_inline_content = excluded.rule_inline_content, "
    "recommended_prompts = excluded.recommended_prompts, "
    "recommended_prompts_i18n = excluded.recommended_prompts_i18n, "
    "default_model_mode = excluded.default_model_mode, "
    "default_model_value = excluded.default_model_value, "
    "default_permission_mode = excluded.default_permission_mode, "
    "default_permission_value = excluded.default_permission_value, "
    "default_skills_mode = excluded.default_skills_mode, "
    "default_skill_ids = excluded.default_skill_ids, "
    "custom_skill_names = excluded.custom_skill_names, "
    "default_disabled_builtin_skill_ids = excluded.default_disabled_builtin_skill_ids, "
    "default_mcps_mode = excluded.default_mcps_mode, "
    "default_mcp_ids = excluded.default_mcp_ids, updated_at = excluded.updated_at, "
    "deleted_at = NULL";

std::expected<std::optional<AssistantDefinitionRow>, DbError> assistant_sql::definition_by_key(
    Connection& c, const std::string& assistant_key) {
  return assistant_fetch_one<AssistantDefinitionRow>(
      c, "SELECT * FROM assistant_definitions WHERE assistant_key = ? AND deleted_at IS NULL",
      assistant_key);
}

std::expected<std::optional<AssistantDefinitionRow>, DbError> assistant_sql::definition_by_id(
    Connection& c, const std::string& definition_id) {
  return assistant_fetch_one<AssistantDefinitionRow>(c, kLiveById, definition_id);
}

std::expected<std::optional<AssistantDefinitionRow>, DbError>
assistant_sql::definition_by_source_ref(Connection& c, const std::string& source,
                                        const std::string& source_ref) {
  return assistant_fetch_one<AssistantDefinitionRow>(
      c,
      "SELECT * FROM assistant_definitions WHERE source = ? AND source_ref = ? "
      "AND deleted_at IS NULL",
      source, source_ref);
}

std::expected<std::optional<AssistantDefinitionRow>, DbError>
assistant_sql::any_definition_by_source_ref(Connection& c, const std::string& source,
                                            const std::string& source_ref) {
  return assistant_fetch_one<AssistantDefinitionRow>(
      c, "SELECT * FROM assistant_definitions WHERE source = ? AND source_ref = ?", source,
      source_ref);
}

std::expected<std::optional<AssistantDefinitionRow>, DbError> assistant_sql::any_definition_by_key(
    Connection& c, const std::string& assistant_key) {
  return assistant_fetch_one<AssistantDefinitionRow>(
      c, "SELECT * FROM assistant_definitions WHERE assistant_key = ?", assistant_key);
}

std::expected<std::vector<AssistantDefinitionRow>, DbError> assistant_sql::list_definitions(
    Connection& c) {
  auto rows = c.fetch_all<AssistantDefinitionRow>(
      "SELECT * FROM assistant_definitions WHERE deleted_at IS NULL ORDER BY updated_at DESC");
  if (!rows) return query_failed(std::move(rows.error()));
  return std::move(*rows);
}

std::expected<AssistantDefinitionRow, DbError> assistant_sql::upsert_definition(
    Connection& c, const models::AssistantDefinitionFields& input) {
  // Either way the row is live afterwards: an upsert revives a deleted one.
  return assistant_write_row<AssistantDefinitionRow>(
      c, kUpsertDefinition, kLiveById, input,
      "upsert did not produce definition row for definition_id '{}'");
}

std::expected<bool, DbError> assistant_sql::soft_delete_definition(Connection& c,
                                                                   const std::string& definition_id,
                                                                   std::int64_t deleted_at) {
  auto marked = c.execute(
      "UPDATE assistant_definitions SET deleted_at = ?, updated_at = ? "
      "WHERE definition_id = ? AND deleted_at IS NULL",
      deleted_at, common::now_ms(), definition_id);
  if (!marked) return query_failed(std::move(marked.error()));
  return *marked > 0;
}

std::expected<std::optional<AssistantOverlayRow>, DbError> assistant_sql::overlay(
    Connection& c, const std::string& definition_id) {
  return assistant_fetch_one<AssistantOverlayRow>(c, kOverlayByDefinitionId, definition_id);
}

std::expected<std::vector<AssistantOverlayRow>, DbError> assistant_sql::list_overlays(
    Connection& c) {
  auto rows = c.fetch_all<AssistantOverlayRow>(
      "SELECT * FROM assistant_overlays ORDER BY sort_order, updated_at");
  if (!rows) return query_failed(std::move(rows.error()));
  return std::move(*rows);
}

std::expected<AssistantOverlayRow, DbError> assistant_sql::upsert_overlay(
    Connection& c, const models::AssistantOverlayFields& input) {
  return assistant_write_row<AssistantOverlayRow>(
      c,
      "INSERT INTO assistant_overlays (definition_id, enabled, sort_order, "
      "agent_backend_override, last_used_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(definition_id) DO UPDATE SET enabled = excluded.enabled, "
      "sort_order = excluded.sort_order, "
      "agent_backend_override = excluded.agent_backend_override, "
      "last_used_at = excluded.last_used_at, updated_at = excluded.updated_at",
      kOverlayByDefinitionId, input, "upsert did not produce state row for definition_id '{}'");
}

std::expected<bool, DbError> assistant_sql::remove_overlay(Connection& c,
                                                           const std::string& definition_id) {
  return assistant_changed_rows(c, "DELETE FROM assistant_overlays WHERE definition_id = ?",
                                definition_id);
}

std::expected<std::optional<AssistantPreferenceRow>, DbError> assistant_sql::preference(
    Connection& c, const std::string& definition_id) {
  return assistant_fetch_one<AssistantPreferenceRow>(c, kPreferenceByDefinitionId, definition_id);
}

std::expected<AssistantPreferenceRow, DbError> assistant_sql::upsert_preference(
    Connection& c, const models::AssistantPreferenceFields& input) {
  return assistant_write_row<AssistantPreferenceRow>(
      c,
      "INSERT INTO assistant_preferences (definition_id, last_model_id, last_permission_value, "
      "last_skill_ids, last_disabled_builtin_skill_ids, last_mcp_ids, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(definition_id) DO UPDATE SET last_model_id = excluded.last_model_id, "
      "last_permission_value = excluded.last_permission_value, "
      "last_skill_ids = excluded.last_skill_ids, "
      "last_disabled_builtin_skill_ids = excluded.last_disabled_builtin_skill_ids, "
      "last_mcp_ids = excluded.last_mcp_ids, updated_at = excluded.updated_at",
      kPreferenceByDefinitionId, input,
      "upsert did not produce preference row for definition_id '{}'");
}

std::expected<bool, DbError> assistant_sql::remove_preference(Connection& c,
                                                              const std::string& definition_id) {
  return assistant_changed_rows(c, "DELETE FROM assistant_preferences WHERE definition_id = ?",
                                definition_id);
}

// --- definitions ------------------------------------------------------------------

IAssistantDefinitionRepository::Result<std::vector<AssistantDefinitionRow>>
SqliteAssistantDefinitionRepository::list() {
  return db_.run([](Connection& c) { return assistant_sql::list_definitions(c); });
}

IAssistantDefinitionRepository::Result<std::optional<AssistantDefinitionRow>>
SqliteAssistantDefinitionRepository::get_by_key(std::string assistant_key) {
  return db_.run([key = std::move(assistant_key)](Connection& c) {
    return assistant_sql::definition_by_key(c, key);
  });
}

IAssistantDefinitionRepository::Result<std::optional<AssistantDefinitionRow>>
SqliteAssistantDefinitionRepository::get_by_definition_id(std::string definition_id) {
  return db_.run([id = std::move(definition_id)](Connection& c) {
    return assistant_sql::definition_by_id(c, id);
  });
}

IAssistantDefinitionRepository::Result<std::optional<AssistantDefinitionRow>>
SqliteAssistantDefinitionRepository::get_by_source_ref(std::string source, std::string source_ref) {
  return db_.run([s = std::move(source), r = std::move(source_ref)](Connection& c) {
    return assistant_sql::definition_by_source_ref(c, s, r);
  });
}

IAssistantDefinitionRepository::Result<std::optional<AssistantDefinitionRow>>
SqliteAssistantDefinitionRepository::find_any_by_source_ref(std::string source,
                                                            std::string source_ref) {
  return db_.run([s = std::move(source), r = std::move(source_ref)](Connection& c) {
    return assistant_sql::any_definition_by_source_ref(c, s, r);
  });
}

IAssistantDefinitionRepository::Result<std::optional<AssistantDefinitionRow>>
SqliteAssistantDefinitionRepository::find_any_by_key(std::string assistant_key) {
  return db_.run([key = std::move(assistant_key)](Connection& c) {
    return assistant_sql::any_definition_by_key(c, key);
  });
}

IAssistantDefinitionRepository::Result<AssistantDefinitionRow>
SqliteAssistantDefinitionRepository::upsert(AssistantDefinitionRowInput input) {
  return db_.run(
      [in = std::move(input)](Connection& c) { return assistant_sql::upsert_definition(c, in); });
}

IAssistantDefinitionRepository::Result<bool> SqliteAssistantDefinitionRepository::soft_delete(
    std::string definition_id, std::int64_t deleted_at) {
  return db_.run([id = std::move(definition_id), deleted_at](Connection& c) {
    return assistant_sql::soft_delete_definition(c, id, deleted_at);
  });
}

namespace {

// The error side of a transaction's job: a failure of SQLite, or none when
// the body chose to roll back. Connection::write_transaction rolls back on
// either.
struct AssistantTxStop {
  AssistantTxStop() = default;
  AssistantTxStop(DbError e) : failure(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  std::optional<DbError> failure;
};

}  // namespace

IAssistantDefinitionRepository::Result<void> SqliteAssistantDefinitionRepository::write_transaction(
    std::function<bool(AssistantTx&)> body) {
  auto job = [body = std::move(body)](Connection& c) -> std::expected<void, AssistantTxStop> {
    AssistantTx tx(c);
    if (!body(tx)) return std::unexpected(AssistantTxStop{});
    return {};
  };
  auto done = co_await db_.write_transaction(std::move(job));
  if (!done && done.error().failure) co_return std::unexpected(std::move(*done.error().failure));
  co_return std::expected<void, DbError>();
}

// --- overlays ---------------------------------------------------------------------

IAssistantOverlayRepository::Result<std::optional<AssistantOverlayRow>>
SqliteAssistantOverlayRepository::get(std::string definition_id) {
  return db_.run(
      [id = std::move(definition_id)](Connection& c) { return assistant_sql::overlay(c, id); });
}

IAssistantOverlayRepository::Result<std::vector<AssistantOverlayRow>>
SqliteAssistantOverlayRepository::list() {
  return db_.run([](Connection& c) { return assistant_sql::list_overlays(c); });
}

IAssistantOverlayRepository::Result<AssistantOverlayRow> SqliteAssistantOverlayRepository::upsert(
    AssistantOverlayRowInput input) {
  return db_.run(
      [in = std::move(input)](Connection& c) { return assistant_sql::upsert_overlay(c, in); });
}

IAssistantOverlayRepository::Result<bool> SqliteAssistantOverlayRepository::remove(
    std::string definition_id) {
  return db_.run([id = std::move(definition_id)](Connection& c) {
    return assistant_sql::remove_overlay(c, id);
  });
}

// --- preferences ------------------------------------------------------------------

IAssistantPreferenceRepository::Result<std::optional<AssistantPreferenceRow>>
SqliteAssistantPreferenceRepository::get(std::string definition_id) {
  return db_.run(
      [id = std::move(definition_id)](Connection& c) { return assistant_sql::preference(c, id); });
}

IAssistantPreferenceRepository::Result<AssistantPreferenceRow>
SqliteAssistantPreferenceRepository::upsert(AssistantPreferenceRowInput input) {
  return db_.run(
      [in = std::move(input)](Connection& c) { return assistant_sql::upsert_preference(c, in); });
}

IAssistantPreferenceRepository::Result<bool> SqliteAssistantPreferenceRepository::remove(
    std::string definition_id) {
  return db_.run([id = std::move(definition_id)](Connection& c) {
    return assistant_sql::remove_preference(c, id);
  });
}

}  // namespace quroui::db
