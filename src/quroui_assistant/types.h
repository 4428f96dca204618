// The request and answer records of /api/assistants. Requests ignore unknown
// keys, refuse a key given twice and read an optional field given as null as
// absent; answers keep their keys in declared order and leave out what the
// comments mark as omitted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace quroui::assistant {

using StrList = std::vector<std::string>;
using StrMap = std::map<std::string, std::string>;
using ListMap = std::map<std::string, StrList>;

struct AssistantDefaultScalarRequest {
  std::string mode;
  std::optional<std::string> value;
};
constexpr auto json_record(base::Tag<AssistantDefaultScalarRequest>) {
  using R = AssistantDefaultScalarRequest;
  return base::record<R>("AssistantDefaultScalarRequest", base::field("mode", &R::mode),
                         base::optional("value", &R::value));
}

// `value` absent is the empty list; null there refuses the body.
struct AssistantDefaultListRequest {
  std::string mode;
  StrList value;
};
constexpr auto json_record(base::Tag<AssistantDefaultListRequest>) {
  using R = AssistantDefaultListRequest;
  return base::record<R>("AssistantDefaultListRequest", base::field("mode", &R::mode),
                         base::with_default("value", &R::value));
}

struct AssistantDefaultsRequest {
  std::optional<AssistantDefaultScalarRequest> model;
  std::optional<AssistantDefaultScalarRequest> permission;
  std::optional<AssistantDefaultListRequest> skills;
  std::optional<AssistantDefaultListRequest> mcps;
};
constexpr auto json_record(base::Tag<AssistantDefaultsRequest>) {
  using R = AssistantDefaultsRequest;
  return base::record<R>("AssistantDefaultsRequest", base::optional("model", &R::model),
                         base::optional("permission", &R::permission),
                         base::optional("skills", &R::skills), base::optional("mcps", &R::mcps));
}

struct AssistantWriteFields {
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::string> preset_agent_type;
  std::optional<StrList> enabled_skills;
  std::optional<StrList> custom_skill_names;
  std::optional<StrList> disabled_builtin_skills;
  std::optional<StrList> prompts;
  std::optional<StrList> models;
  std::optional<StrMap> name_i18n;
  std::optional<StrMap> description_i18n;
  std::optional<ListMap> prompts_i18n;
  std::optional<StrList> recommended_prompts;
  std::optional<ListMap> recommended_prompts_i18n;
  std::optional<AssistantDefaultsRequest> defaults;
};

// The fields that create and update share, in their order; the members
// belong to AssistantWriteFields and are read as members of R.
#define QUROUI_ASSISTANT_FIELD(key, member) \
  base::optional(key, static_cast<decltype(AssistantWriteFields::member) R::*>(&R::member))
#define QUROUI_ASSISTANT_WRITE_FIELDS                                                           \
  QUROUI_ASSISTANT_FIELD("description", description), QUROUI_ASSISTANT_FIELD("avatar", avatar), \
      QUROUI_ASSISTANT_FIELD("preset_agent_type", preset_agent_type),                           \
      QUROUI_ASSISTANT_FIELD("enabled_skills", enabled_skills),                                 \
      QUROUI_ASSISTANT_FIELD("custom_skill_names", custom_skill_names),                         \
      QUROUI_ASSISTANT_FIELD("disabled_builtin_skills", disabled_builtin_skills),               \
      QUROUI_ASSISTANT_FIELD("prompts", prompts), QUROUI_ASSISTANT_FIELD("models", models),     \
      QUROUI_ASSISTANT_FIELD("name_i18n", name_i18n),                                           \
      QUROUI_ASSISTANT_FIELD("description_i18n", description_i18n),                             \
      QUROUI_ASSISTANT_FIELD("prompts_i18n", prompts_i18n),                                     \
      QUROUI_ASSISTANT_FIELD("recommended_prompts", recommended_prompts),                       \
      QUROUI_ASSISTANT_FIELD("recommended_prompts_i18n", recommended_prompts_i18n),             \
      QUROUI_ASSISTANT_FIELD("defaults", defaults)

struct CreateAssistantRequest : AssistantWriteFields {
  std::optional<std::string> id;
  std::string name;
};
constexpr auto json_record(base::Tag<CreateAssistantRequest>) {
  using R = CreateAssistantRequest;
  return base::record<R>("CreateAssistantRequest", base::optional("id", &R::id),
                         base::field("name", &R::name), QUROUI_ASSISTANT_WRITE_FIELDS);
}

struct UpdateAssistantRequest : AssistantWriteFields {
  std::optional<std::string> name;
};
constexpr auto json_record(base::Tag<UpdateAssistantRequest>) {
  using R = UpdateAssistantRequest;
  return base::record<R>("UpdateAssistantRequest", base::optional("name", &R::name),
                         QUROUI_ASSISTANT_WRITE_FIELDS);
}

#undef QUROUI_ASSISTANT_WRITE_FIELDS
#undef QUROUI_ASSISTANT_FIELD

struct SetAssistantStateRequest {
  std::optional<bool> enabled;
  std::optional<std::int32_t> sort_order;
  std::optional<std::int64_t> last_used_at;
};
constexpr auto json_record(base::Tag<SetAssistantStateRequest>) {
  using R = SetAssistantStateRequest;
  return base::record<R>("SetAssistantStateRequest", base::optional("enabled", &R::enabled),
                         base::optional("sort_order", &R::sort_order),
                         base::optional("last_used_at", &R::last_used_at));
}

struct ImportAssistantsRequest {
  std::vector<CreateAssistantRequest> assistants;
};
constexpr auto json_record(base::Tag<ImportAssistantsRequest>) {
  using R = ImportAssistantsRequest;
  return base::record<R>("ImportAssistantsRequest", base::field("assistants", &R::assistants));
}

// --- answers ----------------------------------------------------------------------

struct AssistantResponse {
  std::string id;
  std::string source;
  std::string name;
  StrMap name_i18n;
  std::optional<std::string> description;
  StrMap description_i18n;
  std::optional<std::string> avatar;
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::string preset_agent_type;
  StrList enabled_skills;
  StrList custom_skill_names;
  StrList disabled_builtin_skills;
  StrList prompts;
  ListMap prompts_i18n;
  StrList models;
  std::optional<std::int64_t> last_used_at;
};
constexpr auto json_record(base::Tag<AssistantResponse>) {
  using R = AssistantResponse;
  return base::record<R>(
      "AssistantResponse", base::field("id", &R::id), base::field("source", &R::source),
      base::field("name", &R::name),
      base::with_default("name_i18n", &R::name_i18n, base::kOmitIfEmpty),
      base::optional("description", &R::description),
      base::with_default("description_i18n", &R::description_i18n, base::kOmitIfEmpty),
      base::optional("avatar", &R::avatar), base::field("enabled", &R::enabled),
      base::field("sort_order", &R::sort_order),
      base::field("preset_agent_type", &R::preset_agent_type),
      base::with_default("enabled_skills", &R::enabled_skills, base::kOmitIfEmpty),
      base::with_default("custom_skill_names", &R::custom_skill_names, base::kOmitIfEmpty),
      base::with_default("disabled_builtin_skills", &R::disabled_builtin_skills,
                         base::kOmitIfEmpty),
      base::with_default("prompts", &R::prompts, base::kOmitIfEmpty),
      base::with_default("prompts_i18n", &R::prompts_i18n, base::kOmitIfEmpty),
      base::with_default("models", &R::models, base::kOmitIfEmpty),
      base::optional("last_used_at", &R::last_used_at));
}

struct AssistantProfileResponse {
  std::string name;
  StrMap name_i18n;
  std::optional<std::string> description;
  StrMap description_i18n;
  std::optional<std::string> avatar;
};
constexpr auto json_record(base::Tag<AssistantProfileResponse>) {
  using R = AssistantProfileResponse;
  return base::record<R>(
      "AssistantProfileResponse", base::field("name", &R::name),
      base::with_default("name_i18n", &R::name_i18n, base::kOmitIfEmpty),
      base::optional("description", &R::description),
      base::with_default("description_i18n", &R::description_i18n, base::kOmitIfEmpty),
      base::optional("avatar", &R::avatar));
}

struct AssistantStateResponse {
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::optional<std::int64_t> last_used_at;
};
constexpr auto json_record(base::Tag<AssistantStateResponse>) {
  using R = AssistantStateResponse;
  return base::record<R>("AssistantStateResponse", base::field("enabled", &R::enabled),
                         base::field("sort_order", &R::sort_order),
                         base::optional("last_used_at", &R::last_used_at));
}

struct AssistantEngineResponse {
  std::string agent_backend;
};
constexpr auto json_record(base::Tag<AssistantEngineResponse>) {
  using R = AssistantEngineResponse;
  return base::record<R>("AssistantEngineResponse",
                         base::field("agent_backend", &R::agent_backend));
}

struct AssistantRulesResponse {
  std::string content;
  std::string storage_mode;
};
constexpr auto json_record(base::Tag<AssistantRulesResponse>) {
  using R = AssistantRulesResponse;
  return base::record<R>("AssistantRulesResponse", base::field("content", &R::content),
                         base::field("storage_mode", &R::storage_mode));
}

struct AssistantPromptsResponse {
  StrList recommended;
  ListMap recommended_i18n;
};
constexpr auto json_record(base::Tag<AssistantPromptsResponse>) {
  using R = AssistantPromptsResponse;
  return base::record<R>(
      "AssistantPromptsResponse",
      base::with_default("recommended", &R::recommended, base::kOmitIfEmpty),
      base::with_default("recommended_i18n", &R::recommended_i18n, base::kOmitIfEmpty));
}

struct AssistantDefaultScalarResponse {
  std::string mode;
  std::optional<std::string> value;
};
constexpr auto json_record(base::Tag<AssistantDefaultScalarResponse>) {
  using R = AssistantDefaultScalarResponse;
  return base::record<R>("AssistantDefaultScalarResponse", base::field("mode", &R::mode),
                         base::optional("value", &R::value));
}

struct AssistantDefaultListResponse {
  std::string mode;
  StrList value;
};
constexpr auto json_record(base::Tag<AssistantDefaultListResponse>) {
  using R = AssistantDefaultListResponse;
  return base::record<R>("AssistantDefaultListResponse", base::field("mode", &R::mode),
                         base::with_default("value", &R::value, base::kOmitIfEmpty));
}

struct AssistantDefaultsResponse {
  AssistantDefaultScalarResponse model;
  AssistantDefaultScalarResponse permission;
  AssistantDefaultListResponse skills;
  AssistantDefaultListResponse mcps;
};
constexpr auto json_record(base::Tag<AssistantDefaultsResponse>) {
  using R = AssistantDefaultsResponse;
  return base::record<R>("AssistantDefaultsResponse", base::field("model", &R::model),
                         base::field("permission", &R::permission),
                         base::field("skills", &R::skills), base::field("mcps", &R::mcps));
}

struct AssistantCapabilitiesResponse {
  StrList default_skill_ids;
  StrList custom_skill_names;
  StrList default_disabled_builtin_skill_ids;
};
constexpr auto json_record(base::Tag<AssistantCapabilitiesResponse>) {
  using R = AssistantCapabilitiesResponse;
  return base::record<R>(
      "AssistantCapabilitiesResponse",
      base::with_default("default_skill_ids", &R::default_skill_ids, base::kOmitIfEmpty),
      base::with_default("custom_skill_names", &R::custom_skill_names, base::kOmitIfEmpty),
      base::with_default("default_disabled_builtin_skill_ids",
                         &R::default_disabled_builtin_skill_ids, base::kOmitIfEmpty));
}

struct AssistantPreferencesResponse {
  std::optional<std::string> last_model_id;
  std::optional<std::string> last_permission_value;
  StrList last_skill_ids;
  StrList last_disabled_builtin_skill_ids;
  StrList last_mcp_ids;
};
constexpr auto json_record(base::Tag<AssistantPreferencesResponse>) {
  using R = AssistantPreferencesResponse;
  return base::record<R>(
      "AssistantPreferencesResponse", base::optional("last_model_id", &R::last_model_id),
      base::optional("last_permission_value", &R::last_permission_value),
      base::with_default("last_skill_ids", &R::last_skill_ids, base::kOmitIfEmpty),
      base::with_default("last_disabled_builtin_skill_ids", &R::last_disabled_builtin_skill_ids,
                         base::kOmitIfEmpty),
      base::with_default("last_mcp_ids", &R::last_mcp_ids, base::kOmitIfEmpty));
}

struct AssistantDetailResponse {
  std::string id;
  std::string source;
  AssistantProfileResponse profile;
  AssistantStateResponse state;
  AssistantEngineResponse engine;
  AssistantRulesResponse rules;
  AssistantPromptsResponse prompts;
  AssistantDefaultsResponse defaults;
  AssistantCapabilitiesResponse capabilities;
  AssistantPreferencesResponse preferences;
};
constexpr auto json_record(base::Tag<AssistantDetailResponse>) {
  using R = AssistantDetailResponse;
  return base::record<R>(
      "AssistantDetailResponse", base::field("id", &R::id), base::field("source", &R::source),
      base::field("profile", &R::profile), base::field("state", &R::state),
      base::field("engine", &R::engine), base::field("rules", &R::rules),
      base::field("prompts", &R::prompts), base::field("defaults", &R::defaults),
      base::field("capabilities", &R::capabilities), base::field("preferences", &R::preferences));
}

struct ImportError {
  std::string id;
  std::string error;
};
constexpr auto json_record(base::Tag<ImportError>) {
  using R = ImportError;
  return base::record<R>("ImportError", base::field("id", &R::id), base::field("error", &R::error));
}

struct ImportAssistantsResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::vector<ImportError> errors;
};
constexpr auto json_record(base::Tag<ImportAssistantsResult>) {
  using R = ImportAssistantsResult;
  return base::record<R>("ImportAssistantsResult", base::field("imported", &R::imported),
                         base::field("skipped", &R::skipped), base::field("failed", &R::failed),
                         base::field("errors", &R::errors));
}

}  // namespace quroui::assistant
