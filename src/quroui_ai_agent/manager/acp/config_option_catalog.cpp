#include "quroui_ai_agent/manager/acp/config_option_catalog.h"

#include <algorithm>
#include <utility>

#include "base/record.h"
#include "base/utf8.h"
#include "quroui_api_types/acp_session.h"
#include "quroui_common/case_convert.h"

namespace quroui::ai_agent {
namespace {

// The select values of the option found by find_select, flattened over
// groups, with the option's current value; none when there is no such
// option or it offers nothing.
struct DerivedSelect {
  std::vector<acp::SessionConfigSelectOption> values;
  std::string current;
};

std::optional<DerivedSelect> derive_select(const std::vector<acp::SessionConfigOption>& options,
                                           std::string_view fallback_a, std::string_view fallback_b,
                                           std::string_view category) {
  const auto* option = find_select(options, fallback_a, fallback_b, category);
  if (option == nullptr || !option->options) return std::nullopt;
  DerivedSelect out{option->options->all(), option->current_value_text().value_or("")};
  if (out.values.empty()) return std::nullopt;
  if (out.current.empty()) out.current = out.values.front().value;
  return out;
}

// A mode or model state built from the select found by find_select: one
// item {id, name, description} per value, in order.
template <class State, class Item>
std::optional<State> derive_state(const std::vector<acp::SessionConfigOption>& options,
                                  std::string_view fallback_a, std::string_view fallback_b,
                                  std::string_view category, std::string State::*current,
                                  base::ItemList<Item> State::*items) {
  auto select = derive_select(options, fallback_a, fallback_b, category);
  if (!select) return std::nullopt;
  State state;
  state.*current = std::move(select->current);
  for (auto& v : select->values) {
    (state.*items)
        .items.push_back(Item{std::move(v.value), std::move(v.name), std::move(v.description), {}});
  }
  return state;
}

}  // namespace

const acp::SessionConfigOption* find_select(const std::vector<acp::SessionConfigOption>& options,
                                            std::string_view fallback_a,
                                            std::string_view fallback_b,
                                            std::string_view category) {
  for (const auto& option : options) {
    if (option.category && *option.category == category) return &option;
  }
  for (const auto& option : options) {
    if (option.id == fallback_a || option.id == fallback_b) return &option;
  }
  return nullptr;
}

std::optional<acp::SessionModeState> derive_modes_from_config_options(
    const std::vector<acp::SessionConfigOption>& options) {
  return derive_state(options, "mode", "modes", kCategoryMode,
                      &acp::SessionModeState::current_mode_id,
                      &acp::SessionModeState::available_modes);
}

std::optional<acp::SessionModelState> derive_models_from_config_options(
    const std::vector<acp::SessionConfigOption>& options) {
  return derive_state(options, "model", "models", kCategoryModel,
                      &acp::SessionModelState::current_model_id,
                      &acp::SessionModelState::available_models);
}

std::vector<acp::SessionConfigOption> merge_config_options(
    const std::optional<std::vector<acp::SessionConfigOption>>& existing,
    std::vector<acp::SessionConfigOption> incoming) {
  if (!existing) return incoming;
  std::vector<acp::SessionConfigOption> merged = *existing;
  for (auto& option : incoming) {
    auto known = std::find_if(merged.begin(), merged.end(),
                              [&](const auto& m) { return m.id == option.id; });
    if (known != merged.end()) {
      *known = std::move(option);
    } else {
      merged.push_back(std::move(option));
    }
  }
  return merged;
}

std::string snake_to_camel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool upper_next = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '_') {
      upper_next = true;
      ++pos;
      continue;
    }
    // One character: a well-formed sequence, or a single stray byte, which
    // is copied as it is (it has no case).
    std::size_t len = base::utf8_sequence_length(text.substr(pos));
    const bool well_formed = len != 0;
    if (!well_formed) len = 1;
    std::string_view ch = text.substr(pos, len);
    if (upper_next && well_formed) {
      out += base::utf8_to_upper(ch);
    } else {
      out += ch;
    }
    upper_next = false;
    pos += len;
  }
  return out;
}

base::Json keys_to_camel_case(const base::Json& value) {
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& element : value) out.push_back(keys_to_camel_case(element));
    return out;
  }
  if (!value.is_object()) return value;
  base::Json out = base::Json::object();
  // Keys come in ascending order, so on a collision the later one overwrites.
  for (const auto& [key, child] : value.items()) {
    if (key == "_meta") {
      out[key] = child;
    } else {
      out[snake_to_camel(key)] = keys_to_camel_case(child);
    }
  }
  return out;
}

std::optional<std::vector<acp::SessionConfigOption>> decode_config_options(
    const base::Json& value) {
  if (!value.is_array()) return std::nullopt;
  if (auto direct = base::read_value<std::vector<acp::SessionConfigOption>>(value)) {
    return std::move(*direct);
  }
  if (auto camel =
          base::read_value<std::vector<acp::SessionConfigOption>>(keys_to_camel_case(value))) {
    return std::move(*camel);
  }
  return std::nullopt;
}

std::optional<std::vector<acp::SessionConfigOption>> extract_config_options_from_value(
    const base::Json& value) {
  if (auto direct = decode_config_options(value)) return direct;
  if (!value.is_object()) return std::nullopt;
  if (auto member = value.find("config_options"); member != value.end()) {
    return decode_config_options(*member);
  }
  if (auto member = value.find("configOptions"); member != value.end()) {
    return decode_config_options(*member);
  }
  return std::nullopt;
}

std::optional<base::Json> merge_config_option_values(const std::optional<base::Json>& existing,
                                                     const base::Json& incoming) {
  auto incoming_options = extract_config_options_from_value(incoming);
  if (!incoming_options) return std::nullopt;
  std::optional<std::vector<acp::SessionConfigOption>> existing_options;
  if (existing) existing_options = extract_config_options_from_value(*existing);
  base::Json merged =
      base::to_value(merge_config_options(existing_options, std::move(*incoming_options)));
  if (incoming.is_object()) {
    for (const char* key : {"config_options", "configOptions"}) {
      if (incoming.contains(key)) {
        base::Json out = incoming;
        out[key] = std::move(merged);
        return out;
      }
    }
  }
  return merged;
}

api_types::ModelInfoPayload model_info_payload(const acp::SessionModelState& models) {
  api_types::ModelInfoPayload payload;
  payload.current_model_id = models.current_model_id;
  payload.current_model_label = models.current_model_id;
  for (const auto& model : models.available_models.items) {
    payload.available_models.push_back({.id = model.model_id, .label = model.name});
  }
  for (const auto& entry : payload.available_models) {
    if (entry.id == models.current_model_id) {
      payload.current_model_label = entry.label;
      break;
    }
  }
  return payload;
}

api_types::AgentHandshake enrich_handshake_with_config_option_catalog(
    const api_types::AgentHandshake& handshake) {
  api_types::AgentHandshake out = handshake;
  if (!handshake.config_options) return out;
  auto options = extract_config_options_from_value(*handshake.config_options);
  if (!options) return out;
  if (auto modes = derive_modes_from_config_options(*options)) {
    base::Json value = base::to_value(*modes);
    common::normalize_keys_to_snake_case(value);
    out.available_modes = std::move(value);
  }
  if (auto models = derive_models_from_config_options(*options)) {
    out.available_models = base::to_value(model_info_payload(*models));
  }
  return out;
}

}  // namespace quroui::ai_agent
