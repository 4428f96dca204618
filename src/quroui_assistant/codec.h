// The JSON-text columns of the assistant tables and the records built from
// them: the list and map codecs, the avatar kinds, the validation of
// default settings, the encoded request fields and the list and detail
// answers of one definition. All synchronous and free of I/O.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quroui_assistant/error.h"
#include "quroui_assistant/types.h"
#include "quroui_db/models/assistant.h"

namespace quroui::assistant {

template <class T>
using Outcome = std::expected<T, AssistantError>;

// Empty text gives an empty value; any other text must be the JSON of the
// type ("decode map: …" / "decode list: …" otherwise; blanks are not empty).
Outcome<StrMap> decode_str_map(std::string_view text);
Outcome<ListMap> decode_list_map(std::string_view text);
Outcome<StrList> decode_str_list(std::optional<std::string_view> text);
// Compact JSON; absent stays absent.
std::optional<std::string> encode_str_map(const std::optional<StrMap>& value);
std::optional<std::string> encode_list_map(const std::optional<ListMap>& value);
std::optional<std::string> encode_str_list(const std::optional<StrList>& value);
// decode_str_list, then its compact text: "[]" for absent or empty text.
Outcome<std::string> normalize_json_array_string(std::optional<std::string_view> text);

// How an avatar input is stored for a definition of `source`: ("none",
// absent) for absent or blank input; an asset path (is_avatar_asset_path)
// is "builtin_asset" for a built-in and "user_asset" otherwise; anything
// else "emoji". The value is the trimmed input.
std::pair<std::string, std::optional<std::string>> serialize_avatar(
    std::string_view source, std::optional<std::string_view> input);
// The avatar clients see: a stored file or asset path becomes the avatar
// route "/api/assistants/{key}/avatar"; URLs, data and emoji unchanged.
std::optional<std::string> avatar_display_value(const db::models::AssistantDefinitionRow& d);

struct ScalarDefault {
  std::string mode;
  std::optional<std::string> value;
};
struct ListDefault {
  std::string mode;
  std::string ids;  // compact JSON array
};
Outcome<ScalarDefault> validate_scalar_default(const AssistantDefaultScalarRequest& request,
                                               std::string_view field);
Outcome<ListDefault> validate_list_default(const AssistantDefaultListRequest& request,
                                           std::string_view field);

// The eight JSON texts of a legacy row that a request carries.
struct SerializedFields {
  std::optional<std::string> enabled_skills;
  std::optional<std::string> custom_skill_names;
  std::optional<std::string> disabled_builtin_skills;
  std::optional<std::string> prompts;
  std::optional<std::string> models;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description_i18n;
  std::optional<std::string> prompts_i18n;

  static SerializedFields from_request(const AssistantWriteFields& request);
};

// The definition columns a create or update sets directly; absent slots
// leave their columns alone.
struct SerializedDetailOverrides {
  std::optional<std::string> recommended_prompts;
  std::optional<ScalarDefault> model;
  std::optional<ScalarDefault> permission;
  std::optional<ListDefault> skills;
  std::optional<ListDefault> mcps;

  bool empty() const { return !recommended_prompts && !model && !permission && !skills && !mcps; }
  // Validates the defaults in the order model, permission, skills, MCP
  // servers; the first failure is returned.
  static Outcome<SerializedDetailOverrides> from_parts(
      const std::optional<StrList>& recommended_prompts,
      const std::optional<AssistantDefaultsRequest>& defaults);
  // Writes the present slots into `d`.
  void apply_to(db::models::AssistantDefinitionFields& d) const;
};

Outcome<AssistantResponse> definition_to_response(
    const db::models::AssistantDefinitionRow& d,
    const std::optional<db::models::AssistantOverlayRow>& overlay);
Outcome<AssistantDetailResponse> definition_to_detail_response(
    const db::models::AssistantDefinitionRow& d,
    const std::optional<db::models::AssistantOverlayRow>& overlay,
    const std::optional<db::models::AssistantPreferenceRow>& preference, std::string rules);

}  // namespace quroui::assistant
