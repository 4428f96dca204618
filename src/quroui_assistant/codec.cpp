#include "quroui_assistant/codec.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "quroui_assistant/builtin.h"

namespace quroui::assistant {

namespace {

template <class T>
Outcome<T> decode_assistant_json(std::string_view text, std::string_view what) {
  if (text.empty()) return T{};
  auto parsed = base::parse_json(text);
  if (!parsed) {
    return std::unexpected(
        AssistantError::Internal(fmt::format("decode {}: {}", what, parsed.error().message)));
  }
  auto value = base::read_value<T>(parsed->value);
  if (!value) {
    return std::unexpected(
        AssistantError::Internal(fmt::format("decode {}: {}", what, value.error().message)));
  }
  return std::move(*value);
}

template <class T>
std::optional<std::string> encode_assistant_json(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return base::write_json(*value);
}

Outcome<std::string> checked_default_mode(std::string_view mode, std::string_view field) {
  if (mode == "fixed" || mode == "auto") return std::string(mode);
  return std::unexpected(AssistantError::BadRequest(
      fmt::format("{}.mode must be 'auto' or 'fixed', got '{}'", field, mode)));
}

}  // namespace

Outcome<StrMap> decode_str_map(std::string_view text) {
  return decode_assistant_json<StrMap>(text, "map");
}
Outcome<ListMap> decode_list_map(std::string_view text) {
  return decode_assistant_json<ListMap>(text, "map");
}
Outcome<StrList> decode_str_list(std::optional<std::string_view> text) {
  return decode_assistant_json<StrList>(text.value_or(""), "list");
}
std::optional<std::string> encode_str_map(const std::optional<StrMap>& value) {
  return encode_assistant_json(value);
}
std::optional<std::string> encode_list_map(const std::optional<ListMap>& value) {
  return encode_assistant_json(value);
}
std::optional<std::string> encode_str_list(const std::optional<StrList>& value) {
  return encode_assistant_json(value);
}

Outcome<std::string> normalize_json_array_string(std::optional<std::string_view> text) {
  auto list = decode_str_list(text);
  if (!list) return std::unexpected(std::move(list.error()));
  return base::write_json(*list);
}

std::pair<std::string, std::optional<std::string>> serialize_avatar(
    std::string_view source, std::optional<std::string_view> input) {
  if (!input) return {"none", std::nullopt};
  const std::string_view trimmed = base::trim_unicode(*input);
  if (trimmed.empty()) return {"none", std::nullopt};
  if (is_avatar_asset_path(trimmed)) {
    return {source == "builtin" ? "builtin_asset" : "user_asset", std::string(trimmed)};
  }
  return {"emoji", std::string(trimmed)};
}

std::optional<std::string> avatar_display_value(const db::models::AssistantDefinitionRow& d) {
  if (d.avatar_type != "user_asset" && d.avatar_type != "builtin_asset") return d.avatar_value;
  if (!d.avatar_value) return std::nullopt;
  const std::string& v = *d.avatar_value;
  for (std::string_view prefix : {"http://", "https://", "data:", "file://", "/api/assistants/"}) {
    if (v.starts_with(prefix)) return v;
  }
  return "/api/assistants/" + d.assistant_key + "/avatar";
}

Outcome<ScalarDefault> validate_scalar_default(const AssistantDefaultScalarRequest& request,
                                               std::string_view field) {
  if (request.mode == "fixed") {
    if (!request.value || base::trim_unicode(*request.value).empty()) {
      return std::unexpected(
          AssistantError::BadRequest(fmt::format("{}.value is required when mode='fixed'", field)));
    }
    return ScalarDefault{"fixed", request.value};
  }
  auto mode = checked_default_mode(request.mode, field);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return ScalarDefault{"auto", std::nullopt};
}

Outcome<ListDefault> validate_list_default(const AssistantDefaultListRequest& request,
                                           std::string_view field) {
  auto mode = checked_default_mode(request.mode, field);
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode == "fixed") return ListDefault{"fixed", base::write_json(request.value)};
  return ListDefault{"auto", "[]"};
}

SerializedFields SerializedFields::from_request(const AssistantWriteFields& r) {
  return SerializedFields{encode_str_list(r.enabled_skills),
                          encode_str_list(r.custom_skill_names),
                          encode_str_list(r.disabled_builtin_skills),
                          encode_str_list(r.prompts),
                          encode_str_list(r.models),
                          encode_str_map(r.name_i18n),
                          encode_str_map(r.description_i18n),
                          encode_list_map(r.prompts_i18n)};
}

Outcome<SerializedDetailOverrides> SerializedDetailOverrides::from_parts(
    const std::optional<StrList>& recommended_prompts,
    const std::optional<AssistantDefaultsRequest>& defaults) {
  SerializedDetailOverrides out;
  out.recommended_prompts = encode_str_list(recommended_prompts);
  if (!defaults) return out;
  if (defaults->model) {
    auto v = validate_scalar_default(*defaults->model, "defaults.model");
    if (!v) return std::unexpected(std::move(v.error()));
    out.model = std::move(*v);
  }
  if (defaults->permission) {
    auto v = validate_scalar_default(*defaults->permission, "defaults.permission");
    if (!v) return std::unexpected(std::move(v.error()));
    out.permission = std::move(*v);
  }
  if (defaults->skills) {
    auto v = validate_list_default(*defaults->skills, "defaults.skills");
    if (!v) return std::unexpected(std::move(v.error()));
    out.skills = std::move(*v);
  }
  if (defaults->mcps) {
    auto v = validate_list_default(*defaults->mcps, "defaults.mcps");
    if (!v) return std::unexpected(std::move(v.error()));
    out.mcps = std::move(*v);
  }
  return out;
}

void SerializedDetailOverrides::apply_to(db::models::AssistantDefinitionFields& d) const {
  if (recommended_prompts) d.recommended_prompts = *recommended_prompts;
  if (model) {
    d.default_model_mode = model->mode;
    d.default_model_value = model->value;
  }
  if (permission) {
    d.default_permission_mode = permission->mode;
    d.default_permission_value = permission->value;
  }
  if (skills) {
    d.default_skills_mode = skills->mode;
    d.default_skill_ids = skills->ids;
  }
  if (mcps) {
    d.default_mcps_mode = mcps->mode;
    d.default_mcp_ids = mcps->ids;
  }
}

Outcome<AssistantResponse> definition_to_response(
    const db::models::AssistantDefinitionRow& d,
    const std::optional<db::models::AssistantOverlayRow>& overlay) {
  AssistantResponse r;
  r.id = d.assistant_key;
  r.source = d.source == "builtin" ? "builtin" : "user";
  r.name = d.name;
  auto name_i18n = decode_str_map(d.name_i18n);
  if (!name_i18n) return std::unexpected(std::move(name_i18n.error()));
  r.name_i18n = std::move(*name_i18n);
  r.description = d.description;
  auto description_i18n = decode_str_map(d.description_i18n);
  if (!description_i18n) return std::unexpected(std::move(description_i18n.error()));
  r.description_i18n = std::move(*description_i18n);
  r.avatar = avatar_display_value(d);
  r.enabled = overlay ? overlay->enabled : true;
  r.sort_order = overlay ? overlay->sort_order : 0;
  r.preset_agent_type = overlay && overlay->agent_backend_override
                            ? *overlay->agent_backend_override
                            : d.agent_backend;
  for (auto [column, out] :
       {std::pair{&d.default_skill_ids, &r.enabled_skills},
        std::pair{&d.custom_skill_names, &r.custom_skill_names},
        std::pair{&d.default_disabled_builtin_skill_ids, &r.disabled_builtin_skills},
        std::pair{&d.recommended_prompts, &r.prompts}}) {
    auto list = decode_str_list(*column);
    if (!list) return std::unexpected(std::move(list.error()));
    *out = std::move(*list);
  }
  auto prompts_i18n = decode_list_map(d.recommended_prompts_i18n);
  if (!prompts_i18n) return std::unexpected(std::move(prompts_i18n.error()));
  r.prompts_i18n = std::move(*prompts_i18n);
  if (d.default_model_mode == "fixed" && d.default_model_value) {
    r.models = {*d.default_model_value};
  }
  r.last_used_at = overlay ? overlay->last_used_at : std::nullopt;
  return r;
}

Outcome<AssistantDetailResponse> definition_to_detail_response(
    const db::models::AssistantDefinitionRow& d,
    const std::optional<db::models::AssistantOverlayRow>& overlay,
    const std::optional<db::models::AssistantPreferenceRow>& preference, std::string rules) {
  AssistantDetailResponse r;
  r.id = d.assistant_key;
  r.source = d.source == "builtin" ? "builtin" : "user";
  StrList mcp_ids;
  for (auto [column, out] : {std::pair{&d.default_skill_ids, &r.capabilities.default_skill_ids},
                             std::pair{&d.custom_skill_names, &r.capabilities.custom_skill_names},
                             std::pair{&d.default_disabled_builtin_skill_ids,
                                       &r.capabilities.default_disabled_builtin_skill_ids},
                             std::pair{&d.default_mcp_ids, &mcp_ids}}) {
    auto list = decode_str_list(*column);
    if (!list) return std::unexpected(std::move(list.error()));
    *out = std::move(*list);
  }
  if (preference) {
    r.preferences.last_model_id = preference->last_model_id;
    r.preferences.last_permission_value = preference->last_permission_value;
    for (auto [column, out] :
         {std::pair{&preference->last_skill_ids, &r.preferences.last_skill_ids},
          std::pair{&preference->last_disabled_builtin_skill_ids,
                    &r.preferences.last_disabled_builtin_skill_ids},
          std::pair{&preference->last_mcp_ids, &r.preferences.last_mcp_ids}}) {
      auto list = decode_str_list(*column);
      if (!list) return std::unexpected(std::move(list.error()));
      *out = std::move(*list);
    }
  }
  r.profile.name = d.name;
  auto name_i18n = decode_str_map(d.name_i18n);
  if (!name_i18n) return std::unexpected(std::move(name_i18n.error()));
  r.profile.name_i18n = std::move(*name_i18n);
  r.profile.description = d.description;
  auto description_i18n = decode_str_map(d.description_i18n);
  if (!description_i18n) return std::unexpected(std::move(description_i18n.error()));
  r.profile.description_i18n = std::move(*description_i18n);
  r.profile.avatar = avatar_display_value(d);
  auto prompts = decode_str_list(d.recommended_prompts);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  r.prompts.recommended = std::move(*prompts);
  auto prompts_i18n = decode_list_map(d.recommended_prompts_i18n);
  if (!prompts_i18n) return std::unexpected(std::move(prompts_i18n.error()));
  r.prompts.recommended_i18n = std::move(*prompts_i18n);

  r.state.enabled = overlay ? overlay->enabled : true;
  r.state.sort_order = overlay ? overlay->sort_order : 0;
  r.state.last_used_at = overlay ? overlay->last_used_at : std::nullopt;
  r.engine.agent_backend = overlay && overlay->agent_backend_override
                               ? *overlay->agent_backend_override
                               : d.agent_backend;
  r.rules.content = !rules.empty() ? std::move(rules) : d.rule_inline_content.value_or("");
  r.rules.storage_mode = d.rule_resource_type;
  r.defaults.model = {d.default_model_mode, d.default_model_value};
  r.defaults.permission = {d.default_permission_mode, d.default_permission_value};
  r.defaults.skills = {d.default_skills_mode, r.capabilities.default_skill_ids};
  r.defaults.mcps = {d.default_mcps_mode, std::move(mcp_ids)};
  return r;
}

}  // namespace quroui::assistant
