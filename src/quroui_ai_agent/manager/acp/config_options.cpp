#include "quroui_ai_agent/manager/acp/config_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "quroui_ai_agent/manager/acp/session.h"

namespace quroui::ai_agent {

api_types::AcpConfigSelectOptionDto dto_from_select_option(
    const acp::SessionConfigSelectOption& option) {
  return {.value = option.value,
          .name = option.name,
          .label = std::nullopt,
          .description = option.description};
}

api_types::AcpConfigOptionDto dto_from_sdk_option(acp::SessionConfigOption option) {
  api_types::AcpConfigOptionDto dto;
  dto.current_value = option.current_value_text();
  dto.id = std::move(option.id);
  dto.name = std::move(option.name);
  dto.description = std::move(option.description);
  dto.category = std::move(option.category);
  dto.type = option.type == acp::SessionConfigKind::Boolean ? "boolean" : "select";
  if (option.options) {
    for (const auto& value : option.options->all()) {
      dto.options.push_back(dto_from_select_option(value));
    }
  }
  return dto;
}

const api_types::AcpConfigOptionDto* ConfigSnapshot::find(std::string_view id) const {
  auto it =
      std::find_if(options_.begin(), options_.end(), [&](const auto& o) { return o.id == id; });
  return it == options_.end() ? nullptr : &*it;
}

bool ConfigSnapshot::is_mode_option(std::string_view id) const {
  const auto* entry = find(id);
  return entry != nullptr && (entry->category == "mode" || entry->id == "mode");
}

bool ConfigSnapshot::is_model_option(std::string_view id) const {
  const auto* entry = find(id);
  return entry != nullptr && (entry->category == "model" || entry->id == "model");
}

std::optional<std::string> ConfigSnapshot::option_current(std::string_view id) const {
  const auto* entry = find(id);
  return entry == nullptr ? std::nullopt : entry->current_value;
}

bool ConfigSnapshot::observed_matches(std::string_view id, std::string_view value) const {
  const auto* entry = find(id);
  return entry != nullptr && entry->current_value && *entry->current_value == value;
}

namespace {

// The option that stands in for a mode or model state: its id doubles as the
// category.
template <class Item, class IdOf>
api_types::AcpConfigOptionDto stand_in_option(std::string id, std::string name,
                                              const std::string& current,
                                              const std::vector<Item>& items, IdOf id_of) {
  api_types::AcpConfigOptionDto option{.id = id,
                                       .name = std::move(name),
                                       .label = {},
                                       .description = {},
                                       .category = id,
                                       .type = "select",
                                       .current_value = current,
                                       .options = {}};
  for (const auto& item : items) {
    option.options.push_back(
        {.value = id_of(item), .name = item.name, .label = {}, .description = item.description});
  }
  return option;
}

}  // namespace

ConfigSnapshot config_snapshot(const AcpSession& session) {
  std::vector<api_types::AcpConfigOptionDto> out;
  const auto& advertised = session.advertised;
  if (advertised.config_options) {
    for (const auto& option : *advertised.config_options)
      out.push_back(dto_from_sdk_option(option));
    return ConfigSnapshot(std::move(out));
  }
  if (advertised.modes) {
    out.push_back(stand_in_option("mode", "Mode", advertised.modes->current_mode_id,
                                  advertised.modes->available_modes.items,
                                  [](const acp::SessionMode& m) { return m.id; }));
  }
  if (advertised.models) {
    out.push_back(stand_in_option("model", "Model", advertised.models->current_model_id,
                                  advertised.models->available_models.items,
                                  [](const acp::ModelInfo& m) { return m.model_id; }));
  }
  return ConfigSnapshot(std::move(out));
}

std::expected<ConfigSetTarget, ConfigSetPathError> resolve_set_path(const ConfigSnapshot& snapshot,
                                                                    std::string_view id,
                                                                    std::string_view value) {
  const auto* entry = snapshot.find(id);
  if (entry == nullptr) return std::unexpected(ConfigSetPathError::OptionNotAvailable);
  const auto& values = entry->options;
  if (!values.empty() &&
      std::none_of(values.begin(), values.end(), [&](const auto& v) { return v.value == value; })) {
    return std::unexpected(ConfigSetPathError::ValueNotSelectable);
  }
  return ConfigSetTargetOption{entry->id};
}

std::string config_set_path_error_message(ConfigSetPathError error, std::string_view id,
                                          std::string_view value) {
  if (error == ConfigSetPathError::OptionNotAvailable) {
    return fmt::format("Config option '{}' is not available", id);
  }
  return fmt::format("Value '{}' is not selectable for config option '{}'", value, id);
}

}  // namespace quroui::ai_agent
