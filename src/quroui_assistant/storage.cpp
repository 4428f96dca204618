#include "quroui_assistant/storage.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"

namespace quroui::assistant::storage {

namespace {

using db::DbError;
using db::models::AssistantDefinitionFields;
using db::models::AssistantDefinitionRow;

constexpr std::string_view kStorageLogTarget = "quroui_assistant::service";

std::unexpected<AssistantError> storage_failed(std::string_view prefix, const DbError& error) {
  return std::unexpected(AssistantError::Internal(fmt::format("{}: {}", prefix, error.message())));
}

std::unexpected<AssistantError> storage_db_error(const DbError& error) {
  return std::unexpected(AssistantError::from_db(error));
}

// A legacy localised column as the definition stores it: its compact text
// when it holds a JSON object of type T, else none.
template <class T>
std::optional<std::string> carried_localised(const std::optional<std::string>& column) {
  if (!column || base::trim_unicode(*column).empty()) return std::nullopt;
  auto parsed = base::parse_json(*column);
  if (!parsed) return std::nullopt;
  auto value = base::read_value<T>(parsed->value);
  if (!value) return std::nullopt;
  return base::write_json(*value);
}

Outcome<void> materialize_builtin_definitions(db::AssistantTx& tx,
                                              const BuiltinAssistantRegistry& registry) {
  for (const BuiltinAssistant* b : registry.all()) {
    auto [avatar_type, avatar_value] = serialize_avatar(
        "builtin", b->avatar ? std::optional<std::string_view>(*b->avatar) : std::nullopt);
    auto identity = resolve_definition_identity(tx, "builtin", b->id, b->id);
    if (!identity) return std::unexpected(std::move(identity.error()));
    AssistantDefinitionFields f{
        .definition_id = identity->definition_id,
        .assistant_key = identity->assistant_key,
        .source = "builtin",
        .owner_type = "system",
        .source_ref = b->id,
        .source_version = std::nullopt,
        .source_hash = std::nullopt,
        .name = b->name,
        .name_i18n = base::write_json(b->name_i18n),
        .description = b->description,
        .description_i18n = base::write_json(b->description_i18n),
        .avatar_type = std::move(avatar_type),
        .avatar_value = std::move(avatar_value),
        .agent_backend = b->preset_agent_type,
        .rule_resource_type = b->rule_file ? "builtin_asset" : "none",
        .rule_resource_ref = b->rule_file ? std::optional<std::string>(b->id) : std::nullopt,
        .rule_inline_content = std::nullopt,
        .recommended_prompts = base::write_json(b->prompts),
        .recommended_prompts_i18n = base::write_json(b->prompts_i18n),
        .default_model_mode = "auto",
        .default_model_value = std::nullopt,
        .default_permission_mode = "auto",
        .default_permission_value = std::nullopt,
        .default_skills_mode = "fixed",
        .default_skill_ids = base::write_json(b->enabled_skills),
        .custom_skill_names = base::write_json(b->custom_skill_names),
        .default_disabled_builtin_skill_ids = base::write_json(b->disabled_builtin_skills),
        .default_mcps_mode = "auto",
        .default_mcp_ids = "[]"};
    // Users may fix a built-in's model and permission; a restart keeps them.
    if (const auto& old = identity->existing) {
      f.default_model_mode = old->default_model_mode;
      f.default_model_value = old->default_model_value;
      f.default_permission_mode = old->default_permission_mode;
      f.default_permission_value = old->default_permission_value;
    }
    if (auto written = tx.upsert_definition(f); !written) {
      return storage_failed("upsert builtin definition", written.error());
    }
  }
  return {};
}

Outcome<void> soft_delete_removed_builtin_definitions(db::AssistantTx& tx,
                                                      const BuiltinAssistantRegistry& registry) {
  auto definitions = tx.list_definitions();
  if (!definitions) return storage_failed("list assistant definitions", definitions.error());
  for (const auto& d : *definitions) {
    if (d.source != "builtin") continue;
    if (d.source_ref && registry.has(*d.source_ref)) continue;
    if (auto removed = tx.soft_delete_definition(d.definition_id, common::now_ms()); !removed) {
      return storage_failed("soft-delete builtin definition", removed.error());
    }
  }
  return {};
}

Outcome<void> sync_legacy_user_assistants(db::AssistantTx& tx,
                                          const BuiltinAssistantRegistry& registry) {
  auto rows = tx.legacy_list();
  if (!rows) return storage_db_error(rows.error());
  for (const auto& row : *rows) {
    if (registry.has(row.id)) continue;
    auto written = upsert_user_definition(tx, row);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return {};
}

Outcome<void> sync_legacy_overrides(db::AssistantTx& tx) {
  auto rows = tx.override_all();
  if (!rows) return storage_db_error(rows.error());
  for (const auto& row : *rows) {
    auto definition = tx.definition_by_key(row.assistant_id);
    if (!definition) return storage_db_error(definition.error());
    if (!*definition) {
      base::log::warn(kStorageLogTarget,
                      "skip syncing assistant override without unified definition",
                      {{"assistant_id", row.assistant_id}});
      continue;
    }
    auto written = tx.upsert_overlay({.definition_id = (*definition)->definition_id,
                                      .enabled = row.enabled,
                                      .sort_order = row.sort_order,
                                      .agent_backend_override = row.preset_agent_type,
                                      .last_used_at = row.last_used_at});
    if (!written) return storage_failed("upsert assistant overlay", written.error());
  }
  return {};
}

Outcome<void> rebuild_legacy_mirror_from_new_tables(db::AssistantTx& tx) {
  auto overlays = tx.list_overlays();
  if (!overlays) return storage_failed("list assistant overlays", overlays.error());
  std::unordered_map<std::string, db::models::AssistantOverlayRow> by_definition;
  for (auto& o : *overlays) {
    std::string id = o.definition_id;
    by_definition.insert_or_assign(std::move(id), std::move(o));
  }
  auto definitions = tx.list_definitions();
  if (!definitions) return storage_failed("list assistant definitions", definitions.error());
  for (const auto& d : *definitions) {
    auto it = by_definition.find(d.definition_id);
    std::optional<db::models::AssistantOverlayRow> overlay;
    if (it != by_definition.end()) overlay = it->second;
    if (auto mirrored = tx.rebuild_mirror(d, overlay); !mirrored) {
      return storage_failed("rebuild legacy mirror", mirrored.error());
    }
  }
  return {};
}

}  // namespace

Outcome<Identity> resolve_definition_identity(db::AssistantTx& tx, const std::string& source,
                                              const std::string& key,
                                              const std::optional<std::string>& source_ref) {
  auto found = [](const AssistantDefinitionRow& d) {
    return Identity{d.definition_id, d.assistant_key, d};
  };
  if (source_ref) {
    auto by_ref = tx.definition_by_source_ref(source, *source_ref);
    if (!by_ref) return storage_failed("get assistant definition by source_ref", by_ref.error());
    if (*by_ref) return found(**by_ref);
  }
  auto by_key = tx.definition_by_key(key);
  if (!by_key) return storage_failed("get assistant definition by key", by_key.error());
  if (*by_key) return found(**by_key);
  if (source_ref) {
    auto deleted = tx.any_definition_by_source_ref(source, *source_ref);
    if (!deleted) return storage_failed("get assistant definition by source_ref", deleted.error());
    if (*deleted) return found(**deleted);
  }
  auto deleted = tx.any_definition_by_key(key);
  if (!deleted) return storage_failed("get assistant definition by key", deleted.error());
  if (*deleted) return found(**deleted);
  return Identity{common::generate_prefixed_id("asstdef"), key, std::nullopt};
}

Outcome<void> bootstrap(db::AssistantTx& tx, const BuiltinAssistantRegistry& registry) {
  if (auto r = materialize_builtin_definitions(tx, registry); !r) return r;
  if (auto r = soft_delete_removed_builtin_definitions(tx, registry); !r) return r;
  if (auto r = sync_legacy_user_assistants(tx, registry); !r) return r;
  if (auto r = sync_legacy_overrides(tx); !r) return r;
  return rebuild_legacy_mirror_from_new_tables(tx);
}

Outcome<AssistantDefinitionRow> upsert_user_definition(db::AssistantTx& tx,
                                                       const db::models::AssistantRow& row) {
  auto prompts = normalize_json_array_string(row.prompts);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  auto skills = normalize_json_array_string(row.enabled_skills);
  if (!skills) return std::unexpected(std::move(skills.error()));
  auto custom = normalize_json_array_string(row.custom_skill_names);
  if (!custom) return std::unexpected(std::move(custom.error()));
  auto disabled = normalize_json_array_string(row.disabled_builtin_skills);
  if (!disabled) return std::unexpected(std::move(disabled.error()));
  auto [avatar_type, avatar_value] = serialize_avatar(
      "user", row.avatar ? std::optional<std::string_view>(*row.avatar) : std::nullopt);
  auto identity = resolve_definition_identity(tx, "user", row.id, row.id);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const auto& old = identity->existing;

  AssistantDefinitionFields f{.definition_id = identity->definition_id,
                              .assistant_key = identity->assistant_key,
                              .source = "user",
                              .owner_type = "user",
                              .source_ref = row.id,
                              .source_version = std::nullopt,
                              .source_hash = std::nullopt,
                              .name = row.name,
                              .name_i18n = "{}",
                              .description = row.description,
                              .description_i18n = "{}",
                              .avatar_type = std::move(avatar_type),
                              .avatar_value = std::move(avatar_value),
                              .agent_backend = row.preset_agent_type,
                              .rule_resource_type = "user_file",
                              .rule_resource_ref = row.id,
                              .rule_inline_content = std::nullopt,
                              .recommended_prompts = std::move(*prompts),
                              .recommended_prompts_i18n = "{}",
                              .default_model_mode = "auto",
                              .default_model_value = std::nullopt,
                              .default_permission_mode = "auto",
                              .default_permission_value = std::nullopt,
                              .default_skills_mode = "fixed",
                              .default_skill_ids = std::move(*skills),
                              .custom_skill_names = std::move(*custom),
                              .default_disabled_builtin_skill_ids = std::move(*disabled),
                              .default_mcps_mode = "auto",
                              .default_mcp_ids = "[]"};
  if (old) {
    f.name_i18n = old->name_i18n;
    f.description_i18n = old->description_i18n;
    f.recommended_prompts_i18n = old->recommended_prompts_i18n;
    f.default_model_mode = old->default_model_mode;
    f.default_model_value = old->default_model_value;
    f.default_permission_mode = old->default_permission_mode;
    f.default_permission_value = old->default_permission_value;
    f.default_skills_mode = old->default_skills_mode;
    f.default_mcps_mode = old->default_mcps_mode;
    f.default_mcp_ids = old->default_mcp_ids;
  }
  // What the older table holds in its localised and `models` columns (from
  // before the unified tables, or written by an older version) is kept: the
  // mirror rewrites those columns from the definition.
  if (auto v = carried_localised<StrMap>(row.name_i18n)) f.name_i18n = std::move(*v);
  if (auto v = carried_localised<StrMap>(row.description_i18n)) {
    f.description_i18n = std::move(*v);
  }
  if (auto v = carried_localised<ListMap>(row.prompts_i18n)) {
    f.recommended_prompts_i18n = std::move(*v);
  }
  if (row.models) {
    auto models = decode_str_list(*row.models);
    if (models && !models->empty()) {
      f.default_model_mode = "fixed";
      f.default_model_value = models->front();
    }
  }
  auto written = tx.upsert_definition(f);
  if (!written) return storage_failed("upsert user definition", written.error());
  return std::move(*written);
}

Outcome<void> apply_detail_overrides(db::AssistantTx& tx,
                                     const SerializedDetailOverrides& overrides,
                                     const std::string& key, bool backend_changed) {
  if (overrides.empty() && !backend_changed) return {};
  auto current = tx.definition_by_key(key);
  if (!current) return storage_failed("get assistant definition", current.error());
  if (!*current) return {};
  AssistantDefinitionFields f = **current;
  if (backend_changed) {
    // A model or permission fixed for one backend does not carry over.
    f.default_model_mode = "auto";
    f.default_model_value = std::nullopt;
    f.default_permission_mode = "auto";
    f.default_permission_value = std::nullopt;
  }
  overrides.apply_to(f);
  auto stored = tx.upsert_definition(f);
  if (!stored) return storage_failed("upsert patched assistant definition", stored.error());
  auto overlay = tx.overlay(stored->definition_id);
  if (!overlay) return storage_failed("get assistant overlay", overlay.error());
  if (auto mirrored = tx.rebuild_mirror(*stored, *overlay); !mirrored) {
    return storage_failed("rebuild legacy mirror", mirrored.error());
  }
  return {};
}

Outcome<void> sync_preferences(db::AssistantTx& tx, const AssistantDefinitionRow& definition,
                               const std::optional<AssistantDefinitionRow>& previous,
                               const std::optional<AssistantDefaultsRequest>& defaults) {
  if (!defaults) return {};
  auto stored = tx.preference(definition.definition_id);
  if (!stored) return storage_failed("get assistant preference", stored.error());
  std::optional<std::string> model;
  std::optional<std::string> permission;
  StrList skills, disabled, mcps;
  if (*stored) {
    model = (*stored)->last_model_id;
    permission = (*stored)->last_permission_value;
    for (auto [column, out] : {std::pair{&(*stored)->last_skill_ids, &skills},
                               std::pair{&(*stored)->last_disabled_builtin_skill_ids, &disabled},
                               std::pair{&(*stored)->last_mcp_ids, &mcps}}) {
      auto list = decode_str_list(*column);
      if (!list) return std::unexpected(std::move(list.error()));
      *out = std::move(*list);
    }
  }
  auto bad_mode = [](std::string_view field, std::string_view mode) {
    return std::unexpected(AssistantError::BadRequest(
        fmt::format("{}.mode must be 'auto' or 'fixed', got '{}'", field, mode)));
  };
  auto scalar = [&](const std::optional<AssistantDefaultScalarRequest>& request,
                    std::optional<std::string>& slot, std::string_view previous_mode,
                    std::string_view field) -> Outcome<void> {
    if (!request) return {};
    if (request->mode == "auto") {
      if (previous && previous_mode == "fixed") slot.reset();
    } else if (request->mode == "fixed") {
      slot = request->value && !base::trim_unicode(*request->value).empty() ? request->value
                                                                            : std::nullopt;
    } else {
      return bad_mode(field, request->mode);
    }
    return {};
  };
  if (auto r = scalar(defaults->model, model, previous ? previous->default_model_mode : "",
                      "defaults.model");
      !r) {
    return r;
  }
  if (auto r = scalar(defaults->permission, permission,
                      previous ? previous->default_permission_mode : "", "defaults.permission");
      !r) {
    return r;
  }
  if (const auto& request = defaults->skills) {
    if (request->mode == "auto") {
      if (previous && previous->default_skills_mode == "fixed") {
        skills.clear();
        disabled.clear();
      }
    } else if (request->mode == "fixed") {
      skills = request->value;
      disabled.clear();
    } else {
      return bad_mode("defaults.skills", request->mode);
    }
  }
  if (const auto& request = defaults->mcps) {
    if (request->mode == "auto") {
      if (previous && previous->default_mcps_mode == "fixed") mcps.clear();
    } else if (request->mode == "fixed") {
      mcps = request->value;
    } else {
      return bad_mode("defaults.mcps", request->mode);
    }
  }
  if (!model && !permission && skills.empty() && disabled.empty() && mcps.empty()) {
    if (!*stored) return {};
    if (auto removed = tx.remove_preference(definition.definition_id); !removed) {
      return storage_failed("delete assistant preference", removed.error());
    }
    return {};
  }
  auto written =
      tx.upsert_preference({.definition_id = definition.definition_id,
                            .last_model_id = std::move(model),
                            .last_permission_value = std::move(permission),
                            .last_skill_ids = base::write_json(skills),
                            .last_disabled_builtin_skill_ids = base::write_json(disabled),
                            .last_mcp_ids = base::write_json(mcps)});
  if (!written) return storage_failed("upsert assistant preference", written.error());
  return {};
}

Outcome<void> mirror_definition(db::AssistantTx& tx, const std::string& key) {
  auto definition = tx.definition_by_key(key);
  if (!definition) return storage_db_error(definition.error());
  if (!*definition) return {};
  auto overlay = tx.overlay((*definition)->definition_id);
  if (!overlay) return storage_failed("get assistant overlay", overlay.error());
  if (auto mirrored = tx.rebuild_mirror(**definition, *overlay); !mirrored) {
    return storage_failed("rebuild legacy mirror", mirrored.error());
  }
  return {};
}

Outcome<AssistantResponse> finish_user_write(
    db::AssistantTx& tx, const std::string& key,
    const std::optional<AssistantDefinitionRow>& previous,
    const std::optional<AssistantDefaultsRequest>& defaults) {
  auto current = tx.definition_by_key(key);
  if (!current) return storage_db_error(current.error());
  if (*current) {
    if (auto r = sync_preferences(tx, **current, previous, defaults); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // The legacy row was just written; its override row follows it.
  if (auto r = mirror_definition(tx, key); !r) return std::unexpected(std::move(r.error()));
  return get_response(tx, key);
}

Outcome<AssistantResponse> get_response(db::AssistantTx& tx, const std::string& key) {
  auto definition = tx.definition_by_key(key);
  if (!definition) return storage_db_error(definition.error());
  if (!*definition) {
    return std::unexpected(AssistantError::NotFound(fmt::format("assistant '{}' not found", key)));
  }
  auto overlay = tx.overlay((*definition)->definition_id);
  if (!overlay) return storage_db_error(overlay.error());
  return definition_to_response(**definition, *overlay);
}

}  // namespace quroui::assistant::storage
