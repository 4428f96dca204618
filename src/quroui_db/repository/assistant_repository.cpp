#include "quroui_db/repository/assistant_repository.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/repository/assistant_sql.h"
#include "quroui_db/repository/row_writes.h"
#include "quroui_db/repository/statement_parts.h"

namespace quroui::db {

namespace {

using models::AssistantDefinitionRow;
using models::AssistantOverlayRow;
using models::AssistantOverrideRow;
using models::AssistantRow;
using repo_support::query_failed;

// Both statements write every column of AssistantRow, in its declared order.
// Insert of all fifteen columns; on an existing id the twelve value columns
// and `updated_at` are replaced and `created_at` stays.
constexpr std::string_view kUpsertAssistant =
    "INSERT INTO assistants (id, name, description, avatar, preset_agent_type, enabled_skills, "
    "custom_skill_names, disabled_builtin_skills, prompts, models, name_i18n, description_i18n, "
    "prompts_i18n, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
    "avatar = excluded.avatar, preset_agent_type = excluded.preset_agent_type, "
    "enabled_skills = excluded.enabled_skills, custom_skill_names = excluded.custom_skill_names, "
    "disabled_builtin_skills = excluded.disabled_builtin_skills, prompts = excluded.prompts, "
    "models = excluded.models, name_i18n = excluded.name_i18n, "
    "description_i18n = excluded.description_i18n, prompts_i18n = excluded.prompts_i18n, "
    "updated_at = excluded.updated_at";

constexpr std::string_view kInsertAssistant =
    "INSERT INTO assistants (id, name, description, avatar, preset_agent_type, enabled_skills, "
    "custom_skill_names, disabled_builtin_skills, prompts, models, name_i18n, description_i18n, "
    "prompts_i18n, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kSelectAssistant = "SELECT * FROM assistants WHERE id = ?";
constexpr std::string_view kSelectOverride =
    "SELECT * FROM assistant_overrides WHERE assistant_id = ?";

// A new row of `in`, created and updated now.
AssistantRow stamped(AssistantRowInput in) {
  const std::int64_t t = common::now_ms();
  return AssistantRow{std::move(in), t, t};
}

void merge_assistant_field(std::optional<std::string>& field, base::Patch<std::string>& change) {
  if (change.is_absent()) return;
  field = change.has_value() ? std::optional<std::string>(std::move(change.value())) : std::nullopt;
}

// `models` of the mirror: the fixed default model as a one-element array.
std::string models_of(const AssistantDefinitionRow& d) {
  if (d.default_model_mode != "fixed" || !d.default_model_value) return "[]";
  try {
    return base::Json::array({*d.default_model_value}).dump();
  } catch (const base::Json::exception&) {
    return "[]";
  }
}

}  // namespace

std::string normalize_json_array(std::optional<std::string_view> text) {
  if (!text || base::trim_unicode(*text).empty()) return "[]";
  return std::string(*text);
}

// --- statements -------------------------------------------------------------------

std::expected<std::optional<AssistantRow>, DbError> assistant_sql::legacy_get(
    Connection& c, const std::string& id) {
  auto row = c.fetch_optional<AssistantRow>(kSelectAssistant, id);
  if (!row) return query_failed(std::move(row.error()));
  return std::move(*row);
}

std::expected<std::vector<AssistantRow>, DbError> assistant_sql::legacy_list(Connection& c) {
  auto rows = c.fetch_all<AssistantRow>("SELECT * FROM assistants ORDER BY updated_at DESC");
  if (!rows) return query_failed(std::move(rows.error()));
  return std::move(*rows);
}

std::expected<AssistantRow, DbError> assistant_sql::legacy_create(Connection& c,
                                                                  const AssistantRowInput& input) {
  AssistantRow row = stamped(input);
  auto written = repo_support::execute_row(c, kInsertAssistant, row);
  if (written) return row;
  if (written.error().is_unique_violation()) {
    return std::unexpected(
        DbError::Conflict(fmt::format("Assistant with id '{}' already exists", row.id)));
  }
  return query_failed(std::move(written.error()));
}

std::expected<std::optional<AssistantRow>, DbError> assistant_sql::legacy_update(
    Connection& c, const std::string& id, AssistantRowUpdate u) {
  auto read = c.fetch_optional<AssistantRow>(kSelectAssistant, id);
  if (!read) return query_failed(std::move(read.error()));
  if (!*read) return std::optional<AssistantRow>();
  AssistantRow row = std::move(**read);
  if (u.name) row.name = std::move(*u.name);
  merge_assistant_field(row.description, u.description);
  merge_assistant_field(row.avatar, u.avatar);
  if (u.preset_agent_type) row.preset_agent_type = std::move(*u.preset_agent_type);
  merge_assistant_field(row.enabled_skills, u.enabled_skills);
  merge_assistant_field(row.custom_skill_names, u.custom_skill_names);
  merge_assistant_field(row.disabled_builtin_skills, u.disabled_builtin_skills);
  merge_assistant_field(row.prompts, u.prompts);
  merge_assistant_field(row.models, u.models);
  merge_assistant_field(row.name_i18n, u.name_i18n);
  merge_assistant_field(row.description_i18n, u.description_i18n);
  merge_assistant_field(row.prompts_i18n, u.prompts_i18n);
  row.updated_at = common::now_ms();
  auto written = c.execute(
      "UPDATE assistants SET name = ?, description = ?, avatar = ?, preset_agent_type = ?, "
      "enabled_skills = ?, custom_skill_names = ?, disabled_builtin_skills = ?, prompts = ?, "
      "models = ?, name_i18n = ?, description_i18n = ?, prompts_i18n = ?, updated_at = ? "
      "WHERE id = ?",
      row.name, row.description, row.avatar, row.preset_agent_type, row.enabled_skills,
      row.custom_skill_names, row.disabled_builtin_skills, row.prompts, row.models, row.name_i18n,
      row.description_i18n, row.prompts_i18n, row.updated_at, row.id);
  if (!written) return query_failed(std::move(written.error()));
  return std::optional<AssistantRow>(std::move(row));
}

std::expected<bool, DbError> assistant_sql::legacy_remove(Connection& c, const std::string& id) {
  auto changed = c.execute("DELETE FROM assistants WHERE id = ?", id);
  if (!changed) return query_failed(std::move(changed.error()));
  return *changed > 0;
}

std::expected<std::optional<AssistantOverrideRow>, DbError> assistant_sql::override_get(
    Connection& c, const std::string& assistant_id) {
  auto row = c.fetch_optional<AssistantOverrideRow>(kSelectOverride, assistant_id);
  if (!row) return query_failed(std::move(row.error()));
  return std::move(*row);
}

std::expected<std::vector<AssistantOverrideRow>, DbError> assistant_sql::override_all(
    Connection& c) {
  auto rows = c.fetch_all<AssistantOverrideRow>("SELECT * FROM assistant_overrides");
  if (!rows) return query_failed(std::move(rows.error()));
  return std::move(*rows);
}

std::expected<bool, DbError> assistant_sql::override_remove(Connection& c,
                                                            const std::string& assistant_id) {
  auto changed = c.execute("DELETE FROM assistant_overrides WHERE assistant_id = ?", assistant_id);
  if (!changed) return query_failed(std::move(changed.error()));
  return *changed > 0;
}

// --- assistants -------------------------------------------------------------------

IAssistantRepository::Result<std::vector<AssistantRow>> SqliteAssistantRepository::list() {
  return db_.run([](Connection& c) { return assistant_sql::legacy_list(c); });
}

IAssistantRepository::Result<std::optional<AssistantRow>> SqliteAssistantRepository::get(
    std::string id) {
  return db_.run([id = std::move(id)](Connection& c) { return assistant_sql::legacy_get(c, id); });
}

IAssistantRepository::Result<AssistantRow> SqliteAssistantRepository::create(
    AssistantRowInput input) {
  return db_.run(
      [in = std::move(input)](Connection& c) { return assistant_sql::legacy_create(c, in); });
}

IAssistantRepository::Result<std::optional<AssistantRow>> SqliteAssistantRepository::update(
    std::string id, AssistantRowUpdate update) {
  // Every value column is written from the read, so read and write share one
  // write transaction: a concurrent change in between would be undone.
  auto job = [id = std::move(id), u = std::move(update)](Connection& c) mutable {
    return assistant_sql::legacy_update(c, id, std::move(u));
  };
  co_return co_await db_.write_transaction(std::move(job));
}

IAssistantRepository::Result<bool> SqliteAssistantRepository::remove(std::string id) {
  return db_.run(
      [id = std::move(id)](Connection& c) { return assistant_sql::legacy_remove(c, id); });
}

IAssistantRepository::Result<AssistantRow> SqliteAssistantRepository::upsert(
    AssistantRowInput input) {
  auto job =
      [row = stamped(std::move(input))](Connection& c) -> std::expected<AssistantRow, DbError> {
    if (auto written = repo_support::execute_row(c, kUpsertAssistant, row); !written) {
      return query_failed(std::move(written.error()));
    }
    return repo_support::read_back<AssistantRow>(
        c, kSelectAssistant, fmt::format("upsert did not produce row for id '{}'", row.id), row.id);
  };
  co_return co_await db_.run(std::move(job));
}

// --- overrides --------------------------------------------------------------------

IAssistantOverrideRepository::Result<std::optional<AssistantOverrideRow>>
SqliteAssistantOverrideRepository::get(std::string assistant_id) {
  return db_.run(
      [id = std::move(assistant_id)](Connection& c) { return assistant_sql::override_get(c, id); });
}

IAssistantOverrideRepository::Result<std::vector<AssistantOverrideRow>>
SqliteAssistantOverrideRepository::get_all() {
  return db_.run([](Connection& c) { return assistant_sql::override_all(c); });
}

IAssistantOverrideRepository::Result<AssistantOverrideRow>
SqliteAssistantOverrideRepository::upsert(AssistantOverrideRowInput input) {
  auto job = [in =
                  std::move(input)](Connection& c) -> std::expected<AssistantOverrideRow, DbError> {
    const bool preset_given = !in.preset_agent_type.is_absent();
    auto written = c.execute(
        "INSERT INTO assistant_overrides (assistant_id, enabled, sort_order, last_used_at, "
        "preset_agent_type, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(assistant_id) DO UPDATE SET enabled = excluded.enabled, "
        "sort_order = excluded.sort_order, "
        "last_used_at = COALESCE(excluded.last_used_at, assistant_overrides.last_used_at), "
        "preset_agent_type = CASE WHEN ? THEN excluded.preset_agent_type "
        "ELSE assistant_overrides.preset_agent_type END, "
        "updated_at = excluded.updated_at",
        in.assistant_id, in.enabled, in.sort_order, in.last_used_at,
        in.preset_agent_type.as_optional(), common::now_ms(), preset_given);
    if (!written) return query_failed(std::move(written.error()));
    return repo_support::read_back<AssistantOverrideRow>(
        c, kSelectOverride,
        fmt::format("upsert did not produce override row for id '{}'", in.assistant_id),
        in.assistant_id);
  };
  co_return co_await db_.run(std::move(job));
}

IAssistantOverrideRepository::Result<bool> SqliteAssistantOverrideRepository::remove(
    std::string assistant_id) {
  return db_.run([id = std::move(assistant_id)](Connection& c) {
    return assistant_sql::override_remove(c, id);
  });
}

IAssistantOverrideRepository::Result<std::uint64_t>
SqliteAssistantOverrideRepository::delete_orphans(std::vector<std::string> keep_ids) {
  auto job = [keep = std::move(keep_ids)](Connection& c) -> std::expected<std::uint64_t, DbError> {
    if (keep.empty()) {
      auto removed = c.execute("DELETE FROM assistant_overrides");
      if (!removed) return query_failed(std::move(removed.error()));
      return static_cast<std::uint64_t>(*removed);
    }
    std::string sql = fmt::format("DELETE FROM assistant_overrides WHERE assistant_id NOT IN ({})",
                                  repo_support::placeholders(keep.size(), ","));
    auto stmt = c.prepare(sql);
    if (!stmt) return query_failed(std::move(stmt.error()));
    int index = 1;
    for (const std::string& id : keep) stmt->bind(index++, id);
    auto removed = stmt->run();
    if (!removed) return query_failed(std::move(removed.error()));
    return static_cast<std::uint64_t>(*removed);
  };
  co_return co_await db_.run(std::move(job));
}

// --- the mirror -------------------------------------------------------------------

std::expected<void, DbError> assistant_sql::rebuild_mirror(
    Connection& c, const AssistantDefinitionRow& d, const std::optional<AssistantOverlayRow>& o) {
  if (d.source == "user") {
    const AssistantRow mirrored{
        {.id = d.assistant_key,
         .name = d.name,
         .description = d.description,
         .avatar = d.avatar_value,
         .preset_agent_type = d.agent_backend,
         .enabled_skills = normalize_json_array(d.default_skill_ids),
         .custom_skill_names = normalize_json_array(d.custom_skill_names),
         .disabled_builtin_skills = normalize_json_array(d.default_disabled_builtin_skill_ids),
         .prompts = normalize_json_array(d.recommended_prompts),
         .models = models_of(d),
         .name_i18n = d.name_i18n,
         .description_i18n = d.description_i18n,
         .prompts_i18n = d.recommended_prompts_i18n},
        d.created_at,
        d.updated_at};
    if (auto r = repo_support::execute_row(c, kUpsertAssistant, mirrored); !r) {
      return query_failed(std::move(r.error()));
    }
  } else if (auto r = c.execute("DELETE FROM assistants WHERE id = ?", d.assistant_key); !r) {
    return query_failed(std::move(r.error()));
  }

  const bool enabled = o ? o->enabled : true;
  const std::int32_t sort_order = o ? o->sort_order : 0;
  const std::optional<std::int64_t> last_used_at = o ? o->last_used_at : std::nullopt;
  const std::optional<std::string> preset = o ? o->agent_backend_override : std::nullopt;
  const std::int64_t updated_at = o ? o->updated_at : d.updated_at;
  auto written = c.execute(
      "INSERT INTO assistant_overrides (assistant_id, enabled, sort_order, last_used_at, "
      "preset_agent_type, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(assistant_id) DO UPDATE SET enabled = excluded.enabled, "
      "sort_order = excluded.sort_order, last_used_at = excluded.last_used_at, "
      "preset_agent_type = excluded.preset_agent_type, updated_at = excluded.updated_at",
      d.assistant_key, enabled, sort_order, last_used_at, preset, updated_at);
  if (!written) return query_failed(std::move(written.error()));
  return {};
}

base::Task<std::expected<void, DbError>> rebuild_legacy_assistant_mirror(
    Database db, AssistantDefinitionRow definition, std::optional<AssistantOverlayRow> overlay) {
  auto job = [d = std::move(definition), o = std::move(overlay)](Connection& c) {
    return assistant_sql::rebuild_mirror(c, d, o);
  };
  // Both rows or neither: a failed second write must not leave the first.
  co_return co_await db.write_transaction(std::move(job));
}

}  // namespace quroui::db
