#include "quroui_db/repository/assistant_definition_repository.h"

#include <fmt/format.h>

#include <utility>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/statement_parts.h"

namespace quroui::db {

namespace {

using models::AssistantDefinitionRow;
using models::AssistantOverlayRow;
using models::AssistantPreferenceRow;
using repo_support::query_failed;

constexpr std::string_view kLiveById =
    "SELECT * FROM assistant_definitions WHERE definition_id = ? AND deleted_at IS NULL";

base::Task<std::expected<bool, DbError>> delete_by_definition(Database db, std::string_view sql,
                                                              std::string id) {
  auto job = [sql, id = std::move(id)](Connection& c) -> std::expected<bool, DbError> {
    auto removed = c.execute(sql, id);
    if (!removed) return query_failed(std::move(removed.error()));
    return *removed > 0;
  };
  co_return co_await db.run(std::move(job));
}

// The read-back of an upsert: the row, DbError::Init carrying `missing`
// when there is none, or the read's own error.
template <class Row>
std::expected<Row, DbError> read_back(Connection& c, std::string_view sql, const std::string& id,
                                      std::string_view missing_format) {
  auto row = c.fetch_optional<Row>(sql, id);
  if (!row) return query_failed(std::move(row.error()));
  if (!*row) return std::unexpected(DbError::Init(fmt::format(fmt::runtime(missing_format), id)));
  return std::move(**row);
}

}  // namespace

// --- definitions ------------------------------------------------------------------

IAssistantDefinitionRepository::Result<std::vector<AssistantDefinitionRow>>
SqliteAssistantDefinitionRepository::list() {
  return repo_support::fetch_all<AssistantDefinitionRow>(
      db_, "SELECT * FROM assistant_definitions WHERE deleted_at IS NULL ORDER BY updated_at DESC");
}

IAssistantDefinitionRepository::Result<std::optional<AssistantDefinitionRow>>
SqliteAssistantDefinitionRepository::get_by_key(std::string assistant_key) {
  return repo_support::fetch_optional<AssistantDefinitionRow>(
      db_, "SELECT * FROM assistant_definitions WHERE assistant_key = ? AND deleted_at IS NULL",
      std::move(assistant_key));
}

IAssistantDefinitionRepository::Result<std::optional<AssistantDefinitionRow>>
SqliteAssistantDefinitionRepository::get_by_definition_id(std::string definition_id) {
  return repo_support::fetch_optional<AssistantDefinitionRow>(db_, kLiveById,
                                                              std::move(definition_id));
}

IAssistantDefinitionRepository::Result<std::optional<AssistantDefinitionRow>>
SqliteAssistantDefinitionRepository::get_by_source_ref(std::string source, std::string source_ref) {
  return repo_support::fetch_optional<AssistantDefinitionRow>(
      db_,
      "SELECT * FROM assistant_definitions WHERE source = ? AND source_ref = ? "
      "AND deleted_at IS NULL",
      std::move(source), std::move(source_ref));
}

IAssistantDefinitionRepository::Result<AssistantDefinitionRow>
SqliteAssistantDefinitionRepository::upsert(AssistantDefinitionRowInput input) {
  auto job =
      [in = std::move(input)](Connection& c) -> std::expected<AssistantDefinitionRow, DbError> {
    const std::int64_t t = common::now_ms();
    auto written = c.execute(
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
        "deleted_at = NULL",
        in.definition_id, in.assistant_key, in.source, in.owner_type, in.source_ref,
        in.source_version, in.source_hash, in.name, in.name_i18n, in.description,
        in.description_i18n, in.avatar_type, in.avatar_value, in.agent_backend,
        in.rule_resource_type, in.rule_resource_ref, in.rule_inline_content, in.recommended_prompts,
        in.recommended_prompts_i18n, in.default_model_mode, in.default_model_value,
        in.default_permission_mode, in.default_permission_value, in.default_skills_mode,
        in.default_skill_ids, in.custom_skill_names, in.default_disabled_builtin_skill_ids,
        in.default_mcps_mode, in.default_mcp_ids, t, t);
    if (!written) return query_failed(std::move(written.error()));
    return read_back<AssistantDefinitionRow>(
        c, kLiveById, in.definition_id,
        "upsert did not produce definition row for definition_id '{}'");
  };
  co_return co_await db_.run(std::move(job));
}

IAssistantDefinitionRepository::Result<bool> SqliteAssistantDefinitionRepository::soft_delete(
    std::string definition_id, std::int64_t deleted_at) {
  auto job = [id = std::move(definition_id),
              deleted_at](Connection& c) -> std::expected<bool, DbError> {
    auto marked = c.execute(
        "UPDATE assistant_definitions SET deleted_at = ?, updated_at = ? "
        "WHERE definition_id = ? AND deleted_at IS NULL",
        deleted_at, common::now_ms(), id);
    if (!marked) return query_failed(std::move(marked.error()));
    return *marked > 0;
  };
  co_return co_await db_.run(std::move(job));
}

// --- overlays ---------------------------------------------------------------------

IAssistantOverlayRepository::Result<std::optional<AssistantOverlayRow>>
SqliteAssistantOverlayRepository::get(std::string definition_id) {
  return repo_support::fetch_optional<AssistantOverlayRow>(
      db_, "SELECT * FROM assistant_overlays WHERE definition_id = ?", std::move(definition_id));
}

IAssistantOverlayRepository::Result<std::vector<AssistantOverlayRow>>
SqliteAssistantOverlayRepository::list() {
  return repo_support::fetch_all<AssistantOverlayRow>(
      db_, "SELECT * FROM assistant_overlays ORDER BY sort_order, updated_at");
}

IAssistantOverlayRepository::Result<AssistantOverlayRow> SqliteAssistantOverlayRepository::upsert(
    AssistantOverlayRowInput input) {
  auto job = [in = std::move(input)](Connection& c) -> std::expected<AssistantOverlayRow, DbError> {
    const std::int64_t t = common::now_ms();
    auto written = c.execute(
        "INSERT INTO assistant_overlays (definition_id, enabled, sort_order, "
        "agent_backend_override, last_used_at, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(definition_id) DO UPDATE SET enabled = excluded.enabled, "
        "sort_order = excluded.sort_order, "
        "agent_backend_override = excluded.agent_backend_override, "
        "last_used_at = excluded.last_used_at, updated_at = excluded.updated_at",
        in.definition_id, in.enabled, in.sort_order, in.agent_backend_override, in.last_used_at, t,
        t);
    if (!written) return query_failed(std::move(written.error()));
    return read_back<AssistantOverlayRow>(
        c, "SELECT * FROM assistant_overlays WHERE definition_id = ?", in.definition_id,
        "upsert did not produce state row for definition_id '{}'");
  };
  co_return co_await db_.run(std::move(job));
}

IAssistantOverlayRepository::Result<bool> SqliteAssistantOverlayRepository::remove(
    std::string definition_id) {
  return delete_by_definition(db_, "DELETE FROM assistant_overlays WHERE definition_id = ?",
                              std::move(definition_id));
}

// --- preferences ------------------------------------------------------------------

IAssistantPreferenceRepository::Result<std::optional<AssistantPreferenceRow>>
SqliteAssistantPreferenceRepository::get(std::string definition_id) {
  return repo_support::fetch_optional<AssistantPreferenceRow>(
      db_, "SELECT * FROM assistant_preferences WHERE definition_id = ?", std::move(definition_id));
}

IAssistantPreferenceRepository::Result<AssistantPreferenceRow>
SqliteAssistantPreferenceRepository::upsert(AssistantPreferenceRowInput input) {
  auto job =
      [in = std::move(input)](Connection& c) -> std::expected<AssistantPreferenceRow, DbError> {
    const std::int64_t t = common::now_ms();
    auto written = c.execute(
        "INSERT INTO assistant_preferences (definition_id, last_model_id, last_permission_value, "
        "last_skill_ids, last_disabled_builtin_skill_ids, last_mcp_ids, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(definition_id) DO UPDATE SET last_model_id = excluded.last_model_id, "
        "last_permission_value = excluded.last_permission_value, "
        "last_skill_ids = excluded.last_skill_ids, "
        "last_disabled_builtin_skill_ids = excluded.last_disabled_builtin_skill_ids, "
        "last_mcp_ids = excluded.last_mcp_ids, updated_at = excluded.updated_at",
        in.definition_id, in.last_model_id, in.last_permission_value, in.last_skill_ids,
        in.last_disabled_builtin_skill_ids, in.last_mcp_ids, t, t);
    if (!written) return query_failed(std::move(written.error()));
    return read_back<AssistantPreferenceRow>(
        c, "SELECT * FROM assistant_preferences WHERE definition_id = ?", in.definition_id,
        "upsert did not produce preference row for definition_id '{}'");
  };
  co_return co_await db_.run(std::move(job));
}

IAssistantPreferenceRepository::Result<bool> SqliteAssistantPreferenceRepository::remove(
    std::string definition_id) {
  return delete_by_definition(db_, "DELETE FROM assistant_preferences WHERE definition_id = ?",
                              std::move(definition_id));
}

}  // namespace quroui::db
