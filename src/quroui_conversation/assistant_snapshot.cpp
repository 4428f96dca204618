// The preset assistant of a new conversation: resolution against the
// definition, its overlay and the remembered preferences; the snapshot row
// and the preference write-back inside the creation transaction.
#include "quroui_conversation/assistant_snapshot.h"

#include <fmt/format.h>

#include <utility>

#include "base/record.h"
#include "base/utf8.h"
#include "quroui_common/timestamp.h"

namespace quroui::conversation {
namespace {

using db::models::AssistantDefinitionRow;
using db::models::AssistantPreferenceFields;
using db::models::AssistantPreferenceRow;

constexpr std::string_view kFixedMode = "fixed";
constexpr std::string_view kAutoMode = "auto";

ConversationError assistant_db_error(std::string_view what, const db::DbError& error) {
  return ConversationError::internal(fmt::format("{}: {}", what, error.message()));
}

// An id list of the snapshot as the text columns keep it.
std::string encode_id_list(const std::vector<std::string>& ids) { return base::write_json(ids); }

// One list default: the override; with the mode "fixed" the definition's
// list; otherwise the remembered list, or none without a preference row.
ConversationResult<std::vector<std::string>> resolve_default_list(
    const std::optional<std::vector<std::string>>& override_ids, std::string_view mode,
    const std::string& fixed_ids, std::string_view fixed_field,
    const std::optional<AssistantPreferenceRow>& preference,
    std::string AssistantPreferenceFields::*last_ids, std::string_view last_field) {
  if (override_ids) return *override_ids;
  if (mode == kFixedMode) return parse_json_string_list(fixed_ids, fixed_field);
  if (!preference) return std::vector<std::string>{};
  return parse_json_string_list((*preference).*last_ids, last_field);
}

// One single-valued default, by the same precedence; a mode that is neither
// "fixed" nor "auto" resolves to nothing.
std::optional<std::string> resolve_default_value(
    const std::optional<std::string>& override_value, std::string_view mode,
    const std::optional<std::string>& fixed_value,
    const std::optional<AssistantPreferenceRow>& preference,
    std::optional<std::string> AssistantPreferenceFields::*last_value) {
  if (override_value) return override_value;
  if (mode == kFixedMode) return fixed_value;
  if (mode == kAutoMode && preference) return (*preference).*last_value;
  return std::nullopt;
}

// The rules when the dispatcher gave none: what the caller put into extra.
std::string fallback_rules_text(const base::Json& extra) {
  if (const auto* context = base::string_member(extra, "preset_context")) return *context;
  if (const auto* rules = base::string_member(extra, "preset_rules")) return *rules;
  return {};
}

}  // namespace

std::optional<PresetAssistantChoice> choose_preset_assistant(
    const std::optional<api_types::AssistantConversationRequest>& request,
    const base::Json& extra) {
  if (request) {
    return PresetAssistantChoice{
        request->id, request->locale,
        request->conversation_overrides.value_or(AssistantConversationOverrides{})};
  }
  if (const auto* id = base::string_member(extra, "preset_assistant_id")) {
    return PresetAssistantChoice{*id, std::nullopt, {}};
  }
  return std::nullopt;
}

base::Task<ConversationResult<std::optional<AssistantSnapshot>>> resolve_assistant_snapshot(
    AssistantCollaborators collaborators, const PresetAssistantChoice& choice,
    const base::Json& extra) {
  // Without the whole storage there is nothing to resolve against: the
  // conversation is created as one without an assistant.
  if (!collaborators.definitions || !collaborators.states || !collaborators.preferences) {
    co_return std::nullopt;
  }

  auto found = co_await collaborators.definitions->get_by_key(choice.id);
  if (!found) {
    co_return std::unexpected(
        assistant_db_error("assistant definition lookup failed", found.error()));
  }
  if (!*found) co_return std::nullopt;
  const AssistantDefinitionRow& definition = **found;

  auto overlay = co_await collaborators.states->get(definition.definition_id);
  if (!overlay) {
    co_return std::unexpected(assistant_db_error("assistant state lookup failed", overlay.error()));
  }
  auto preference = co_await collaborators.preferences->get(definition.definition_id);
  if (!preference) {
    co_return std::unexpected(
        assistant_db_error("assistant preference lookup failed", preference.error()));
  }

  const auto& overrides = choice.overrides;
  AssistantSnapshot snapshot;
  snapshot.assistant_definition_id = definition.definition_id;
  snapshot.assistant_id = choice.id;
  snapshot.assistant_source = definition.source;
  snapshot.name = definition.name;
  snapshot.avatar_type = definition.avatar_type;
  snapshot.avatar = definition.avatar_value;
  snapshot.default_modes = {definition.default_model_mode, definition.default_permission_mode,
                            definition.default_skills_mode, definition.default_mcps_mode};

  auto& resolved = snapshot.resolved_defaults;
  auto skills = resolve_default_list(overrides.skill_ids, definition.default_skills_mode,
                                     definition.default_skill_ids, "default_skill_ids", *preference,
                                     &AssistantPreferenceFields::last_skill_ids, "last_skill_ids");
  if (!skills) co_return std::unexpected(std::move(skills.error()));
  resolved.skill_ids = std::move(*skills);
  auto disabled = resolve_default_list(
      overrides.disabled_builtin_skill_ids, definition.default_skills_mode,
      definition.default_disabled_builtin_skill_ids, "default_disabled_builtin_skill_ids",
      *preference, &AssistantPreferenceFields::last_disabled_builtin_skill_ids,
      "last_disabled_builtin_skill_ids");
  if (!disabled) co_return std::unexpected(std::move(disabled.error()));
  resolved.disabled_builtin_skill_ids = std::move(*disabled);
  auto mcps = resolve_default_list(overrides.mcp_ids, definition.default_mcps_mode,
                                   definition.default_mcp_ids, "default_mcp_ids", *preference,
                                   &AssistantPreferenceFields::last_mcp_ids, "last_mcp_ids");
  if (!mcps) co_return std::unexpected(std::move(mcps.error()));
  resolved.mcp_ids = std::move(*mcps);

  resolved.model = resolve_default_value(overrides.model, definition.default_model_mode,
                                         definition.default_model_value, *preference,
                                         &AssistantPreferenceFields::last_model_id);
  resolved.permission = resolve_default_value(
      overrides.permission, definition.default_permission_mode, definition.default_permission_value,
      *preference, &AssistantPreferenceFields::last_permission_value);

  // The dispatcher slot is optional: without it, or when it has no rules
  // for this assistant, the caller's own rules text stands in.
  if (collaborators.dispatcher) {
    auto rule = co_await collaborators.dispatcher->read_rule(choice.id, choice.locale);
    if (!rule) {
      co_return std::unexpected(ConversationError::internal(
          fmt::format("assistant rule lookup failed: {}", rule.error())));
    }
    snapshot.rules.content = std::move(*rule);
  }
  if (snapshot.rules.content.empty()) snapshot.rules.content = fallback_rules_text(extra);

  snapshot.agent_backend = *overlay && (**overlay).agent_backend_override
                               ? *(**overlay).agent_backend_override
                               : definition.agent_backend;
  snapshot.created_at = common::now_ms();
  co_return std::move(snapshot);
}

void write_assistant_extra_keys(const AssistantSnapshot& snapshot, base::Json& extra) {
  if (!extra.is_object()) return;
  extra["assistant_id"] = snapshot.assistant_id;
  extra["preset_assistant_id"] = snapshot.assistant_id;
  if (!snapshot.rules.content.empty()) {
    extra["preset_context"] = snapshot.rules.content;
    extra["preset_rules"] = snapshot.rules.content;
  }
  // A caller's own model choice, even an explicit null, outranks the
  // assistant's.
  if (snapshot.resolved_defaults.model && !extra.contains("current_model_id")) {
    extra["current_model_id"] = *snapshot.resolved_defaults.model;
  }
}

base::Task<ConversationResult<std::optional<AssistantSnapshot>>> resolve_preset_assistant(
    const std::optional<api_types::AssistantConversationRequest>& request, base::Json& extra,
    AssistantCollaborators collaborators) {
  auto choice = choose_preset_assistant(request, extra);
  if (!choice) co_return std::nullopt;
  auto snapshot = co_await resolve_assistant_snapshot(std::move(collaborators), *choice, extra);
  if (snapshot && *snapshot) write_assistant_extra_keys(**snapshot, extra);
  co_return snapshot;
}

db::models::ConversationAssistantSnapshotFields snapshot_row_fields(
    const AssistantSnapshot& snapshot, std::string conversation_id) {
  const auto& resolved = snapshot.resolved_defaults;
  db::models::ConversationAssistantSnapshotFields row;
  row.conversation_id = std::move(conversation_id);
  row.assistant_definition_id = snapshot.assistant_definition_id;
  row.assistant_key = snapshot.assistant_id;
  row.assistant_source = snapshot.assistant_source;
  row.assistant_name = snapshot.name;
  row.assistant_avatar_type = snapshot.avatar_type;
  row.assistant_avatar_value = snapshot.avatar;
  row.agent_backend = snapshot.agent_backend;
  row.rules_content = snapshot.rules.content;
  row.default_model_mode = snapshot.default_modes.model;
  row.resolved_model_id = resolved.model;
  row.default_permission_mode = snapshot.default_modes.permission;
  row.resolved_permission_value = resolved.permission;
  row.default_skills_mode = snapshot.default_modes.skills;
  row.resolved_skill_ids = encode_id_list(resolved.skill_ids);
  row.resolved_disabled_builtin_skill_ids = encode_id_list(resolved.disabled_builtin_skill_ids);
  row.default_mcps_mode = snapshot.default_modes.mcps;
  row.resolved_mcp_ids = encode_id_list(resolved.mcp_ids);
  return row;
}

ConversationResult<void> store_assistant_snapshot(db::ConversationTx& tx,
                                                  const std::string& conversation_id,
                                                  const AssistantSnapshot& snapshot) {
  auto stored = tx.upsert_assistant_snapshot(snapshot_row_fields(snapshot, conversation_id));
  if (!stored) return std::unexpected(ConversationError::from_db(stored.error()));
  if (!*stored) {
    return std::unexpected(
        ConversationError::internal("assistant snapshot upsert returned no row"));
  }
  return {};
}

ConversationResult<void> persist_assistant_preferences_from_snapshot(
    db::ConversationTx& tx, const AssistantSnapshot& snapshot) {
  auto existing = tx.get_assistant_preference(snapshot.assistant_definition_id);
  if (!existing) {
    return std::unexpected(
        assistant_db_error("assistant preference lookup failed", existing.error()));
  }
  const auto& modes = snapshot.default_modes;
  const auto& resolved = snapshot.resolved_defaults;

  AssistantPreferenceFields preference;
  if (*existing) {
    preference = static_cast<const AssistantPreferenceFields&>(**existing);
  } else {
    preference.last_skill_ids = "[]";
    preference.last_disabled_builtin_skill_ids = "[]";
    preference.last_mcp_ids = "[]";
  }
  preference.definition_id = snapshot.assistant_definition_id;
  // Only an "auto" default follows the user's latest choice; a "fixed" one
  // must not disturb what the user last chose while it was "auto".
  if (modes.model == kAutoMode) preference.last_model_id = resolved.model;
  if (modes.permission == kAutoMode) preference.last_permission_value = resolved.permission;
  if (modes.skills == kAutoMode) {
    preference.last_skill_ids = encode_id_list(resolved.skill_ids);
    preference.last_disabled_builtin_skill_ids =
        encode_id_list(resolved.disabled_builtin_skill_ids);
  }
  if (modes.mcps == kAutoMode) preference.last_mcp_ids = encode_id_list(resolved.mcp_ids);

  auto written = tx.upsert_assistant_preference(preference);
  if (!written) {
    return std::unexpected(
        assistant_db_error("assistant preference upsert failed", written.error()));
  }
  return {};
}

ConversationResult<std::vector<std::string>> parse_json_string_list(
    std::optional<std::string_view> text, std::string_view field) {
  if (!text || base::trim_unicode(*text).empty()) return std::vector<std::string>{};
  auto ids = base::read_json<std::vector<std::string>>(*text);
  if (!ids) {
    return std::unexpected(ConversationError::internal(
        fmt::format("failed to parse assistant field {}: {}", field, ids.error().message)));
  }
  return std::move(*ids);
}

}  // namespace quroui::conversation
