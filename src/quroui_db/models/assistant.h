// Rows of the assistant tables: the unified storage (`assistant_definitions`,
// `assistant_overlays`, `assistant_preferences`) and the older pair kept as a
// mirror for downgrades (`assistants`, `assistant_overrides`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// What an assistant is: every column of `assistant_definitions` but the
// three times, as its writer gives them. Absent optionals are NULL.
struct AssistantDefinitionFields {
  std::string definition_id;
  std::string assistant_key;
  std::string source;
  std::string owner_type;
  std::optional<std::string> source_ref;
  std::optional<std::string> source_version;
  std::optional<std::string> source_hash;
  std::string name;
  std::string name_i18n;
  std::optional<std::string> description;
  std::string description_i18n;
  std::string avatar_type;
  std::optional<std::string> avatar_value;
  std::string agent_backend;
  std::string rule_resource_type;
  std::optional<std::string> rule_resource_ref;
  std::optional<std::string> rule_inline_content;
  std::string recommended_prompts;
  std::string recommended_prompts_i18n;
  std::string default_model_mode;
  std::optional<std::string> default_model_value;
  std::string default_permission_mode;
  std::optional<std::string> default_permission_value;
  std::string default_skills_mode;
  std::string default_skill_ids;
  std::string custom_skill_names;
  std::string default_disabled_builtin_skill_ids;
  std::string default_mcps_mode;
  std::string default_mcp_ids;

  friend bool operator==(const AssistantDefinitionFields&,
                         const AssistantDefinitionFields&) = default;
};
constexpr auto sql_row(base::Tag<AssistantDefinitionFields>) {
  using R = AssistantDefinitionFields;
  return row<R>(
      column("definition_id", &R::definition_id), column("assistant_key", &R::assistant_key),
      column("source", &R::source), column("owner_type", &R::owner_type),
      column("source_ref", &R::source_ref), column("source_version", &R::source_version),
      column("source_hash", &R::source_hash), column("name", &R::name),
      column("name_i18n", &R::name_i18n), column("description", &R::description),
      column("description_i18n", &R::description_i18n), column("avatar_type", &R::avatar_type),
      column("avatar_value", &R::avatar_value), column("agent_backend", &R::agent_backend),
      column("rule_resource_type", &R::rule_resource_type),
      column("rule_resource_ref", &R::rule_resource_ref),
      column("rule_inline_content", &R::rule_inline_content),
      column("recommended_prompts", &R::recommended_prompts),
      column("recommended_prompts_i18n", &R::recommended_prompts_i18n),
      column("default_model_mode", &R::default_model_mode),
      column("default_model_value", &R::default_model_value),
      column("default_permission_mode", &R::default_permission_mode),
      column("default_permission_value", &R::default_permission_value),
      column("default_skills_mode", &R::default_skills_mode),
      column("default_skill_ids", &R::default_skill_ids),
      column("custom_skill_names", &R::custom_skill_names),
      column("default_disabled_builtin_skill_ids", &R::default_disabled_builtin_skill_ids),
      column("default_mcps_mode", &R::default_mcps_mode),
      column("default_mcp_ids", &R::default_mcp_ids));
}

// A stored definition. Soft-deleted when `deleted_at` is set.
struct AssistantDefinitionRow : TimestampedRow<AssistantDefinitionFields> {
  std::optional<std::int64_t> deleted_at;

  friend bool operator==(const AssistantDefinitionRow&, const AssistantDefinitionRow&) = default;
};
constexpr auto sql_row(base::Tag<AssistantDefinitionRow>) {
  using R = AssistantDefinitionRow;
  return row_extending<R, TimestampedRow<AssistantDefinitionFields>>(
      column("deleted_at", &R::deleted_at));
}

// The user's state over a definition, as its writer gives it (a new overlay
// is enabled unless told otherwise).
struct AssistantOverlayFields {
  std::string definition_id;
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::optional<std::string> agent_backend_override;
  std::optional<std::int64_t> last_used_at;

  friend bool operator==(const AssistantOverlayFields&, const AssistantOverlayFields&) = default;
};
constexpr auto sql_row(base::Tag<AssistantOverlayFields>) {
  using R = AssistantOverlayFields;
  return row<R>(column("definition_id", &R::definition_id), column("enabled", &R::enabled),
                column("sort_order", &R::sort_order),
                column("agent_backend_override", &R::agent_backend_override),
                column("last_used_at", &R::last_used_at));
}

using AssistantOverlayRow = TimestampedRow<AssistantOverlayFields>;

// The choices last used with a definition.
struct AssistantPreferenceFields {
  std::string definition_id;
  std::optional<std::string> last_model_id;
  std::optional<std::string> last_permission_value;
  std::string last_skill_ids;
  std::string last_disabled_builtin_skill_ids;
  std::string last_mcp_ids;

  friend bool operator==(const AssistantPreferenceFields&,
                         const AssistantPreferenceFields&) = default;
};
constexpr auto sql_row(base::Tag<AssistantPreferenceFields>) {
  using R = AssistantPreferenceFields;
  return row<R>(column("definition_id", &R::definition_id),
                column("last_model_id", &R::last_model_id),
                column("last_permission_value", &R::last_permission_value),
                column("last_skill_ids", &R::last_skill_ids),
                column("last_disabled_builtin_skill_ids", &R::last_disabled_builtin_skill_ids),
                column("last_mcp_ids", &R::last_mcp_ids));
}

using AssistantPreferenceRow = TimestampedRow<AssistantPreferenceFields>;

// Older generation: one row per assistant. Its values, every column but the
// two times; absent optionals are NULL.
struct AssistantFields {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::string preset_agent_type;
  std::optional<std::string> enabled_skills;
  std::optional<std::string> custom_skill_names;
  std::optional<std::string> disabled_builtin_skills;
  std::optional<std::string> prompts;
  std::optional<std::string> models;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description_i18n;
  std::optional<std::string> prompts_i18n;

  friend bool operator==(const AssistantFields&, const AssistantFields&) = default;
};
constexpr auto sql_row(base::Tag<AssistantFields>) {
  using R = AssistantFields;
  return row<R>(
      column("id", &R::id), column("name", &R::name), column("description", &R::description),
      column("avatar", &R::avatar), column("preset_agent_type", &R::preset_agent_type),
      column("enabled_skills", &R::enabled_skills),
      column("custom_skill_names", &R::custom_skill_names),
      column("disabled_builtin_skills", &R::disabled_builtin_skills),
      column("prompts", &R::prompts), column("models", &R::models),
      column("name_i18n", &R::name_i18n), column("description_i18n", &R::description_i18n),
      column("prompts_i18n", &R::prompts_i18n));
}

using AssistantRow = TimestampedRow<AssistantFields>;

// Older generation: the user's switch, order and backend per assistant.
// Field order differs from the table (read by name).
struct AssistantOverrideRow {
  std::string assistant_id;
  bool enabled = false;
  std::int32_t sort_order = 0;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::string> preset_agent_type;
  std::int64_t updated_at = 0;

  friend bool operator==(const AssistantOverrideRow&, const AssistantOverrideRow&) = default;
};
constexpr auto sql_row(base::Tag<AssistantOverrideRow>) {
  using R = AssistantOverrideRow;
  return row<R>(column("assistant_id", &R::assistant_id), column("enabled", &R::enabled),
                column("sort_order", &R::sort_order), column("last_used_at", &R::last_used_at),
                column("preset_agent_type", &R::preset_agent_type),
                column("updated_at", &R::updated_at));
}

}  // namespace quroui::db::models
