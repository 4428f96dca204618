// What the backend knows about an agent's session configuration options
// apart from the live session: finding them in JSON of any provenance
// (agent updates, stored catalogue values written in either key case),
// folding an update into a known list, and deriving the mode and model
// lists that agents which only speak configuration options imply.
//
//   auto options = extract_config_options_from_value(update_data);
//   if (options) merged = merge_config_options(known, std::move(*options));
//   if (auto modes = derive_modes_from_config_options(merged)) ...
//
// None of these fails or waits: JSON that does not hold options yields
// nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_api_types/acp_session.h"
#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent {

// The category texts an agent gives its well-known options.
inline constexpr std::string_view kCategoryMode = "mode";
inline constexpr std::string_view kCategoryModel = "model";
inline constexpr std::string_view kCategoryThoughtLevel = "thought_level";

// The first option of `category` (equal text); failing that the first whose
// id is `fallback_a` or `fallback_b`; else nullptr. The pointer is into
// `options`.
const acp::SessionConfigOption* find_select(const std::vector<acp::SessionConfigOption>& options,
                                            std::string_view fallback_a,
                                            std::string_view fallback_b, std::string_view category);

// The mode list implied by the options: the values of the mode option
// (category "mode", else id "mode" or "modes"), groups flattened, as modes
// in order; the current mode is the option's current value, or the first
// mode when that is empty. None without such an option or without values.
std::optional<acp::SessionModeState> derive_modes_from_config_options(
    const std::vector<acp::SessionConfigOption>& options);

// The same for models (category "model", else id "model" or "models").
std::optional<acp::SessionModelState> derive_models_from_config_options(
    const std::vector<acp::SessionConfigOption>& options);

// `incoming` folded into `existing`: an option whose id is already known
// replaces the first one with that id where it stands, a new one is
// appended, options the update does not mention stay. Without an existing
// list the result is `incoming`.
std::vector<acp::SessionConfigOption> merge_config_options(
    const std::optional<std::vector<acp::SessionConfigOption>>& existing,
    std::vector<acp::SessionConfigOption> incoming);

// snake_case to camelCase, character by character: an underscore is dropped
// and the character after a run of underscores takes its full Unicode
// uppercase form (possibly several characters): "thought_level" ->
// "thoughtLevel", "__a" -> "A", "a_" -> "a".
std::string snake_to_camel(std::string_view text);

// `value` with every object key passed through snake_to_camel, at every
// depth, except "_meta", whose key and whole value stay as they are. When two
// keys of one object convert to the same key, the one that sorted later
// before conversion wins.
base::Json keys_to_camel_case(const base::Json& value);

// `value` read as a list of ACP options; failing that, its camelCase form
// (options stored with snake_case keys). None when neither reads; only an
// array can, and one unreadable element fails the whole list.
std::optional<std::vector<acp::SessionConfigOption>> decode_config_options(const base::Json& value);

// Options in `value`: the value itself as a list, else the member
// "config_options" of an object, else its member "configOptions" (the
// first of the two members present decides, even when it does not read).
std::optional<std::vector<acp::SessionConfigOption>> extract_config_options_from_value(
    const base::Json& value);

// A stored catalogue value updated with `incoming`: the merged options in
// the ACP form, put back in the member of `incoming` that held them (when
// it was an object) or returned bare. None when `incoming` holds no options,
// whatever `existing` holds.
std::optional<base::Json> merge_config_option_values(const std::optional<base::Json>& existing,
                                                     const base::Json& incoming);

// The model list as clients see it: one entry {id, label = name} per model
// in order; the current label is that of the entry with the current id, else
// the current id itself.
api_types::ModelInfoPayload model_info_payload(const acp::SessionModelState& models);

// `handshake` with `available_modes` and `available_models` derived from
// its configuration options (when they hold a mode or model option);
// everything else copied unchanged. Modes are written in snake_case
// ({"current_mode_id", "available_modes": [...]}), models as a
// ModelInfoPayload.
api_types::AgentHandshake enrich_handshake_with_config_option_catalog(
    const api_types::AgentHandshake& handshake);

}  // namespace quroui::ai_agent
